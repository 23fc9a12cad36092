/*
 * Accepts one client at a time on a Unix socket, collects its request up to the blank line and
 * sends back what answer() returns. The constructor starts the thread that does this, so listen()
 * builds the object only once the descriptor is bound and listening. The destructor raises stop_,
 * waits for the thread and only then releases the descriptor and the path.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wg/uapi_socket.hpp"

namespace ovrin::wg {

base::Result<std::unique_ptr<UapiSocket>> UapiSocket::listen(Device& dev, const std::string& path) {
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) return base::fail("wg: socket path too long");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::failOs("wg: socket", errno);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    // A socket file left from an earlier run would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    // Drops group and other access from the moment bind creates the file. The mask belongs to the
    // whole process, so it is put back at once.
    mode_t old = umask(077);
    int r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    umask(old);
    if (r < 0 || ::listen(fd, 8) < 0) {
        int e = errno;
        ::close(fd);
        return base::failOs("wg: listen " + path, e);
    }
    return std::unique_ptr<UapiSocket>(new UapiSocket(dev, fd, path));
}

UapiSocket::UapiSocket(Device& dev, int fd, std::string path)
    : dev_(dev), fd_(fd), path_(std::move(path)) {
    thread_ = std::thread([this] { loop(); });
}

UapiSocket::~UapiSocket() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    unlink(path_.c_str());
}

std::string UapiSocket::answer(Device& dev, std::string_view req) {
    if (req.starts_with("get=1\n")) {
        auto t = dev.ipcGet();
        if (!t) return "errno=5\n\n";
        return *t + "errno=0\n\n";
    }
    if (req.starts_with("set=1\n")) {
        auto st = dev.ipcSet(req.substr(6));
        return st ? "errno=0\n\n" : "errno=22\n\n";
    }
    return "errno=22\n\n";
}

void UapiSocket::loop() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 200 ms limit lets the loop notice stop_ without a client connecting.
        if (poll(&p, 1, 200) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval tv{2, 0};
        // Without a receive limit a silent client would hold up everyone else, and the
        // destructor's join as well.
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req;
        char buf[4096];
        // Input that reaches 1 MiB with no blank line is dropped unanswered.
        while (req.find("\n\n") == std::string::npos && req.size() < (1 << 20)) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, size_t(n));
        }
        if (req.find("\n\n") != std::string::npos) {
            std::string out = answer(dev_, req);
            (void)!send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }
}

}  // namespace ovrin::wg
