// The per-user lock is an flock on "instance.lock" in a directory private to
// the user; the hand-over socket "instance.sock" sits beside it and answers
// only peers of the same user.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "shell/single.hpp"

namespace ovrin::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds what readLine gathers, so a peer that never sends a line feed cannot make the buffer grow
// without end.
constexpr size_t kMaxMessage = 64 * 1024;

// Makes the directory when missing and accepts it only if it is a real directory of this user,
// closed to everybody else. Take calls this before it opens the lock file inside.
base::Status privateDir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::failOs("instance directory " + dir.string(), ec.value());
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link fails the directory test below instead of
    // being followed.
    if (::lstat(dir.c_str(), &st) != 0) return base::failOs("instance directory", errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return base::fail("instance directory " + dir.string() + " is not this user's");
    // Any bit for group or others triggers the change: a directory made as 0755 gives 0055 here
    // and is set to 0700.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return base::failOs("instance directory", errno);
    return {};
}

base::Result<sockaddr_un> address(const fs::path& dir) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    auto p = (dir / "instance.sock").string();
    // An equal size is refused too, since the copy below includes the terminating zero, which
    // needs a byte of its own.
    if (p.size() >= sizeof sa.sun_path) return base::fail("instance socket path too long");
    std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
    return sa;
}

void timeouts(int fd, std::chrono::milliseconds d) {
    // Splits milliseconds into whole seconds and microseconds: 2500 ms would be 2 s and 500000 µs.
    // A read or send that exceeds it fails, and the callers give up on the connection.
    timeval tv{static_cast<time_t>(d.count() / 1000),
               static_cast<suseconds_t>(d.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads up to and with the first line feed.
base::Result<std::string> readLine(int fd) {
    std::string in;
    char buf[4096];
    while (in.find('\n') == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::failOs("instance socket read", errno);
        if (n == 0) return base::fail("instance socket closed early");
        in.append(buf, static_cast<size_t>(n));
        if (in.size() > kMaxMessage) return base::fail("instance message too long");
    }
    // Whatever arrived after the first line feed is dropped; a connection carries one message each
    // way.
    return in.substr(0, in.find('\n') + 1);
}

bool writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a peer that has
        // gone into an error return; otherwise SIGPIPE would end the program.
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// -1 marks a descriptor that was never opened; the destructor relies on it after a Take without
// Serve or a Serve that failed halfway.
struct Instance::State {
    fs::path dir;
    int lock = -1;
    int listen = -1;
    int wake[2] = {-1, -1};
};

Instance::Instance() : s_(std::make_unique<State>()) {}

// The earlier instance presents its own window when it gets the hand-over.
void allowForeground() {}

base::Result<std::unique_ptr<Instance>> Instance::Take(const fs::path& dir) {
    if (auto st = privateDir(dir); !st) return std::unexpected(st.error());
    // O_CLOEXEC matters for the lock: a child process that inherited the descriptor would keep the
    // flock alive after this instance has gone.
    int fd =
        ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::failOs("instance lock", errno);
    // Does not wait for a holder. The kernel drops the lock when its process ends, even in a
    // crash, so a leftover lock file blocks nobody.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return std::unexpected(kHeld);
        return base::failOs("instance lock", e);
    }
    std::unique_ptr<Instance> in(new Instance());
    in->s_->dir = dir;
    in->s_->lock = fd;
    return in;
}

// Connects, sends one line and waits for "ok", trying again every 50 ms for about five seconds
// while nobody listens yet.
base::Status Instance::Tell(const fs::path& dir, const HandOver& h) {
    auto sa = address(dir);
    if (!sa) return std::unexpected(sa.error());
    // The first instance may hold the lock a moment before it listens.
    auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return base::failOs("instance socket", errno);
        timeouts(fd, 5000ms);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) == 0) {
            bool sent = writeAll(fd, handOverMessage(h));
            auto answer = sent ? readLine(fd) : base::fail("instance socket write failed");
            ::close(fd);
            if (!answer) return std::unexpected(answer.error());
            if (*answer != "ok\n") return base::fail("instance refused the hand-over");
            return {};
        }
        int e = errno;
        ::close(fd);
        // ENOENT means there is no socket file yet, ECONNREFUSED that the file has no listener
        // behind it. Only these two can pass with time; other errors end the attempt at once.
        if ((e != ENOENT && e != ECONNREFUSED) || std::chrono::steady_clock::now() > until)
            return base::failOs("instance socket connect", e);
        std::this_thread::sleep_for(50ms);
    }
}

base::Status Instance::Serve(std::function<void(HandOver)> f) {
    auto sa = address(s_->dir);
    if (!sa) return std::unexpected(sa.error());
    // We hold the lock, so a socket file left here is an earlier run's.
    ::unlink(sa->sun_path);
    s_->listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s_->listen < 0) return base::failOs("instance socket", errno);
    // The mode is set between bind and listen, so it is in place before the first connection can
    // be made.
    if (::bind(s_->listen, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0 ||
        ::chmod(sa->sun_path, 0600) != 0 || ::listen(s_->listen, 8) != 0)
        return base::failOs("instance socket", errno);
    // poll below has no timeout; a byte in this pipe is how the destructor wakes it.
    if (::pipe2(s_->wake, O_CLOEXEC) != 0) return base::failOs("instance wake pipe", errno);
    thread_ = std::thread([this, f = std::move(f)] {
        for (;;) {
            pollfd fds[2] = {{s_->listen, POLLIN, 0}, {s_->wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before accept, so stopping wins over connections still in the queue.
            if (fds[1].revents) return;
            int c = ::accept4(s_->listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // The kernel supplies the peer's user id, so it does not depend on anything the peer
            // sends.
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                cred.uid != ::getuid()) {
                ::close(c);
                continue;
            }
            // Connections are served one after another, so a peer that stays silent must not hold
            // up the next.
            timeouts(c, 2000ms);
            auto line = readLine(c);
            auto h = line ? handOverFrom(*line) : std::unexpected(line.error());
            // Taken before the answer, so a later start that returns has been acted on.
            if (h) {
                f(std::move(*h));
                writeAll(c, "ok\n");
            }
            ::close(c);
        }
    });
    return {};
}

// The thread is stopped first because it uses the descriptors closed below.
Instance::~Instance() {
    if (thread_.joinable()) {
        char b = 0;
        (void)!::write(s_->wake[1], &b, 1);
        thread_.join();
    }
    for (int fd : {s_->listen, s_->wake[0], s_->wake[1]})
        if (fd >= 0) ::close(fd);
    // listen still holds its old number after the close, which tells that Serve got as far as a
    // socket. The file is removed while the lock is still held; released earlier, a new instance
    // could already have bound its own socket there and would lose it.
    if (s_->listen >= 0)
        if (auto sa = address(s_->dir)) ::unlink(sa->sun_path);
    if (s_->lock >= 0) ::close(s_->lock);
}

}  // namespace ovrin::shell
