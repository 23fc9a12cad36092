// The real "ovrin-service run" on a socket in a temporary directory, spoken to
// as the desktop program does and as raw bytes, from root and from a second
// user. Needs root.
#pragma once
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.hpp"
#include "ipc/ipc.hpp"
#include "pipe/pipe.hpp"
#include "program_test.hpp"

namespace ovrin::service::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another person: the service admits only the system and human accounts.
inline constexpr uid_t kOther = 1000;

inline sockaddr_un address(const std::string& where) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, where.c_str(), sizeof(sa.sun_path) - 1);
    return sa;
}

// Connects, sends `bytes` (half-closing when asked) and returns all that
// comes back until the service closes; "TIMEOUT" if it keeps it open past
// `limit`. Only system calls, so it also runs in a forked child.
inline std::string talk(const std::string& where, const std::string& bytes, bool halfClose = false,
                        int limitMs = 5000) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = address(where);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return "NOCONNECT";
    }
    // A refused connection may be closed before the request is written; what
    // counts is what comes back.
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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

inline ipc::State decode(const std::string& line) {
    auto v = base::json::parse(line);
    EXPECT_TRUE(v) << line;
    if (!v) return {};
    auto st = ipc::decodeState(*v);
    EXPECT_TRUE(st) << line;
    return st ? *st : ipc::State{};
}

class Run : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        std::string t = (fs::temp_directory_path() / "ovrin-run-XXXXXX").string();
        dir_ = ::mkdtemp(t.data());
        ::chmod(dir_.c_str(), 0755);
        where_ = (dir_ / "run" / "pipe").string();
        // The program runs in a network namespace of its own, so whatever
        // it does to the network stays there; the socket is a file and is
        // reached from here.
        static int serial = 0;
        netns_ = "ovrin-svc-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        fs::create_directories("/etc/netns/" + netns_);
        std::ofstream("/etc/netns/" + netns_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
        ASSERT_EQ(command({"/usr/sbin/ip", "netns", "add", netns_}), 0);
    }
    void TearDown() override {
        program_.reset();
        if (!netns_.empty()) {
            command({"/usr/sbin/ip", "netns", "del", netns_});
            fs::remove_all("/etc/netns/" + netns_);
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // A command line that runs what follows it inside the namespace.
    std::vector<std::string> inNetns(std::vector<std::string> then = {}) const {
        std::vector<std::string> w{"/usr/sbin/ip", "netns", "exec", netns_};
        w.insert(w.end(), then.begin(), then.end());
        return w;
    }
    void start(std::vector<std::string> args = {"run"}) {
        program_ = std::make_unique<Program>(
            args, std::vector<std::string>{"OVRIN_PIPE_PATH=" + where_}, inNetns());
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
    std::string netns_;
    std::string where_;
    std::unique_ptr<Program> program_;
};

}  // namespace ovrin::service::testing
