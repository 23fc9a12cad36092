// UDP binding over one IPv4 and one IPv6-only socket, batched with recvmmsg
// and sendmmsg. Interface pinning uses SO_BINDTOIFINDEX.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/sync.hpp"
#include "wg/device.hpp"
#include "wg/sockaddr.hpp"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace ovrin::wg {
namespace {

// Caps one recvmmsg or sendmmsg call; the stack arrays in receive and sendFamily are sized by it.
constexpr size_t kMaxBatch = 128;
constexpr size_t kMaxSegments = 64;  // the kernel coalesces at most this many
// Keeps a segmented send below the 16-bit length limit of a UDP datagram. With 1420-byte datagrams
// a run stops at 45 (63900 bytes), as a 46th would make 65320.
constexpr size_t kMaxGsoBytes = 65000;
constexpr int kSocketBuffer = 7 << 20;

// Slot 0 of the per-family arrays is IPv4 and slot 1 IPv6. Settings are remembered apart from the
// sockets, so they can be made before open and outlive a reopen. mu_ is held shared by the data
// path and exclusively by whatever changes sockets or settings.
class LinuxBind final : public Bind {
  public:
    ~LinuxBind() override {
        base::WriterLock lk(mu_);
        closeFds();
    }

    base::Result<uint16_t> open(uint16_t port) override {
        base::WriterLock lk(mu_);
        closeFds();
        closing_ = false;
        // A port picked for IPv4 may be taken for IPv6: pick again a few times.
        for (int attempt = 0;; ++attempt) {
            // With port 0, attempts 0 to 9 insist on one port number for both families, and
            // attempt 10 settles for IPv4 alone if IPv6 still collides. A port the caller named
            // gets a single attempt, since another number would not do.
            auto r = openPair(port, port == 0 && attempt < 10);
            if (r || r.error().osError() != EADDRINUSE || port != 0 || attempt >= 10) {
                if (!r) return r;
                // New sockets carry no pin or mark, so the remembered ones are applied again. A
                // failure here does not fail the open.
                for (int fam = 0; fam < 2; ++fam)
                    if (pinned_[fam] && fd_[fam] >= 0) (void)pin(fd_[fam], pinned_[fam]);
                if (mark_) (void)applyMark();
                return r;
            }
        }
    }

    // Shuts the sockets down but leaves the descriptors open: a receiver may still be using its
    // copy outside the lock, and a closed number could be reused for something else. The next open
    // or the destructor closes them.
    void close() override {
        base::WriterLock lk(mu_);
        closing_ = true;
        for (int fd : fd_)
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }

    // One receiver per family: the index passed to receive picks the socket, so a blocking wait on
    // one does not hold up the other.
    int receivers() const override { return 2; }

    base::Result<size_t> receive(int which, std::span<Packet> bufs,
                                 std::span<Packet> out) override {
        int fd;
        {
            // The lock covers just the copying of the descriptor. Held across the blocking
            // recvmmsg, it would keep close and the setters waiting.
            base::ReaderLock lk(mu_);
            if (closing_) return std::unexpected(kClosed);
            fd = fd_[which];
        }
        if (fd < 0) return std::unexpected(kClosed);  // no socket of this family
        // One buffer can split into up to 64 packets, so 64 slots of out are set aside for each
        // message read: an out of 640 entries allows 10 messages, and one below 64 allows none.
        size_t n = std::min({bufs.size(), kMaxBatch, out.size() / kMaxSegments});
        mmsghdr msgs[kMaxBatch];
        iovec iov[kMaxBatch];
        sockaddr_storage from[kMaxBatch];
        alignas(cmsghdr) uint8_t ctrl[kMaxBatch][CMSG_SPACE(sizeof(int))];
        for (size_t i = 0; i < n; ++i) {
            // The cap counts from the start of buf, so the room is what lies behind off, less the
            // tailroom. The caller must pass cap of at least off + kTailroom, or the unsigned
            // subtraction wraps.
            iov[i] = {bufs[i].buf + bufs[i].off, bufs[i].cap - bufs[i].off - kTailroom};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            // The kernel overwrites the name and control lengths with what it used, so both are
            // set afresh for every call.
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_control = ctrl[i];
            msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
        }
        // MSG_WAITFORONE blocks for the first message and then takes just what is already queued.
        int got = recvmmsg(fd, msgs, unsigned(n), MSG_WAITFORONE, nullptr);
        if (got <= 0) {
            // errno is saved before taking the lock, which may change it. An expired receive
            // timeout arrives here as EAGAIN and goes to the caller as an error, unless the bind
            // is closing.
            int e = got < 0 ? errno : 0;
            base::ReaderLock lk(mu_);
            if (closing_) return std::unexpected(kClosed);
            if (got == 0) return size_t(0);
            return base::failOs("wg: recvmmsg", e);
        }
        size_t k = 0;
        for (int i = 0; i < got; ++i) {
            // Without a UDP_GRO control message the read is one datagram, so the segment size
            // starts as the whole length.
            size_t len = msgs[i].msg_len, seg = len;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c;
                 c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int v = 0;
                    std::memcpy(&v, CMSG_DATA(c), sizeof v);
                    if (v > 0) seg = size_t(v);
                }
            }
            Endpoint ep = toEndpoint(from[i]);
            // A coalesced read holds equal-sized datagrams, the last maybe shorter.
            for (size_t off = 0; off < len && k < out.size(); off += seg) {
                Packet& p = out[k++];
                p.buf = bufs[i].buf;
                p.off = bufs[i].off + off;
                p.len = std::min(seg, len - off);
                // The packets share one buffer, so the cap ends at the packet's own data; room
                // beyond it may belong to the next datagram.
                p.cap = p.off + p.len;
                p.ep = ep;
            }
        }
        return k;
    }

    base::Status send(std::span<const Packet> pkts) override {
        // Held through the system calls so that the descriptors cannot be closed meanwhile; being
        // shared, it lets several senders run at once.
        base::ReaderLock lk(mu_);
        if (closing_) return std::unexpected(kClosed);
        for (int fam = 0; fam < 2; ++fam) {
            int fd = fd_[fam];
            // Packets of a family without a socket, or one that is blackholed, are dropped and the
            // send still succeeds.
            if (fd < 0 || blackhole_[fam]) continue;
            sendFamily(fd, fam == 0 ? 4 : 6, pkts);
        }
        return {};
    }

    base::Status bindToInterface(int family, uint32_t index, bool blackhole) override {
        base::WriterLock lk(mu_);
        int fam = family == 6 ? 1 : 0;
        // Stored before the socket is touched, so the blackhole holds even when pinning fails, and
        // the index is there for the next open.
        blackhole_[fam] = blackhole;
        pinned_[fam] = index;
        if (fd_[fam] >= 0) {
            if (auto st = pin(fd_[fam], index); !st) return st;
        }
        return {};
    }

    base::Status setMark(uint32_t mark) override {
        base::WriterLock lk(mu_);
        mark_ = mark;
        return applyMark();
    }

  private:
    // Sends the family's packets, runs of equal-sized datagrams to one
    // endpoint as one segmented send when the kernel takes it.
    void sendFamily(int fd, uint8_t want, std::span<const Packet> pkts) {
        mmsghdr msgs[kMaxBatch];
        iovec iov[kMaxBatch];
        sockaddr_storage to[kMaxBatch];
        alignas(cmsghdr) uint8_t ctrl[kMaxBatch][CMSG_SPACE(sizeof(uint16_t))];
        size_t first[kMaxBatch + 1];  // index into iov of each message's first datagram
        Endpoint lastEp_[kMaxBatch];  // each message's endpoint and segment size (0: run ended)
        size_t lastLen_[kMaxBatch];
        size_t nmsg = 0, niov = 0;
        bool gso = gso_.load(std::memory_order_relaxed);
        auto flush = [&] {
            // Closes the last message's range, so that first[done + 1] is valid for it too; hence
            // the extra element of first.
            first[nmsg] = niov;
            size_t done = 0;
            while (done < nmsg) {
                // sendmmsg may send fewer than asked, and reports an error just when the first
                // message fails, so an error belongs to msgs[done].
                int r = sendmmsg(fd, msgs + done, unsigned(nmsg - done), 0);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    mmsghdr& m = msgs[done];
                    if (m.msg_hdr.msg_controllen && (errno == EIO || errno == EINVAL)) {
                        // The path does not take segmented sends: send one by one from now on.
                        gso_ = false;
                        // The failed message's datagrams lie side by side in iov, so each can go
                        // out as its own send to the same address.
                        for (size_t k = first[done]; k < first[done + 1]; ++k) {
                            msghdr one{};
                            one.msg_name = m.msg_hdr.msg_name;
                            one.msg_namelen = m.msg_hdr.msg_namelen;
                            one.msg_iov = &iov[k];
                            one.msg_iovlen = 1;
                            (void)sendmsg(fd, &one, 0);
                        }
                    }
                    ++done;  // a datagram that fails is dropped
                    continue;
                }
                done += size_t(r);
            }
            nmsg = niov = 0;
        };
        size_t segLen = 0, segBytes = 0;
        for (const auto& p : pkts) {
            if (p.ep.family != want) continue;
            mmsghdr* cur = nmsg ? &msgs[nmsg - 1] : nullptr;
            // Only the latest message can grow, which keeps the order and keeps its iov entries
            // adjacent. Lengths 1420, 1420, 600, 600 give one message of three and a new one for
            // the fourth, because the first 600 ended the run.
            bool join = gso && cur && p.ep == lastEp_[nmsg - 1] && p.len <= segLen &&
                        segLen == lastLen_[nmsg - 1] && cur->msg_hdr.msg_iovlen < kMaxSegments &&
                        segBytes + p.len <= kMaxGsoBytes;
            if (join) {
                iov[niov++] = {p.buf + p.off, p.len};
                cur->msg_hdr.msg_iovlen++;
                segBytes += p.len;
                // The segment size is attached when a second datagram joins, so a lone one stays a
                // plain send. flush relies on this to tell the two apart by msg_controllen.
                if (cur->msg_hdr.msg_iovlen == 2) {
                    cmsghdr* c = reinterpret_cast<cmsghdr*>(ctrl[nmsg - 1]);
                    c->cmsg_level = SOL_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    uint16_t size = uint16_t(segLen);
                    std::memcpy(CMSG_DATA(c), &size, sizeof size);
                    cur->msg_hdr.msg_control = ctrl[nmsg - 1];
                    cur->msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
                }
                // A shorter datagram ends the run.
                if (p.len < segLen) lastLen_[nmsg - 1] = 0;
                continue;
            }
            if (nmsg == kMaxBatch || niov == kMaxBatch) flush();
            iov[niov] = {p.buf + p.off, p.len};
            auto len = static_cast<socklen_t>(toSockaddr(p.ep, to[nmsg]));
            msgs[nmsg] = {};
            msgs[nmsg].msg_hdr.msg_iov = &iov[niov];
            msgs[nmsg].msg_hdr.msg_iovlen = 1;
            msgs[nmsg].msg_hdr.msg_name = &to[nmsg];
            msgs[nmsg].msg_hdr.msg_namelen = len;
            first[nmsg] = niov;
            lastEp_[nmsg] = p.ep;
            lastLen_[nmsg] = p.len;
            segLen = p.len;
            segBytes = p.len;
            ++nmsg;
            ++niov;
        }
        if (nmsg) flush();
    }

    // Opens both sockets on port; with `strict6`, an IPv6 port already in use
    // fails the pair (the caller picks again) instead of leaving IPv6 out.
    base::Result<uint16_t> openPair(uint16_t port, bool strict6) OVRIN_REQUIRES(mu_) {
        int f4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (f4 < 0) return base::failOs("wg: socket", errno);
        tune(f4);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        if (bind(f4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) < 0) {
            int e = errno;
            ::close(f4);
            return base::failOs("wg: bind udp4", e);
        }
        socklen_t l = sizeof a4;
        // With port 0 the kernel has chosen the number; it is read back so that IPv6 can bind the
        // same one.
        getsockname(f4, reinterpret_cast<sockaddr*>(&a4), &l);
        uint16_t actual = ntohs(a4.sin_port);
        int f6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (f6 >= 0) {
            int one = 1;
            // Without this the IPv6 wildcard socket would also claim IPv4 and clash with the
            // socket bound above.
            setsockopt(f6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            tune(f6);
            sockaddr_in6 a6{};
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(actual);
            if (bind(f6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) < 0) {
                int e = errno;
                ::close(f6);
                f6 = -1;
                if (strict6 && e == EADDRINUSE) {
                    ::close(f4);
                    return base::failOs("wg: bind udp6", e);
                }
                // Otherwise a machine without IPv6 still works over IPv4.
            }
        }
        // Stored after both binds are settled, so a failed attempt leaves the members as they
        // were.
        fd_[0] = f4;
        fd_[1] = f6;
        return actual;
    }

    static void tune(int fd) {
        int size = kSocketBuffer;
        // The forced variant passes the system's buffer limit but needs privilege; without it the
        // plain option gives as much as the limit allows.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        int one = 1;
        setsockopt(fd, SOL_UDP, UDP_GRO, &one,
                   sizeof one);  // coalesced reads; harmless where absent
        timeval tv{0, 250000};   // receivers look at the closing flag this often at worst
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    static base::Status pin(int fd, uint32_t index) {
        int idx = int(index);
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) < 0)
            return base::failOs("wg: bind to interface " + std::to_string(index), errno);
        return {};
    }

    base::Status applyMark() OVRIN_REQUIRES(mu_) {
        // Stops at the first failure, which can leave the IPv6 socket without the new mark. The
        // value stays in mark_ for the next open.
        for (int fd : fd_) {
            if (fd < 0) continue;
            int m = int(mark_);
            if (setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) < 0)
                return base::failOs("wg: fwmark", errno);
        }
        return {};
    }

    void closeFds() OVRIN_REQUIRES(mu_) {
        for (int& fd : fd_) {
            if (fd >= 0) ::close(fd);
            // Resetting to -1 makes a second call harmless and tells the other methods there is no
            // socket.
            fd = -1;
        }
    }

    base::SharedMutex mu_;
    int fd_[2] OVRIN_GUARDED_BY(mu_) = {-1, -1};
    bool closing_ OVRIN_GUARDED_BY(mu_) = false;
    bool blackhole_[2] OVRIN_GUARDED_BY(mu_) = {false, false};
    uint32_t pinned_[2] OVRIN_GUARDED_BY(mu_) = {0, 0};
    uint32_t mark_ OVRIN_GUARDED_BY(mu_) = 0;
    // Atomic because senders holding the lock shared may clear it together. Once cleared it stays
    // so for the life of the object, reopening included.
    std::atomic<bool> gso_{true};
};

}  // namespace

std::unique_ptr<Bind> makeBind() {
    return std::make_unique<LinuxBind>();
}

}  // namespace ovrin::wg
