/*
 * Tests the Unix socket endpoint as whichever user runs them: who is admitted, where the path
 * comes from, and a listener's life from making its socket to removing it. The listener tests each
 * work in a fresh temporary directory. Where accept would block, it runs on a second thread while
 * the test's own thread dials or closes, and its result is read only after the join. Dial accepts
 * only a root listener, so the checks on the byte stream run only as root.
 */
#include "pipe/pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.hpp"

namespace ovrin::pipe {
namespace {

namespace fs = std::filesystem;

// Declared first in each test that uses it, so it is destroyed last, after the listeners that
// still have a socket file in the directory.
class TempDir {
  public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "ovrin-pipe-XXXXXX").string();
        path_ = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The effective user id in decimal, the form in which Client and Owner name a user here.
std::string self() {
    return std::to_string(::geteuid());
}

TEST(pipeEndpoint, AdmitsTheSystemAndTheHumanRangeOnly) {
    // Holds two traps for the parser. Reading the commented line would raise the minimum to 2000,
    // and taking SYS_UID_MAX for UID_MAX would lower the maximum to 999; either would shut out
    // 1000, which must be admitted. The separators mix tabs and spaces.
    const std::string debian =
        "# UID_MIN 2000\nUID_MIN\t\t 1000\nUID_MAX\t\t60000\nSYS_UID_MAX 999\n";
    // A range of 500 to 70000 contains both 65533 and 65534, yet only 65533 may pass: 65534 is
    // refused whatever the range says.
    const std::string wide = "UID_MIN 500\nUID_MAX 70000\n";
    struct Case {
        uint32_t uid;
        const std::string& defs;
        bool in;
    } cases[] = {
        {0, debian, true},
        {1, debian, false},
        {999, debian, false},
        {1000, debian, true},
        {60000, debian, true},
        {60001, debian, false},
        {61184, debian, false} /* systemd's dynamic users */,
        {65534, debian, false},
        {500, wide, true},
        {65534, wide, false},
        {65533, wide, true},
    };
    for (const auto& c : cases) EXPECT_EQ(admits(c.uid, c.defs), c.in) << c.uid << " " << c.defs;
    // Without the file the defaults hold.
    EXPECT_TRUE(admits(1000, ""));
    EXPECT_FALSE(admits(999, ""));
    // 4294967295 is the largest value a uint32_t holds, and even that maximum must not let 65534
    // in.
    EXPECT_FALSE(admits(65534, "UID_MAX 4294967295\n"));
}

// The environment belongs to the whole process, so the variable is cleared at the end too; later
// code would otherwise see the path set here.
TEST(pipeEndpoint, PathHonoursTheEnvironment) {
    ::unsetenv(kPathVariable);
    EXPECT_EQ(path(), "/run/ZizerOVU/pipe");
    ::setenv(kPathVariable, "", 1);
    // A variable set to nothing counts as unset.
    EXPECT_EQ(path(), "/run/ZizerOVU/pipe");
    ::setenv(kPathVariable, "/tmp/x/pipe", 1);
    EXPECT_EQ(path(), "/tmp/x/pipe");
    ::unsetenv(kPathVariable);
}

TEST(pipeEndpoint, ListenerMakesAPrivateDirectoryAndAnOpenSocket) {
    TempDir tmp;
    auto where = (tmp.path() / "run" / "pipe").string();
    auto l = Listener::listen(where);
    ASSERT_TRUE(l) << l.error().message();
    struct stat dir {
    }, sock{};
    ASSERT_EQ(::lstat((tmp.path() / "run").c_str(), &dir), 0);
    ASSERT_EQ(::lstat(where.c_str(), &sock), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set.
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    // On Linux, connecting needs write permission on the socket file, so the mode lets any user
    // connect; who may go on is decided afterwards, by Admitted.
    EXPECT_EQ(sock.st_mode & 0777, 0666u);

    // A second instance must not steal a live endpoint.
    auto again = Listener::listen(where);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().osError(), EADDRINUSE);
}

TEST(pipeEndpoint, ListenerRefusesUnsafePlacesAndReplacesLeftovers) {
    TempDir tmp;
    // A directory others may write to lets them replace the socket.
    auto open = tmp.path() / "open";
    // create_directory is subject to the umask, so the mode is set explicitly afterwards.
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    EXPECT_FALSE(Listener::listen((open / "pipe").string()));

    // A file that is not a socket is never deleted.
    auto file = tmp.path() / "file";
    std::ofstream(file) << "keep";
    auto r = Listener::listen(file.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().osError(), EEXIST);
    EXPECT_TRUE(fs::exists(file));

    // A socket nobody listens on any more is a leftover of an earlier run.
    auto stale = (tmp.path() / "stale").string();
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, stale.c_str());
        // Bound but never listening. Closing the descriptor leaves the file behind, which is just
        // the state a dead run leaves.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        ::close(fd);
    }
    auto l = Listener::listen(stale);
    EXPECT_TRUE(l) << l.error().message();

    // The name alone has 120 characters, more than the 108 bytes of sun_path on Linux. listen must
    // fail rather than bind a shortened path.
    EXPECT_FALSE(Listener::listen((tmp.path() / std::string(120, 'x')).string()));
}

TEST(pipeEndpoint, CloseEndsAcceptAndRemovesTheEndpoint) {
    TempDir tmp;
    auto where = (tmp.path() / "pipe").string();
    auto l = Listener::listen(where);
    ASSERT_TRUE(l);
    std::optional<base::Error> got;
    std::thread t([&] {
        auto c = (*l)->accept();
        if (!c) got = c.error();
    });
    // Makes it likely, though not certain, that accept is already blocked when close comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*l)->close();
    t.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is(kClosed));
    EXPECT_FALSE(fs::exists(where));
    auto d = Dial(where);
    ASSERT_FALSE(d);
    // ENOENT shows that the file itself is gone; a leftover socket would refuse the connection
    // instead.
    EXPECT_EQ(d.error().osError(), ENOENT);

    // Closing removes only the socket it made, not a newer one at the path.
    auto older = Listener::listen(where);
    ASSERT_TRUE(older);
    // Removing the file by hand frees the path while the older listener is still open, so a newer
    // one can bind there.
    fs::remove(where);
    auto newer = Listener::listen(where);
    ASSERT_TRUE(newer);
    (*older)->close();
    EXPECT_TRUE(fs::exists(where));
}

TEST(pipeEndpoint, ServiceSideIdentifiesTheClient) {
    TempDir tmp;
    auto where = (tmp.path() / "pipe").string();
    auto l = Listener::listen(where);
    ASSERT_TRUE(l);
    std::unique_ptr<Conn> server;
    std::thread t([&] {
        auto c = (*l)->accept();
        if (c) server = std::move(*c);
    });
    // The connection is made before Dial judges the other end, so accept returns and the join ends
    // even when Dial refuses.
    auto d = Dial(where);
    t.join();
    ASSERT_TRUE(server);
    if (::geteuid() == 0) {
        ASSERT_TRUE(d) << d.error().message();
    } else {
        // An unprivileged listener is not the service.
        ASSERT_FALSE(d);
        EXPECT_TRUE(d.error().is(kNotService));
    }
    // Both ends live in this process, so the client's pid is our own.
    EXPECT_EQ(Process(*server), static_cast<uint32_t>(::getpid()));
    auto who = Client(*server);
    ASSERT_TRUE(who);
    EXPECT_EQ(*who, self());
    EXPECT_EQ(Owner(Process(*server)), self());
    EXPECT_EQ(Image(::getpid()), fs::read_symlink("/proc/self/exe").string());

    uint8_t buf[16];
    if (d) {
        // The stream carries bytes, and its deadline holds.
        std::string_view msg = "ping\n";
        ASSERT_TRUE((*d)->write(base::asBytes(msg)));
        auto n = server->read(buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(base::asText({buf, *n}), msg);
        // Nothing more is sent, so only the deadline can end the next read, after about 50 ms.
        server->setDeadline(base::SteadyClock::now() + std::chrono::milliseconds(50));
        n = server->read(buf);
        ASSERT_FALSE(n);
        EXPECT_TRUE(n.error().is(base::kDeadlineExceeded));
    } else {
        // A refused endpoint is closed without a byte written to it.
        auto n = server->read(buf);
        ASSERT_FALSE(n);
        EXPECT_TRUE(n.error().is(base::kEndOfStream));
    }

    server->close();
    // After close the connection must give no stale identity: pid 0 from Process, kNoHandle from
    // Client.
    EXPECT_EQ(Process(*server), 0u);
    EXPECT_FALSE(Client(*server));
    EXPECT_TRUE(Client(*server).error().is(kNoHandle));
}

TEST(pipeEndpoint, EndedProcessesHaveNoOwnerOrImage) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Wait until it is a zombie: ended but not yet reaped.
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the child unreaped, so its pid still exists while Owner
    // is asked. The waitpid below then reaps it.
    ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(Owner(child), "");
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(Owner(child), "");
    EXPECT_EQ(Image(child), "");
    // Process returns 0 when it knows no client, so that value can be passed straight on and
    // yields an empty answer.
    EXPECT_EQ(Owner(0), "");
    EXPECT_EQ(Image(0), "");
}

}  // namespace
}  // namespace ovrin::pipe
