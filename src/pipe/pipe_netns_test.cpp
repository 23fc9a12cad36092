// Identity checks across two real users; needs root to become the second one.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "pipe/pipe.hpp"

namespace ovrin::pipe {
namespace {

namespace fs = std::filesystem;
// Its decimal text, 65534, is what the tests below expect from Client and Owner, so those literals
// must change with it.
constexpr uid_t kOther = 65534;

// Gives each test a temporary directory and at most one live child at a time. child_ holds that
// child's pid, or -1 when there is none, so TearDown can end a sleeping child even after a failed
// ASSERT has left the test early.
class pipeTwoUsers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        std::string t = (fs::temp_directory_path() / "ovrin-pipe-XXXXXX").string();
        // mkdtemp makes the directory with mode 0700, so it is opened to 0755 next. Without that
        // the other user could not reach the socket paths below it.
        dir_ = ::mkdtemp(t.data());
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override {
        // The check matters: kill with a pid of -1 signals every process the caller may signal,
        // and these tests run as root.
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        // TearDown also runs after a skip, when no directory was made and dir_ is still empty.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Runs `body` in a child process as the other user; returns once the
    // child has written one byte to `ready`. Only system calls run there.
    template <typename F>
    void asOther(F body, uid_t who = kOther) {
        int ready[2];
        // A failed ASSERT in this helper returns only from the helper, and the calling test goes
        // on.
        ASSERT_EQ(::pipe(ready), 0);
        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            ::close(ready[0]);
            // The order is fixed: groups go first, because after setresuid the child no longer has
            // the right to change them. Setting the real, effective and saved ids together leaves
            // no way back to root.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(who, who, who) != 0 ||
                ::setresuid(who, who, who) != 0) {
                ::_exit(2);
            }
            body(ready[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        char c;
        // If the child exits early, with 2 or 3, read returns 0 and this fails. That works only
        // because the parent has closed its own write end; otherwise the read would block for
        // good.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
    }

    static sockaddr_un address(const std::string& where) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // Copying one byte less than the field holds keeps the final zero of the cleared
        // structure. A longer path would be cut short.
        std::strncpy(sa.sun_path, where.c_str(), sizeof(sa.sun_path) - 1);
        return sa;
    }

    fs::path dir_;
    pid_t child_ = -1;
};

TEST_F(pipeTwoUsers, DialRefusesAnEndpointTheServiceDidNotMake) {
    // Another user took the path first.
    auto theirs = dir_ / "theirs";
    fs::create_directory(theirs);
    // dir_ belongs to root with mode 0755, so the child could not bind in it directly.
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    auto where = (theirs / "pipe").string();
    auto sa = address(where);
    asOther([&](int ready) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 8) != 0)
            ::_exit(3);
        // Sent only after listen has succeeded, so the Dial below meets a live socket and fails
        // over identity, not over an absent endpoint.
        [[maybe_unused]] auto n = ::write(ready, "x", 1);
        for (;;) ::pause();
    });
    auto d = Dial(where);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(kNotService)) << d.error().message();
    EXPECT_EQ(d.error().message(), "the pipe is not the service's");

    // A root listener whose socket file was handed to someone else.
    auto mine = (dir_ / "pipe").string();
    auto l = Listener::listen(mine);
    ASSERT_TRUE(l) << l.error().message();
    // The listening process is still root; only the file's owner changes, and that alone must be
    // enough for a refusal.
    ASSERT_EQ(::lchown(mine.c_str(), kOther, kOther), 0);
    d = Dial(mine);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(kNotService));
}

TEST_F(pipeTwoUsers, ServiceSeesTheOtherUser) {
    // listen has to make the run directory itself, and the child can connect only if that
    // directory and the socket let another user through.
    auto where = (dir_ / "run" / "pipe").string();
    auto l = Listener::listen(where);
    ASSERT_TRUE(l) << l.error().message();
    auto sa = address(where);
    asOther([&](int ready) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) ::_exit(3);
        [[maybe_unused]] auto n = ::write(ready, "x", 1);
        for (;;) ::pause();
    });
    // The child's connect returned before asOther did, so a connection is already queued here.
    auto c = (*l)->accept();
    ASSERT_TRUE(c);
    EXPECT_EQ(Process(**c), static_cast<uint32_t>(child_));
    auto who = Client(**c);
    ASSERT_TRUE(who);
    EXPECT_EQ(*who, "65534");
    EXPECT_EQ(Owner(child_), "65534");
    // The child is this test program, forked.
    EXPECT_EQ(Image(child_), fs::read_symlink("/proc/self/exe").string());
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    // Once reaped, the pid may be given to a new process, which TearDown must not kill.
    child_ = -1;
    // Gone: no owner, but the open connection still names its user.
    EXPECT_EQ(Owner(Process(**c)), "");
    EXPECT_EQ(*Client(**c), "65534");
}

TEST_F(pipeTwoUsers, OnlyPeopleAndTheSystemAreAdmitted) {
    auto where = (dir_ / "pipe").string();
    auto l = Listener::listen(where);
    ASSERT_TRUE(l) << l.error().message();
    auto sa = address(where);
    // The daemon account, then an account of the human range of this machine.
    for (uid_t who : {kOther, uid_t(1000)}) {
        asOther(
            [&](int ready) {
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) ::_exit(3);
                [[maybe_unused]] auto n = ::write(ready, "x", 1);
                for (;;) ::pause();
            },
            who);
        auto c = (*l)->accept();
        ASSERT_TRUE(c);
        auto st = Admitted(**c);
        if (who == kOther) {
            ASSERT_FALSE(st);
            EXPECT_TRUE(st.error().is(kNotAdmitted));
            EXPECT_EQ(st.error().message(), "access denied");
        } else {
            EXPECT_TRUE(st) << st.error().message();
        }
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
        // The next round forks again and overwrites the pid, so the old child has to be gone by
        // then.
        child_ = -1;
    }
}

}  // namespace
}  // namespace ovrin::pipe
