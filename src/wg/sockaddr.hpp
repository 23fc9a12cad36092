// Endpoints to and from the socket API's addresses, for both UDP bindings;
// the caller includes its platform's socket headers first.
#pragma once

#include <cstring>

#include "wg/machine.hpp"

namespace ovrin::wg {

inline Endpoint toEndpoint(const sockaddr_storage& s) {
    Endpoint e;
    if (s.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&s);
        e.family = 4;
        e.port = ntohs(a->sin_port);
        std::memcpy(e.addr.data(), &a->sin_addr, 4);
    } else if (s.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
        e.family = 6;
        e.port = ntohs(a->sin6_port);
        std::memcpy(e.addr.data(), &a->sin6_addr, 16);
    }
    return e;
}

// The address's length.
inline int toSockaddr(const Endpoint& e, sockaddr_storage& s) {
    std::memset(&s, 0, sizeof s);
    if (e.family == 4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(e.port);
        std::memcpy(&a->sin_addr, e.addr.data(), 4);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(e.port);
    std::memcpy(&a->sin6_addr, e.addr.data(), 16);
    return sizeof *a;
}

}  // namespace ovrin::wg
