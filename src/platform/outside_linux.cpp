// Outside sockets on Linux: bound to the physical interface with
// SO_BINDTOIFINDEX and marked as the service's, so the firewall lets them out.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "firewall/firewall.hpp"
#include "net/sockets.hpp"
#include "platform/outside.hpp"
#include "platform/udp.hpp"

namespace ovrin::platform {

// The mark is set first, so a socket is marked even when there is no physical interface to bind it
// to; that case counts as success.
base::Status OutsideTunnel(net::Handle fd, const base::AddrPort&) {
    if (auto st = firewall::markService(static_cast<int>(fd)); !st) return st;
    uint32_t index = PhysicalInterface();
    if (index == 0) return {};
    int i = static_cast<int>(index);
    if (setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_BINDTOIFINDEX, &i, sizeof i) != 0)
        return base::failOs("bind to the physical interface", errno);
    return {};
}

base::Status ServiceSocket(net::Handle fd, const base::AddrPort&) {
    return firewall::markService(static_cast<int>(fd));
}

namespace detail {

base::Result<QuerySocket> QuerySocket::open(const base::AddrPort& server,
                                            const net::SocketControl& hook) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs the service starts.
    int fd = socket(server.addr().is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::failOs("dns socket", errno);
    // From here `s` owns the descriptor, so the error returns below close it through the
    // destructor.
    QuerySocket s(fd, server);
    // The hook has to run before connect, which already picks the route and the source address.
    if (hook)
        if (auto st = hook(fd, server); !st) return std::unexpected(st.error());
    sockaddr_storage ss;
    int len = net::detail::toSockaddr(server, ss);
    // Connecting a UDP socket fixes its peer: datagrams from other addresses are not delivered,
    // and send needs no destination.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), socklen_t(len)) != 0)
        return base::failOs("dns " + server.toString(), errno);
    return s;
}

QuerySocket::~QuerySocket() {
    if (handle_ != net::kNoHandle) close(static_cast<int>(handle_));
}

base::Status QuerySocket::send(std::string_view bytes) {
    if (::send(static_cast<int>(handle_), bytes.data(), bytes.size(), 0) < 0)
        return base::failOs("dns " + server_.toString(), errno);
    return {};
}

base::Result<size_t> QuerySocket::receive(std::span<char> buf, int ms) {
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    // A timeout and a failed poll both give 0, which askOnce takes as "nothing yet" before it
    // looks at its clock again.
    if (poll(&p, 1, ms) <= 0) return size_t(0);
    ssize_t n = recv(static_cast<int>(handle_), buf.data(), buf.size(), 0);
    // On a connected UDP socket this can be a refused port reported by the other side; apart from
    // EINTR, such an error ends the lookup.
    if (n < 0) {
        if (errno == EINTR) return size_t(0);
        return base::failOs("dns " + server_.toString(), errno);
    }
    return size_t(n);
}

}  // namespace detail
}  // namespace ovrin::platform
