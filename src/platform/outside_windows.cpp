// Outside sockets on Windows: IP_UNICAST_IF (the index in network byte order)
// or IPV6_UNICAST_IF (host order) keeps a socket on the physical interface
// while the tunnel's routes cover everything. The firewall knows the
// service's sockets by the program, so nothing marks them.
// The socket headers come first: Winsock must precede windows.h.
#include "net/sockets.hpp"
// After Winsock.
#include <ws2ipdef.h>

#include "base/winsock_windows.hpp"
#include "platform/outside.hpp"
#include "platform/udp.hpp"

namespace ovrin::platform {

namespace {

base::Status setIndex(SOCKET s, int level, int name, DWORD value, const char* what) {
    if (setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        return base::failSystem(what, WSAGetLastError());
    return {};
}

}  // namespace

base::Status OutsideTunnel(net::Handle fd, const base::AddrPort& remote) {
    uint32_t index = PhysicalInterface();
    if (index == 0) return {};
    SOCKET s = static_cast<SOCKET>(fd);
    const base::Addr& a = remote.addr();
    if (a.is4()) return setIndex(s, IPPROTO_IP, IP_UNICAST_IF, htonl(index), "IP_UNICAST_IF");
    if (auto st = setIndex(s, IPPROTO_IPV6, IPV6_UNICAST_IF, index, "IPV6_UNICAST_IF"); !st)
        return st;
    // A dual-stack socket to a mapped address sends IPv4.
    if (a.is4In6()) return setIndex(s, IPPROTO_IP, IP_UNICAST_IF, htonl(index), "IP_UNICAST_IF");
    return {};
}

base::Status ServiceSocket(net::Handle, const base::AddrPort&) {
    return {};
}

namespace detail {

base::Result<QuerySocket> QuerySocket::open(const base::AddrPort& server,
                                            const net::SocketControl& hook) {
    if (!base::startWinsock()) return base::failSystem("dns: WSAStartup", WSAGetLastError());
    SOCKET s = socket(server.addr().is4() ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return base::failSystem("dns socket", WSAGetLastError());
    QuerySocket q(static_cast<net::Handle>(s), server);
    if (hook)
        if (auto st = hook(static_cast<net::Handle>(s), server); !st)
            return std::unexpected(st.error());
    sockaddr_storage ss;
    int len = net::detail::toSockaddr(server, ss);
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return base::failSystem("dns " + server.toString(), WSAGetLastError());
    return q;
}

QuerySocket::~QuerySocket() {
    if (handle_ != net::kNoHandle) closesocket(static_cast<SOCKET>(handle_));
}

base::Status QuerySocket::send(std::string_view bytes) {
    if (::send(static_cast<SOCKET>(handle_), bytes.data(), int(bytes.size()), 0) < 0)
        return base::failSystem("dns " + server_.toString(), WSAGetLastError());
    return {};
}

base::Result<size_t> QuerySocket::receive(std::span<char> buf, int ms) {
    WSAPOLLFD p{static_cast<SOCKET>(handle_), POLLRDNORM, 0};
    if (WSAPoll(&p, 1, ms) <= 0) return size_t(0);
    int n = recv(static_cast<SOCKET>(handle_), buf.data(), int(buf.size()), 0);
    if (n < 0) {
        int e = WSAGetLastError();
        // Longer than any answer we asked for: not ours.
        if (e == WSAEMSGSIZE) return size_t(0);
        return base::failSystem("dns " + server_.toString(), e);
    }
    return size_t(n);
}

}  // namespace detail
}  // namespace ovrin::platform
