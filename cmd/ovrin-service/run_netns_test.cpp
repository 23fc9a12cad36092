// Serving the pipe: answers, deadlines, the per-user limit, stopping.
#include "run_fixture.hpp"

namespace ovrin::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::address;
using testing::decode;
using testing::Program;
using testing::talk;
using serviceRun = testing::Run;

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

TEST_F(serviceRun, ServiceModeTellsTheManager) {
    // A datagram socket standing in for systemd's notification socket.
    auto notifyPath = (dir_ / "notify").string();
    int notes = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto na = address(notifyPath);
    ASSERT_EQ(::bind(notes, reinterpret_cast<sockaddr*>(&na), sizeof(na)), 0);
    auto note = [&](int waitMs = 10000) {
        pollfd p{notes, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return std::string("NONE");
        char buf[256];
        auto n = ::recv(notes, buf, sizeof(buf), 0);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    };
    // Started as systemd starts it: no arguments, a child of PID 1 (in a PID
    // namespace of its own) with the manager's variables.
    auto asService = [&] {
        return std::make_unique<Program>(
            std::vector<std::string>{},
            std::vector<std::string>{"OVRIN_PIPE_PATH=" + where_, "INVOCATION_ID=0123456789abcdef",
                                     "NOTIFY_SOCKET=" + notifyPath},
            inNetns({"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                     "\"$0\" & wait $!"}));
    };
    auto service = asService();
    EXPECT_EQ(note(), "READY=1");
    auto st = decode(talk(where_, "{\"v\":1,\"op\":\"state\"}\n"));
    EXPECT_EQ(st.Build, "1.0.4");
    // The process that listens is the service; stop it as systemd does.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = address(where_);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ucred cred{};
    socklen_t len = sizeof(cred);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
    ::close(fd);
    ::kill(cred.pid, SIGTERM);
    EXPECT_EQ(note(), "STOPPING=1");
    EXPECT_EQ(service->wait(20s), 0);
    EXPECT_EQ(service->err().find("listening"), std::string::npos) << service->err();

    // Without its listener the service fails with the code the restart
    // policy sees as a failure.
    start();
    service = asService();
    EXPECT_EQ(service->wait(), 231);
    EXPECT_EQ(note(0), "NONE");  // it never said it was ready
    ::close(notes);
}

TEST_F(serviceRun, SecondInstanceOnTheSamePathFails) {
    start();
    Program second({"run"}, {"OVRIN_PIPE_PATH=" + where_}, inNetns());
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("Address already in use"), std::string::npos) << second.err();
    EXPECT_EQ(second.err().find("listening"), std::string::npos);
    // The first one still serves.
    EXPECT_NE(talk(where_, "{\"v\":1,\"op\":\"state\"}\n"), "");
}

TEST_F(serviceRun, SigtermEndsItAndRemovesTheSocket) {
    start({"run", "-bind"});  // "-bind" without a name: the default route's interface
    ASSERT_TRUE(fs::exists(where_));
    ::kill(program_->pid(), SIGTERM);
    EXPECT_EQ(program_->wait(20s), 0);
    EXPECT_FALSE(fs::exists(where_));
}

}  // namespace
}  // namespace ovrin::service
