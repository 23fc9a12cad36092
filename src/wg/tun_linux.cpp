#include "wg/tun_linux.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovrin::wg {

base::Result<std::unique_ptr<LinuxTun>> LinuxTun::open(const std::string& name, int mtu) {
    if (name.size() >= IFNAMSIZ) return base::fail("wg: interface name too long");
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::failOs("wg: open /dev/net/tun", errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int e = errno;
        ::close(fd);
        return base::failOs("wg: TUNSETIFF " + name, e);
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        ifreq m{};
        std::memcpy(m.ifr_name, ifr.ifr_name, IFNAMSIZ);
        m.ifr_mtu = mtu;
        ioctl(s, SIOCSIFMTU, &m);
        ::close(s);
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int e = errno;
        ::close(fd);
        return base::failOs("wg: eventfd", e);
    }
    return std::unique_ptr<LinuxTun>(new LinuxTun(fd, wake, ifr.ifr_name, mtu));
}

LinuxTun::~LinuxTun() {
    close();
    ::close(fd_);
    ::close(wake_);
}

void LinuxTun::close() {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

base::Result<size_t> LinuxTun::read(std::span<Packet> pkts) {
    size_t n = 0;
    while (n == 0) {
        if (closed_) return std::unexpected(kClosed);
        for (; n < pkts.size(); ++n) {
            Packet& p = pkts[n];
            ssize_t r = ::read(fd_, p.buf + p.off, p.cap - p.off - kTailroom);
            if (r < 0) {
                if (errno == EAGAIN || errno == EINTR) break;
                if (n) break;
                return base::failOs("wg: tun read", errno);
            }
            p.len = size_t(r);
        }
        if (n) break;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return base::failOs("wg: poll", errno);
    }
    return n;
}

base::Status LinuxTun::write(std::span<Packet> pkts) {
    if (closed_) return std::unexpected(kClosed);
    for (auto& p : pkts) {
        for (;;) {
            ssize_t r = ::write(fd_, p.buf + p.off, p.len);
            if (r >= 0 || errno != EINTR) break;
        }
        // A full queue (EAGAIN) or a refused packet loses that packet only.
    }
    return {};
}

}  // namespace ovrin::wg
