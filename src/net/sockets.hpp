// The socket headers of the platform and the conversions between our
// addresses and the OS's socket addresses, shared by the TCP files of both
// platforms.
#pragma once

#ifdef _WIN32
// In this order: Winsock before anything that pulls in windows.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <optional>

#include "base/netip.hpp"

namespace ovrin::net::detail {

inline std::optional<base::AddrPort> fromSockaddr(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &s4.sin_addr, 4);
        return base::AddrPort(base::Addr::v4(b), ntohs(s4.sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &s6.sin6_addr, 16);
        return base::AddrPort(base::Addr::v6(b), ntohs(s6.sin6_port));
    }
    return std::nullopt;
}

inline int toSockaddr(const base::AddrPort& ap, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    const auto& a = ap.addr();
    if (a.is4()) {
        auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
        s4.sin_family = AF_INET;
        s4.sin_port = htons(ap.port());
        auto b = a.as4();
        std::memcpy(&s4.sin_addr, b.data(), 4);
        return sizeof s4;
    }
    auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(ap.port());
    std::memcpy(&s6.sin6_addr, a.as16().data(), 16);
    if (!a.zone().empty()) s6.sin6_scope_id = if_nametoindex(a.zone().c_str());
    return sizeof s6;
}

}  // namespace ovrin::net::detail
