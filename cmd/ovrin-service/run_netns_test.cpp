// The real "ovrin-service run" on a socket in a temporary directory, spoken to
// as the desktop program does and as raw bytes, from root and from a second
// user. Needs root.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/encoding.hpp"
#include "ipc/ipc.hpp"
#include "pipe/pipe.hpp"
#include "program_test.hpp"

namespace ovrin::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Program;

constexpr uid_t kOther = 65534;

sockaddr_un address(const std::string& where) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, where.c_str(), sizeof(sa.sun_path) - 1);
    return sa;
}

// Connects, sends `bytes` (half-closing when asked) and returns all that
// comes back until the service closes; "TIMEOUT" if it keeps it open past
// `limit`. Only system calls, so it also runs in a forked child.
std::string talk(const std::string& where, const std::string& bytes, bool halfClose = false,
                 int limitMs = 5000) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = address(where);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return "NOCONNECT";
    }
    if (!bytes.empty() &&
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return "NOWRITE";
    }
    if (halfClose) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, limitMs) <= 0) {
            out = "TIMEOUT";
            break;
        }
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

ipc::State decode(const std::string& line) {
    auto v = base::json::parse(line);
    EXPECT_TRUE(v) << line;
    if (!v) return {};
    auto st = ipc::decodeState(*v);
    EXPECT_TRUE(st) << line;
    return st ? *st : ipc::State{};
}

class serviceRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        std::string t = (fs::temp_directory_path() / "ovrin-run-XXXXXX").string();
        dir_ = ::mkdtemp(t.data());
        ::chmod(dir_.c_str(), 0755);
        where_ = (dir_ / "run" / "pipe").string();
    }
    void TearDown() override {
        program_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void start(std::vector<std::string> args = {"run"}) {
        program_ =
            std::make_unique<Program>(args, std::vector<std::string>{"OVRIN_PIPE_PATH=" + where_});
        ASSERT_TRUE(program_->waitFor("listening 1.0.4\n")) << program_->err();
    }
    // Runs `body` as the other user in a child; returns what it wrote back.
    template <typename F>
    std::string asOther(F body) {
        int out[2];
        if (::pipe(out) != 0) return "NOPIPE";
        pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
                ::setresuid(kOther, kOther, kOther) != 0) {
                ::_exit(2);
            }
            std::string r = body();
            [[maybe_unused]] auto n = ::write(out[1], r.data(), r.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        ::waitpid(child, nullptr, 0);
        return got;
    }

    fs::path dir_;
    std::string where_;
    std::unique_ptr<Program> program_;
};

TEST_F(serviceRun, AnswersStateAsTheDesktopProgramAsks) {
    start();
    auto conn = pipe::Dial(where_);
    ASSERT_TRUE(conn) << conn.error().message();
    ipc::Request req;
    req.Op = "state";
    auto st = ipc::Call(**conn, req);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->V, 1);
    EXPECT_EQ(st->Build, "1.0.4");
    EXPECT_TRUE(base::isBase32Id(st->Run)) << st->Run;
    EXPECT_EQ(st->Status, "disconnected");
    EXPECT_EQ(st->Error, "");

    // The same process keeps its run; unknown members are ignored.
    auto again = talk(where_, "{\"v\":1,\"op\":\"state\",\"future\":{\"a\":[1,2]},\"ack\":\"\"}\n");
    EXPECT_EQ(decode(again).Run, st->Run);

    auto v2 = talk(where_, "{\"v\":2,\"op\":\"state\"}\n");
    EXPECT_EQ(v2,
              "{\"v\":1,\"error\":\"invalid\",\"build\":\"1.0.4\",\"status\":\"disconnected\","
              "\"up\":0,\"down\":0}\n");
}

TEST_F(serviceRun, UnfinishedRequestsAreClosedUnanswered) {
    start();
    // Silent: still open after 1 s, closed by 2 s plus slack, nothing said.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(talk(where_, "", false, 1000), "TIMEOUT");
    std::string silent;
    std::thread([&] { silent = talk(where_, "", false, 4000); }).join();
    EXPECT_EQ(silent, "");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);

    EXPECT_EQ(talk(where_, "{\"v\":1,\"op\":\"state\"}", true), "");
}

TEST_F(serviceRun, NinthConnectionOfOneUserIsRefusedAnotherUserIsServed) {
    start();
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto sa = address(where_);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        held.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);  // all eight accepted and counted
    // Well before the eight time out: the ninth is closed at once, unanswered.
    EXPECT_EQ(talk(where_, "{\"v\":1,\"op\":\"state\"}\n", false, 1000), "");
    auto theirs =
        asOther([&] { return talk(where_, "{\"v\":1,\"op\":\"state\"}\n", false, 1000); });
    EXPECT_EQ(decode(theirs).Status, "disconnected") << theirs;
    EXPECT_EQ(decode(theirs).Build, "1.0.4");
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(200ms);
    EXPECT_NE(talk(where_, "{\"v\":1,\"op\":\"state\"}\n"), "");
}

TEST_F(serviceRun, SigtermEndsItAndRemovesTheSocket) {
    start({"run", "-bind"});  // "-bind" without a name: the default route's interface
    ASSERT_TRUE(fs::exists(where_));
    ::kill(program_->pid(), SIGTERM);
    EXPECT_EQ(program_->wait(20s), 0);
    EXPECT_FALSE(fs::exists(where_));
}

TEST_F(serviceRun, SecondInstanceOnTheSamePathFails) {
    start();
    Program second({"run"}, {"OVRIN_PIPE_PATH=" + where_});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("Address already in use"), std::string::npos) << second.err();
    EXPECT_EQ(second.err().find("listening"), std::string::npos);
    // The first one still serves.
    EXPECT_NE(talk(where_, "{\"v\":1,\"op\":\"state\"}\n"), "");
}

}  // namespace
}  // namespace ovrin::service
