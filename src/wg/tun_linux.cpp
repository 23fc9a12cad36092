/*
 * Moves packet batches between a TUN descriptor and the caller's buffers, in one of two modes
 * fixed when the interface is opened. Plain mode makes one system call per packet, straight on the
 * caller's buffer; offload mode puts a virtio header before each packet, splits large ones on read
 * and joins runs on write. Both read paths wait on the TUN descriptor and an eventfd together,
 * which is how close() ends a blocked read. Split state and scratch vectors live in the object
 * without a lock, so at most one reader and one writer may be active at a time.
 */
#include "wg/tun_linux.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovrin::wg {

base::Result<std::unique_ptr<LinuxTun>> LinuxTun::open(const std::string& name, int mtu,
                                                       bool offload) {
    // The name needs room for its terminator: with IFNAMSIZ at 16, 15 characters is the longest,
    // and the zeroed ifreq supplies the final null.
    if (name.size() >= IFNAMSIZ) return base::fail("wg: interface name too long");
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::failOs("wg: open /dev/net/tun", errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        // Saved before ::close, which may overwrite errno.
        int e = errno;
        ::close(fd);
        return base::failOs("wg: TUNSETIFF " + name, e);
    }
    if (offload) {
        // The kernel must use the same header size that readVnet and writeVnet strip and prepend,
        // or each packet would start at the wrong byte.
        int hdr = int(VirtioHdr::kSize);
        unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
        if (ioctl(fd, TUNSETVNETHDRSZ, &hdr) < 0 || ioctl(fd, TUNSETOFFLOAD, flags) < 0) {
            int e = errno;
            ::close(fd);
            return base::failOs("wg: TUN offload " + name, e);
        }
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        ifreq m{};
        // TUNSETIFF wrote the interface's actual name back into ifr, so that copy is used from
        // here on instead of the argument.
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
    return std::unique_ptr<LinuxTun>(new LinuxTun(fd, wake, ifr.ifr_name, mtu, offload));
}

LinuxTun::~LinuxTun() {
    // Only signals a reader; the descriptors go away just below, so read and write must have
    // returned before destruction.
    close();
    ::close(fd_);
    ::close(wake_);
}

void LinuxTun::close() {
    if (closed_.exchange(true)) return;
    // An eventfd takes exactly eight bytes. Nothing reads the count back, so the descriptor stays
    // readable and a later poll returns at once too.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

base::Result<size_t> LinuxTun::read(std::span<Packet> pkts) {
    if (vnet_) return readVnet(pkts);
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
    if (vnet_) return writeVnet(pkts);
    for (auto& p : pkts) {
        for (;;) {
            ssize_t r = ::write(fd_, p.buf + p.off, p.len);
            if (r >= 0 || errno != EINTR) break;
        }
        // A full queue (EAGAIN) or a refused packet loses that packet only.
    }
    return {};
}

base::Result<size_t> LinuxTun::readVnet(std::span<Packet> pkts) {
    if (scratch_.empty()) scratch_.resize(VirtioHdr::kSize + 65536);
    size_t n = 0;
    for (;;) {
        if (closed_) return std::unexpected(kClosed);
        // Segments left from the previous call go first, because the next ::read would overwrite
        // the scratch bytes they are cut from.
        while (splitting_ && n < pkts.size()) {
            Packet& p = pkts[n];
            size_t len = splitter_.next(p.buf + p.off, p.cap - p.off - kTailroom);
            if (len) p.len = len, ++n;
            if (!len || splitter_.done()) splitting_ = false;
        }
        while (n < pkts.size() && !splitting_) {
            // Large packets do not fit the caller's buffers: read into our own
            // and copy or split from there.
            ssize_t r = ::read(fd_, scratch_.data(), scratch_.size());
            if (r < 0) {
                if (errno == EAGAIN || errno == EINTR) break;
                if (n) return n;
                return base::failOs("wg: tun read", errno);
            }
            if (size_t(r) <= VirtioHdr::kSize) continue;
            VirtioHdr h = VirtioHdr::decode(scratch_.data());
            std::span<uint8_t> pkt(scratch_.data() + VirtioHdr::kSize,
                                   size_t(r) - VirtioHdr::kSize);
            if ((h.gsoType & ~VirtioHdr::kGsoEcn) == VirtioHdr::kGsoNone) {
                Packet& p = pkts[n];
                if (pkt.size() > p.cap - p.off - kTailroom) continue;  // larger than the MTU allows
                if (h.flags & VirtioHdr::kNeedsCsum)
                    completeChecksum(pkt, h.csumStart, h.csumOffset);
                std::memcpy(p.buf + p.off, pkt.data(), pkt.size());
                p.len = pkt.size();
                ++n;
                continue;
            }
            splitting_ = splitter_.start(pkt, h);
            // With three slots left and a packet of five segments, three go out now and splitting_
            // stays true; the first loop of the next call delivers the other two.
            while (splitting_ && n < pkts.size()) {
                Packet& q = pkts[n];
                size_t len = splitter_.next(q.buf + q.off, q.cap - q.off - kTailroom);
                if (len) q.len = len, ++n;
                if (!len || splitter_.done()) splitting_ = false;
            }
        }
        if (n) return n;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return base::failOs("wg: poll", errno);
    }
}

base::Status LinuxTun::writeVnet(std::span<Packet> pkts) {
    spans_.clear();
    for (auto& p : pkts) spans_.emplace_back(p.buf + p.off, p.len);
    findRuns(spans_, runs_);
    uint8_t hdr[VirtioHdr::kSize];
    // A run of n packets needs n + 1 entries: the header, the first packet whole, then one payload
    // per follower.
    iovec iov[66];
    for (const auto& run : runs_) {
        VirtioHdr h = prepareRun(spans_, run);
        h.encode(hdr);
        iov[0] = {hdr, sizeof hdr};
        iov[1] = {spans_[run.first].data(), spans_[run.first].size()};
        int cnt = 2;
        if (run.count > 1) {
            // Followers give only their payload, since the first packet's headers stand for the
            // run. One offset serves them all: with 20 bytes each of IPv4 and TCP header it is 40.
            size_t skip = tcpPayloadOffset(spans_[run.first + 1]);
            for (size_t k = 1; k < run.count; ++k) {
                auto& s = spans_[run.first + k];
                iov[cnt++] = {s.data() + skip, s.size() - skip};
            }
        }
        for (;;) {
            ssize_t r = ::writev(fd_, iov, cnt);
            if (r >= 0 || errno != EINTR) break;
        }
    }
    return {};
}

}  // namespace ovrin::wg
