#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/encoding.hpp"
#include "firewall/firewall.hpp"
#include "hosts/dns.hpp"
#include "platform/core.hpp"
#include "platform/outside.hpp"
#include "routing/routing.hpp"
#include "tun/tun.hpp"

namespace ovrin::platform {

const base::Error kTunnelDNS = base::Error::sentinel("ovrincore: a DNS server of the tunnel");

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kFlagQR = 0x8000;  // the message is a response
constexpr int kRcodeNXDomain = 3;

socklen_t fill(const base::AddrPort& ap, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (ap.addr().is4()) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(ap.port());
        std::memcpy(&a->sin_addr, ap.addr().as4().data(), 4);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(ap.port());
    std::memcpy(&a->sin6_addr, ap.addr().as16().data(), 16);
    return sizeof *a;
}

base::Result<std::vector<base::Addr>> askOnce(const base::Context& ctx,
                                              const base::AddrPort& server, const std::string& name,
                                              uint16_t type, const net::SocketControl& hook) {
    hosts::dns::Message q;
    q.Flags = hosts::dns::kFlagRD;
    uint16_t id;
    base::randomFill({reinterpret_cast<uint8_t*>(&id), sizeof id});
    q.ID = id;
    q.Questions.push_back({name.ends_with('.') ? name : name + ".", type, hosts::dns::kClassIN});
    auto wire = hosts::dns::pack(q);
    if (!wire) return std::unexpected(wire.error());
    int fd = socket(server.addr().is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::failOs("dns socket", errno);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (hook)
        if (auto st = hook(fd, server); !st) return std::unexpected(st.error());
    sockaddr_storage ss;
    socklen_t len = fill(server, ss);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return base::failOs("dns " + server.toString(), errno);
    auto end = base::SteadyClock::now() + 5s;
    bool bounded = false;  // the context's deadline comes first
    if (auto dl = ctx.deadline(); dl && *dl < end) {
        end = *dl;
        bounded = true;
    }
    auto resend = base::SteadyClock::now() + 1s;
    bool resent = false;
    if (send(fd, wire->data(), wire->size(), 0) < 0)
        return base::failOs("dns " + server.toString(), errno);
    std::vector<char> buf(4096);
    for (;;) {
        auto now = base::SteadyClock::now();
        if (ctx.done()) return std::unexpected(*ctx.err());
        if (now >= end) {
            // The context's own timer may not have fired yet.
            if (bounded) return std::unexpected(ctx.err().value_or(base::kDeadlineExceeded));
            return base::fail("dns " + server.toString() + ": no answer");
        }
        if (!resent && now >= resend) {
            // Datagrams get lost; the same query once more.
            (void)send(fd, wire->data(), wire->size(), 0);
            resent = true;
        }
        auto until = std::min(end, resent ? end : resend);
        int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, std::clamp(ms, 1, 100)) <= 0) continue;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::failOs("dns " + server.toString(), errno);
        }
        auto m = hosts::dns::unpack(std::string_view(buf.data(), static_cast<size_t>(n)));
        // Strays (the resent query's second answer, a spoofed reply) are skipped.
        if (!m || m->ID != id || !(m->Flags & kFlagQR)) continue;
        int rcode = m->Flags & 0x000f;
        if (rcode == kRcodeNXDomain) return base::fail("lookup " + name + ": no such host");
        if (rcode != 0)
            return base::fail("lookup " + name + ": dns error " + std::to_string(rcode));
        std::vector<base::Addr> out;
        for (const auto& r : m->Answers) {
            if (r.Type != type || r.Class != hosts::dns::kClassIN) continue;
            if (r.Type == hosts::dns::kTypeA && r.Data.size() == 4) {
                std::array<uint8_t, 4> b;
                std::memcpy(b.data(), r.Data.data(), 4);
                out.push_back(base::Addr::v4(b));
            } else if (r.Type == hosts::dns::kTypeAAAA && r.Data.size() == 16) {
                std::array<uint8_t, 16> b;
                std::memcpy(b.data(), r.Data.data(), 16);
                out.push_back(base::Addr::v6(b).unmap());
            }
        }
        return out;
    }
}

}  // namespace

uint32_t adapterIndex() {
    auto all = routing::interfaces();
    if (!all) return 0;
    for (const auto& r : *all)
        if (r.alias == kAdapterName) return r.index;
    return 0;
}

uint32_t PhysicalInterface() {
    uint32_t tun = adapterIndex();
    auto routes = routing::routeTable(4);
    if (!routes) return 0;
    std::vector<routing::RouteRow> others;
    for (const auto& r : *routes)
        if (r.index != tun) others.push_back(r);
    auto d = routing::pickDefault(others, [](uint32_t i) -> std::optional<routing::IfRow> {
        auto r = routing::interfaceRow(i);
        if (!r) return std::nullopt;
        return *r;
    });
    return d.found ? static_cast<uint32_t>(d.luid) : 0;
}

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

base::Result<std::vector<base::Addr>> askDNS(const base::Context& ctx, const base::AddrPort& server,
                                             const std::string& name,
                                             const net::SocketControl& hook, bool v4only) {
    if (auto a = base::Addr::parse(name)) {
        if (v4only && !a->unmap().is4()) return base::fail("lookup " + name + ": no IPv4 address");
        return std::vector<base::Addr>{a->unmap()};
    }
    auto v4 = askOnce(ctx, server, name, hosts::dns::kTypeA, hook);
    if (!v4) return v4;
    if (v4only) {
        if (v4->empty()) return base::fail("lookup " + name + ": no address");
        return v4;
    }
    auto v6 = askOnce(ctx, server, name, hosts::dns::kTypeAAAA, hook);
    if (v6) v4->insert(v4->end(), v6->begin(), v6->end());
    if (v4->empty()) return base::fail("lookup " + name + ": no address");
    return v4;
}

net::Resolver serverResolver(base::AddrPort server, net::SocketControl hook, bool v4only) {
    return [server, hook, v4only](const base::Context& ctx, const std::string& name) {
        return askDNS(ctx, server, name, hook, v4only);
    };
}

net::Resolver outsideResolver() {
    return [](const base::Context& ctx,
              const std::string& name) -> base::Result<std::vector<base::Addr>> {
        if (auto a = base::Addr::parse(name)) return std::vector<base::Addr>{*a};
        std::optional<base::Error> last;
        for (const auto& s : tun::systemDNSServers()) {
            base::AddrPort server(s, 53);
            if (tun::IsSkippedDNSServer(server.toString())) {
                last = kTunnelDNS;
                continue;
            }
            auto r = askDNS(ctx, server, name, OutsideTunnel, false);
            if (r) return r;
            last = r.error();
        }
        if (last) return std::unexpected(*last);
        return base::fail("lookup " + name + ": no DNS servers");
    };
}

}  // namespace ovrin::platform
