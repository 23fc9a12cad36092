// UDP binding over one IPv4 and one IPv6-only non-blocking Winsock socket. A
// receive polls for the first datagram and then takes whatever else is queued.
// Interface pinning uses IP_UNICAST_IF (the index in network byte order) and
// IPV6_UNICAST_IF (host order), which keep the sockets on the physical
// interface while the tunnel's routes cover everything.
#include <winsock2.h>
// Winsock before the rest.
#include <mswsock.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "base/sync.hpp"
#include "base/winsock_windows.hpp"
#include "wg/device.hpp"
#include "wg/sockaddr.hpp"

namespace ovrin::wg {
namespace {

constexpr size_t kMaxBatch = 128;
constexpr int kSocketBuffer = 7 << 20;
constexpr int kPollMs = 250;  // receivers look at the closing flag this often

class WinBind final : public Bind {
  public:
    ~WinBind() override {
        base::WriterLock lk(mu_);
        closeSockets();
    }

    base::Result<uint16_t> open(uint16_t port) override {
        if (!base::startWinsock()) return base::failSystem("wg: WSAStartup", WSAGetLastError());
        base::WriterLock lk(mu_);
        closeSockets();
        closing_ = false;
        // A port picked for IPv4 may be taken for IPv6: pick again a few times.
        for (int attempt = 0;; ++attempt) {
            auto r = openPair(port, port == 0 && attempt < 10);
            if (r || r.error().osError() != WSAEADDRINUSE || port != 0 || attempt >= 10) {
                if (!r) return r;
                for (int fam = 0; fam < 2; ++fam)
                    if (pinned_[fam] && s_[fam] != INVALID_SOCKET)
                        (void)pin(s_[fam], fam == 0 ? 4 : 6, pinned_[fam]);
                return r;
            }
        }
    }

    void close() override {
        base::WriterLock lk(mu_);
        closing_ = true;
    }

    int receivers() const override { return 2; }

    base::Result<size_t> receive(int which, std::span<Packet> bufs,
                                 std::span<Packet> out) override {
        SOCKET s;
        {
            base::ReaderLock lk(mu_);
            if (closing_) return std::unexpected(kClosed);
            s = s_[which];
        }
        if (s == INVALID_SOCKET) return std::unexpected(kClosed);  // no socket of this family
        size_t limit = std::min({bufs.size(), out.size(), kMaxBatch});
        size_t k = 0;
        while (k < limit) {
            if (k == 0) {
                // A poll rather than a receive timeout, whose expiry can
                // take a datagram that is arriving with it.
                WSAPOLLFD pfd{s, POLLRDNORM, 0};
                int ready = WSAPoll(&pfd, 1, kPollMs);
                if (ready <= 0) {
                    base::ReaderLock lk(mu_);
                    if (closing_) return std::unexpected(kClosed);
                    if (ready == 0) return size_t(0);
                    return base::failSystem("wg: poll", WSAGetLastError());
                }
            }
            Packet& b = bufs[k];
            sockaddr_storage from{};
            int fromLen = sizeof from;
            int room = int(b.cap - b.off - kTailroom);
            int n = recvfrom(s, reinterpret_cast<char*>(b.buf + b.off), room, 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                int e = WSAGetLastError();
                // A datagram too large for the buffer is no WireGuard message;
                // a reset is an ICMP error of an earlier send.
                if (e == WSAEMSGSIZE || e == WSAECONNRESET) continue;
                if (e == WSAEWOULDBLOCK || k > 0) break;
                base::ReaderLock lk(mu_);
                if (closing_) return std::unexpected(kClosed);
                return base::failSystem("wg: recvfrom", e);
            }
            Packet& p = out[k];
            p.buf = b.buf;
            p.off = b.off;
            p.len = size_t(n);
            p.cap = p.off + p.len;
            p.ep = toEndpoint(from);
            ++k;
        }
        return k;
    }

    base::Status send(std::span<const Packet> pkts) override {
        base::ReaderLock lk(mu_);
        if (closing_) return std::unexpected(kClosed);
        for (const auto& p : pkts) {
            int fam = p.ep.family == 6 ? 1 : 0;
            SOCKET s = s_[fam];
            if (s == INVALID_SOCKET || blackhole_[fam] || !p.ep.valid()) continue;
            sockaddr_storage to;
            int len = toSockaddr(p.ep, to);
            // A datagram that fails is dropped, as on the wire.
            (void)sendto(s, reinterpret_cast<const char*>(p.buf + p.off), int(p.len), 0,
                         reinterpret_cast<const sockaddr*>(&to), len);
        }
        return {};
    }

    base::Status bindToInterface(int family, uint32_t index, bool blackhole) override {
        base::WriterLock lk(mu_);
        int fam = family == 6 ? 1 : 0;
        blackhole_[fam] = blackhole;
        pinned_[fam] = index;
        if (s_[fam] != INVALID_SOCKET) return pin(s_[fam], family, index);
        return {};
    }

    // Windows has no socket mark: the firewall knows the service's sockets
    // by the program they belong to.
    base::Status setMark(uint32_t) override { return {}; }

  private:
    base::Result<uint16_t> openPair(uint16_t port, bool strict6) OVRIN_REQUIRES(mu_) {
        SOCKET s4 = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s4 == INVALID_SOCKET) return base::failSystem("wg: socket", WSAGetLastError());
        tune(s4);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        if (::bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0) {
            int e = WSAGetLastError();
            closesocket(s4);
            return base::failSystem("wg: bind udp4", e);
        }
        int l = sizeof a4;
        getsockname(s4, reinterpret_cast<sockaddr*>(&a4), &l);
        uint16_t actual = ntohs(a4.sin_port);
        SOCKET s6 = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        if (s6 != INVALID_SOCKET) {
            DWORD one = 1;
            setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one),
                       sizeof one);
            tune(s6);
            sockaddr_in6 a6{};
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(actual);
            if (::bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
                int e = WSAGetLastError();
                closesocket(s6);
                s6 = INVALID_SOCKET;
                if (strict6 && e == WSAEADDRINUSE) {
                    closesocket(s4);
                    return base::failSystem("wg: bind udp6", e);
                }
                // Otherwise a machine without IPv6 still works over IPv4.
            }
        }
        s_[0] = s4;
        s_[1] = s6;
        return actual;
    }

    static void tune(SOCKET s) {
        int size = kSocketBuffer;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
        // Receives never block: a poll waits for the first datagram of a
        // batch, the rest are what is already queued.
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        // Without this an ICMP port unreachable for one peer's endpoint fails
        // the next receive of every peer.
        BOOL off = FALSE;
        DWORD got = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
    }

    static base::Status pin(SOCKET s, int family, uint32_t index) {
        int rc;
        if (family == 4) {
            DWORD v = htonl(index);
            rc = setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&v),
                            sizeof v);
        } else {
            DWORD v = index;
            rc = setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&v),
                            sizeof v);
        }
        if (rc != 0)
            return base::failSystem("wg: bind to interface " + std::to_string(index),
                                    WSAGetLastError());
        return {};
    }

    void closeSockets() OVRIN_REQUIRES(mu_) {
        for (SOCKET& s : s_) {
            if (s != INVALID_SOCKET) closesocket(s);
            s = INVALID_SOCKET;
        }
    }

    base::SharedMutex mu_;
    SOCKET s_[2] OVRIN_GUARDED_BY(mu_) = {INVALID_SOCKET, INVALID_SOCKET};
    bool closing_ OVRIN_GUARDED_BY(mu_) = false;
    bool blackhole_[2] OVRIN_GUARDED_BY(mu_) = {false, false};
    uint32_t pinned_[2] OVRIN_GUARDED_BY(mu_) = {0, 0};
};

}  // namespace

std::unique_ptr<Bind> makeBind() {
    return std::make_unique<WinBind>();
}

}  // namespace ovrin::wg
