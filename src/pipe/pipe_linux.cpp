// The endpoint is a Unix stream socket. Its directory belongs to the service's
// user and nobody else may write there, so nobody else can replace the socket;
// every local user can connect to the socket itself, and Admitted sorts the
// users per connection. Identities come from the kernel (SO_PEERCRED) and
// /proc.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pipe/pipe.hpp"

namespace ovrin::pipe {

const std::string_view kDefaultPath = "/run/ZizerOVU/pipe";
const std::string_view kSystem = "0";

struct Listener::State {
    int fd;
    int wake;
    uint64_t dev, ino;  // the socket file we made, so only that one is removed
};

Listener::Listener(std::unique_ptr<State> s, std::string path)
    : s_(std::move(s)), path_(std::move(path)) {}

namespace {

using base::fail;
using base::failOs;

base::Result<sockaddr_un> address(const std::string& where) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (where.empty() || where.size() >= sizeof(sa.sun_path)) {
        return fail("pipe path is empty or too long: " + where);
    }
    std::memcpy(sa.sun_path, where.data(), where.size());
    return sa;
}

base::Result<ucred> peer(const Conn& conn) {
    if (conn.handle() < 0) return fail(kNoHandle);
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(static_cast<int>(conn.handle()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return failOs("peer credentials", errno);
    }
    return cred;
}

// Makes the directory when it is missing; either way it must be a real
// directory of ours that nobody else can write to.
base::Status prepareDirectory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0755) == 0) {
        if (::chmod(dir.c_str(), 0755) != 0) return failOs("chmod " + dir.string(), errno);
    } else if (errno != EEXIST) {
        return failOs("mkdir " + dir.string(), errno);
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return failOs("stat " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        return fail("the pipe's directory may be changed by others: " + dir.string());
    }
    return {};
}

}  // namespace

Conn::Conn(intptr_t handle, std::string where)
    : io_(std::make_unique<base::FdStream>(static_cast<int>(handle))),
      handle_(handle),
      path_(std::move(where)) {}

Conn::~Conn() {
    close();
}

void Conn::close() {
    io_->close();
    handle_ = -1;
}

base::Result<std::unique_ptr<Listener>> Listener::listen(const std::string& where) {
    auto sa = address(where);
    if (!sa) return std::unexpected(sa.error());
    std::filesystem::path p(where);
    auto dir = p.parent_path();
    if (dir.empty()) dir = ".";
    if (auto st = prepareDirectory(dir); !st) return std::unexpected(st.error());

    // Something already at the path: a live listener means another instance
    // serves; a dead socket is a leftover and goes; anything else stays.
    struct stat st {};
    if (::lstat(where.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return failOs("listen " + where, EEXIST);
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return failOs("socket", errno);
        int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa));
        int err = errno;
        ::close(probe);
        if (rc == 0) return failOs("listen " + where, EADDRINUSE);
        if (err != ECONNREFUSED) return failOs("listen " + where, err);
        if (::unlink(where.c_str()) != 0 && errno != ENOENT)
            return failOs("unlink " + where, errno);
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failOs("socket", errno);
    auto bad = [&](const char* what) {
        int err = errno;
        ::close(fd);
        return failOs(std::string(what) + " " + where, err);
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) != 0) return bad("bind");
    // Connecting needs write permission on the socket: every local user has it.
    if (::chmod(where.c_str(), 0666) != 0) {
        auto e = bad("chmod");
        ::unlink(where.c_str());
        return e;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        auto e = bad("listen");
        ::unlink(where.c_str());
        return e;
    }
    struct stat made {};
    if (::lstat(where.c_str(), &made) != 0) {
        auto e = bad("stat");
        ::unlink(where.c_str());
        return e;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        auto e = bad("eventfd");
        ::unlink(where.c_str());
        return e;
    }
    return std::unique_ptr<Listener>(
        new Listener(std::make_unique<State>(State{fd, wake, made.st_dev, made.st_ino}), where));
}

Listener::~Listener() {
    close();
    ::close(s_->fd);
    ::close(s_->wake);
}

void Listener::close() {
    if (closed_.exchange(true)) return;
    // New clients find nothing at the path from now on, unless another
    // listener has taken the path meanwhile.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == s_->dev && st.st_ino == s_->ino)
        ::unlink(path_.c_str());
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s_->wake, &one, sizeof(one));
}

base::Result<std::unique_ptr<Conn>> Listener::accept() {
    for (;;) {
        if (closed_) return fail(kClosed);
        pollfd p[2] = {{s_->fd, POLLIN, 0}, {s_->wake, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failOs("accept", errno);
        }
        if (closed_) return fail(kClosed);
        if (!(p[0].revents & POLLIN)) continue;
        int c = ::accept4(s_->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return failOs("accept", errno);
        }
        return std::make_unique<Conn>(c);
    }
}

base::Result<std::unique_ptr<Conn>> Dial(const std::string& where) {
    auto sa = address(where);
    if (!sa) return std::unexpected(sa.error());
    auto until = std::chrono::steady_clock::now() + kDialLimit;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return failOs("socket", errno);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) == 0) {
            auto conn = std::make_unique<Conn>(fd, where);
            if (auto st = ownedBySystem(*conn); !st) return std::unexpected(st.error());
            return conn;
        }
        int err = errno;
        ::close(fd);
        // A full backlog is the only wait worth making: the service is busy.
        if (err != EAGAIN && err != EINTR) return failOs("dial " + where, err);
        if (std::chrono::steady_clock::now() >= until) return failOs("dial " + where, ETIMEDOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

base::Status ownedBySystem(const Conn& conn) {
    auto cred = peer(conn);
    if (!cred) return std::unexpected(cred.error());
    if (cred->uid != 0) return fail(kNotService);
    struct stat st {};
    if (::lstat(conn.where().c_str(), &st) != 0) return failOs("stat " + conn.where(), errno);
    if (!S_ISSOCK(st.st_mode) || st.st_uid != 0) return fail(kNotService);
    return {};
}

uint32_t Process(const Conn& conn) {
    auto cred = peer(conn);
    if (!cred || cred->pid <= 0) return 0;
    return static_cast<uint32_t>(cred->pid);
}

std::string Owner(uint32_t pid) {
    if (pid == 0) return {};
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return {};
    std::string line, uid;
    bool running = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "State:") {
            std::string state;
            fields >> state;
            // A zombie or a dying process has ended for our purposes.
            running = !state.empty() && state != "Z" && state != "X";
        } else if (key == "Uid:") {
            std::string real, effective;
            fields >> real >> effective;
            uid = effective;
        }
    }
    return running ? uid : std::string();
}

std::string Image(uint32_t pid) {
    if (pid == 0) return {};
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return {};
    return target.string();
}

base::Result<std::string> Client(const Conn& conn) {
    auto cred = peer(conn);
    if (!cred) return std::unexpected(cred.error());
    return std::to_string(cred->uid);
}

base::Status Admitted(const Conn& conn) {
    auto cred = peer(conn);
    if (!cred) return std::unexpected(cred.error());
    if (cred->uid == 0) return {};
    // Read per connection, so an edited file counts at once.
    std::ifstream in("/etc/login.defs");
    std::stringstream text;
    text << in.rdbuf();
    if (!admits(cred->uid, text.str())) return fail(kNotAdmitted);
    return {};
}

}  // namespace ovrin::pipe
