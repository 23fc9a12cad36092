/*
 * Moves packets through one Linux TUN interface that may be opened several times, one nonblocking
 * descriptor per queue. Readers try under a shared lock and poll without it, together with an
 * eventfd that stop() makes readable for good; close() then takes the lock exclusively and closes
 * the descriptors. With offload on, a virtio header precedes each packet: reads may split a large
 * packet over several calls, with the rest kept in the queue, and writes join neighbouring
 * segments. That per-queue state is why a queue has one reader at a time and a write mutex.
 */
#include "tun/path_linux.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "tun/tun.hpp"

namespace ovrin::tun {

namespace {

Gso gsoOf(const VirtioHdr& h) {
    Gso g;
    // The ECN flag shares the byte with the type and must be masked out before comparing: 0x81 is
    // Tcp4 with ecn set. A type other than the two TCP ones becomes None.
    uint8_t type = h.gsoType & uint8_t(~VirtioHdr::kGsoEcn);
    g.kind = type == VirtioHdr::kGsoTcp4   ? Gso::Kind::Tcp4
             : type == VirtioHdr::kGsoTcp6 ? Gso::Kind::Tcp6
                                           : Gso::Kind::None;
    g.ecn = h.gsoType & VirtioHdr::kGsoEcn;
    g.hdrLen = h.hdrLen;
    g.segSize = h.gsoSize;
    g.needsCsum = h.flags & VirtioHdr::kNeedsCsum;
    g.csumStart = h.csumStart;
    g.csumOffset = h.csumOffset;
    return g;
}

VirtioHdr hdrOf(const Gso& g) {
    VirtioHdr h;
    h.flags = g.needsCsum ? VirtioHdr::kNeedsCsum : 0;
    h.gsoType = g.kind == Gso::Kind::Tcp4   ? VirtioHdr::kGsoTcp4
                : g.kind == Gso::Kind::Tcp6 ? VirtioHdr::kGsoTcp6
                                            : VirtioHdr::kGsoNone;
    if (g.ecn) h.gsoType |= VirtioHdr::kGsoEcn;
    h.hdrLen = g.hdrLen;
    h.gsoSize = g.segSize;
    h.csumStart = g.csumStart;
    h.csumOffset = g.csumOffset;
    return h;
}

ssize_t writevRetry(int fd, const iovec* iov, int cnt) {
    for (;;) {
        ssize_t r = ::writev(fd, iov, cnt);
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

base::Result<std::unique_ptr<LinuxPath>> LinuxPath::open(const std::string& name,
                                                         const PathOptions& opt,
                                                         std::string* ifname) {
    // IFNAMSIZ counts the closing null byte, so a name may have at most 15 characters.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return base::fail("tun: invalid interface name " + name);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return base::failOs("eventfd", errno);
    // From here on the object owns the eventfd, so each later error return releases it through the
    // destructor.
    std::unique_ptr<LinuxPath> path(new LinuxPath(wake, opt.mtu, opt.offload));
    size_t n = std::clamp<size_t>(opt.queues, 1, kMaxQueues);
    std::string kname = name;
    for (size_t i = 0; i < n; ++i) {
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return base::failOs("open /dev/net/tun", errno);
        auto q = std::make_unique<Queue>();
        q->fd = fd;
        // Stored before the ioctls, so that a failure below closes this descriptor too.
        path->queues_.push_back(std::move(q));
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (opt.offload) ifr.ifr_flags |= IFF_VNET_HDR;
        // Each descriptor must set this flag for a second one to attach to the same interface.
        if (n > 1) ifr.ifr_flags |= IFF_MULTI_QUEUE;
        std::strncpy(ifr.ifr_name, kname.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &ifr) != 0) return base::failOs("create tun " + kname, errno);
        // The kernel writes back the real name. If the request was a pattern such as "tun%d", the
        // next queues must ask for the resolved name or they would create other interfaces.
        kname = ifr.ifr_name;
        if (opt.offload) {
            int hdr = int(VirtioHdr::kSize);
            unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
            if (ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 || ioctl(fd, TUNSETOFFLOAD, flags) != 0)
                return base::failOs("tun offload " + kname, errno);
            // Allocated once for the largest packet, so reading needs no allocation.
            path->queues_.back()->scratch.resize(kMaxPacket);
        }
    }
    if (ifname) *ifname = kname;
    return path;
}

LinuxPath::~LinuxPath() {
    close();
    ::close(wake_);
}

void LinuxPath::stop() {
    // The exchange lets only the first caller write the wake-up, however many threads stop or
    // close at once.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);  // stays readable: no reader outwaits it
}

void LinuxPath::close() {
    // The flag is set before the lock is taken, so new reads and writes turn back. The exclusive
    // lock then waits for those in progress, and no descriptor is closed under them.
    stop();
    std::unique_lock l(mu_);
    for (auto& q : queues_) {
        if (q->fd >= 0) ::close(q->fd);
        q->fd = -1;
    }
}

// Success means only that it is time to look again: data, the wake-up and an interrupted poll all
// end here, and the caller checks closed_ and retries.
base::Status LinuxPath::wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return base::failOs("poll tun", errno);
    return {};
}

base::Result<size_t> LinuxPath::read(size_t qi, std::span<Packet> pkts, Large mode) {
    if (pkts.empty()) return size_t(0);
    Queue& q = *queues_[qi % queues_.size()];
    for (;;) {
        int fd;
        {
            std::shared_lock l(mu_);
            if (closed_) return std::unexpected(kClosed);
            fd = q.fd;
            auto n = vnet_ ? readVnet(q, pkts, mode) : readPlain(q, pkts);
            // Zero packets without an error means the queue is empty. The lock is released before
            // waiting, or close() could never get it.
            if (!n || *n) return n;
        }
        if (auto st = wait(fd); !st) return std::unexpected(st.error());
    }
}

base::Result<size_t> LinuxPath::readAny(Packet& p) {
    for (;;) {
        pollfd fds[kMaxQueues + 1];
        size_t nfds = 0;
        {
            std::shared_lock l(mu_);
            if (closed_) return std::unexpected(kClosed);
            // Queues are tried in index order and the first packet found is returned. The poll set
            // is filled along the way and used only when all were empty.
            for (auto& q : queues_) {
                auto n = vnet_ ? readVnet(*q, {&p, 1}, Large::Split) : readPlain(*q, {&p, 1});
                if (!n || *n) return n;
                fds[nfds++] = {q->fd, POLLIN, 0};
            }
        }
        fds[nfds++] = {wake_, POLLIN, 0};
        if (poll(fds, nfds, -1) < 0 && errno != EINTR) return base::failOs("poll tun", errno);
    }
}

base::Result<size_t> LinuxPath::readPlain(Queue& q, std::span<Packet> pkts) {
    size_t n = 0;
    // After the first packet the queue is drained without blocking, so one
    // wake-up yields a batch.
    for (; n < pkts.size(); ++n) {
        Packet& p = pkts[n];
        ssize_t r = ::read(q.fd, p.buf + p.off, p.cap > p.off ? p.cap - p.off : 0);
        if (r < 0) {
            // An error after the first packet ends the batch instead of discarding it.
            if (errno == EAGAIN || errno == EINTR || n) break;
            return base::failOs("read tun", errno);
        }
        p.len = size_t(r);
        p.gso = {};
    }
    return n;
}

base::Result<size_t> LinuxPath::readVnet(Queue& q, std::span<Packet> pkts, Large mode) {
    size_t n = 0;
    // Hands out segments of the packet being split. The state lives in the queue, so four segments
    // read two at a time take two calls. If a segment does not fit the buffer, the rest of that
    // packet is dropped, because trying again with the same room would not advance.
    auto drain = [&] {
        while (q.splitting && n < pkts.size()) {
            Packet& p = pkts[n];
            size_t len = q.splitter.next(p.buf + p.off, p.cap > p.off ? p.cap - p.off : 0);
            if (len) {
                p.len = len;
                p.gso = {};
                ++n;
            }
            if (!len || q.splitter.done()) q.splitting = false;
        }
    };
    drain();
    // No new packet is read while a split is pending, since the splitter still points into the
    // scratch buffer that readv may overwrite.
    while (n < pkts.size() && !q.splitting) {
        Packet& p = pkts[n];
        size_t room = std::min(p.cap > p.off ? p.cap - p.off : 0, kMaxPacket);
        // Straight into the caller's buffer; what does not fit lands in the
        // scratch buffer at the same offset, so a large packet can be made
        // whole there with one short copy.
        uint8_t hdr[VirtioHdr::kSize];
        iovec iov[3] = {
            {hdr, sizeof hdr}, {p.buf + p.off, room}, {q.scratch.data() + room, kMaxPacket - room}};
        // With full room the scratch part would be empty, so it is left out.
        ssize_t r = ::readv(q.fd, iov, room < kMaxPacket ? 3 : 2);
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR || n) break;
            return base::failOs("read tun", errno);
        }
        if (size_t(r) <= sizeof hdr) continue;
        size_t len = size_t(r) - sizeof hdr;
        VirtioHdr h = VirtioHdr::decode(hdr);
        Gso g = gsoOf(h);
        if (g.kind == Gso::Kind::None) {
            if (len > room) continue;  // larger than the caller's buffers: lost
            // The kernel left this checksum for the reader to finish, and Split promises complete
            // ones.
            if (g.needsCsum) completeChecksum({p.buf + p.off, len}, h.csumStart, h.csumOffset);
            p.len = len;
            p.gso = {};
            ++n;
            continue;
        }
        if (mode == Large::Keep && len <= room) {
            p.len = len;
            p.gso = g;
            ++n;
            continue;
        }
        // With room for 1500 and a packet of 5000, readv has already put the last 3500 bytes at
        // offset 1500 of the scratch buffer; copying the first 1500 makes it whole. The copy is
        // needed even if the packet fitted, as the segments are written into the same caller
        // buffer.
        std::memcpy(q.scratch.data(), p.buf + p.off, std::min(len, room));
        // A packet that the splitter turns down leaves splitting false and is skipped.
        q.splitting = q.splitter.start({q.scratch.data(), len}, h);
        drain();
    }
    return n;
}

void LinuxPath::writeRuns(Queue& q) {
    if (q.spans.empty()) return;
    findRuns(q.spans, q.runs);
    uint8_t hdr[VirtioHdr::kSize];
    // Room for the virtio header, the first packet whole and the payloads of a run, which findRuns
    // keeps to 64 packets.
    iovec iov[2 + 64];
    for (const auto& run : q.runs) {
        // Changes the headers in the caller's first packet of a longer run, so the caller should
        // not reuse those bytes as the original packet.
        VirtioHdr h = prepareRun(q.spans, run);
        h.encode(hdr);
        iov[0] = {hdr, sizeof hdr};
        iov[1] = {q.spans[run.first].data(), q.spans[run.first].size()};
        int cnt = 2;
        if (run.count > 1) {
            // One offset serves the whole run, because findRuns joins only packets with equal
            // header lengths.
            size_t skip = tcpPayloadOffset(q.spans[run.first + 1]);
            for (size_t k = 1; k < run.count; ++k) {
                auto& s = q.spans[run.first + k];
                iov[cnt++] = {s.data() + skip, s.size() - skip};
            }
        }
        // A packet refused (or no room in the queue) is lost alone.
        (void)writevRetry(q.fd, iov, cnt);
    }
    q.spans.clear();
}

void LinuxPath::writeOne(Queue& q, const Packet& p) {
    uint8_t hdr[VirtioHdr::kSize];
    hdrOf(p.gso).encode(hdr);
    iovec iov[2] = {{hdr, sizeof hdr}, {p.buf + p.off, p.len}};
    (void)writevRetry(q.fd, iov, 2);
}

base::Status LinuxPath::write(size_t qi, std::span<Packet> pkts) {
    std::shared_lock l(mu_);
    if (closed_) return std::unexpected(kClosed);
    Queue& q = *queues_[qi % queues_.size()];
    // The shared lock admits several writers at once; this mutex guards the queue's spans and runs
    // and keeps the batch together.
    std::lock_guard w(q.wmu);
    if (!vnet_) {
        for (auto& p : pkts) {
            iovec iov{p.buf + p.off, p.len};
            (void)writevRetry(q.fd, &iov, 1);
        }
        return {};
    }
    q.spans.clear();
    for (auto& p : pkts) {
        // Whatever carries its own metadata leaves with it; the rest may join.
        if (p.gso.kind == Gso::Kind::None && !p.gso.needsCsum) {
            q.spans.emplace_back(p.buf + p.off, p.len);
            continue;
        }
        // Packets collected so far go out first, which keeps the order of the batch.
        writeRuns(q);
        writeOne(q, p);
    }
    writeRuns(q);
    return {};
}

base::Status LinuxPath::writeParts(std::span<const uint8_t> head,
                                   std::span<const uint8_t> payload) {
    std::shared_lock l(mu_);
    if (closed_) return std::unexpected(kClosed);
    Queue& q = *queues_[0];
    // An all-zero header asks for no offload, so the checksums in head must already be complete.
    uint8_t hdr[VirtioHdr::kSize] = {};
    iovec iov[3] = {{hdr, sizeof hdr},
                    {const_cast<uint8_t*>(head.data()), head.size()},
                    {const_cast<uint8_t*>(payload.data()), payload.size()}};
    // Without virtio headers the first iovec is skipped and the two parts alone form the packet.
    // Unlike write(), a refused packet is reported here.
    int skip = vnet_ ? 0 : 1;
    if (writevRetry(q.fd, iov + skip, 3 - skip) < 0) return base::failOs("write tun", errno);
    return {};
}

base::Result<std::unique_ptr<DataPath>> openAdapter(const std::string& name,
                                                    const PathOptions& opt) {
    std::string ifname;
    auto p = LinuxPath::open(name, opt, &ifname);
    if (!p) return std::unexpected(p.error());
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        ifreq m{};
        std::strncpy(m.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
        m.ifr_mtu = opt.mtu;
        int rc = ioctl(s, SIOCSIFMTU, &m);
        // Saved at once, because closing the socket may change errno.
        int e = errno;
        ::close(s);
        if (rc != 0) return base::failOs("set MTU of " + ifname, e);
    }
    return std::unique_ptr<DataPath>(std::move(*p));
}

size_t defaultQueues() {
    unsigned hc = std::thread::hardware_concurrency();
    // hardware_concurrency() may give 0 when the count is unknown, which also ends in one queue.
    return hc >= 8 ? 2 : 1;
}

}  // namespace ovrin::tun
