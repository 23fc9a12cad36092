// The small DNS client of the probes and the outside resolver, and the
// questions about the tunnel adapter and the physical interface; the socket
// calls are the platform's (platform/udp.hpp).
#include "platform/outside.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/encoding.hpp"
#include "hosts/dns.hpp"
#include "platform/core.hpp"
#include "platform/udp.hpp"
#include "routing/routing.hpp"
#include "tun/tun.hpp"

namespace ovrin::platform {

// outsideResolver returns this when the last server it looked at was skipped as one of the
// tunnel's.
const base::Error kTunnelDNS = base::Error::sentinel("ovrincore: a DNS server of the tunnel");

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kFlagQR = 0x8000;  // the message is a response
constexpr int kRcodeNXDomain = 3;

// Sends one query of one type and polls until a matching answer, an error or the deadline. An
// answer without usable records is a success with an empty list, so the caller has to check for
// that.
base::Result<std::vector<base::Addr>> askOnce(const base::Context& ctx,
                                              const base::AddrPort& server, const std::string& name,
                                              uint16_t type, const net::SocketControl& hook) {
    hosts::dns::Message q;
    q.Flags = hosts::dns::kFlagRD;
    uint16_t id;
    // The random ID ties an answer to this query; anything carrying another ID is skipped below.
    base::randomFill({reinterpret_cast<uint8_t*>(&id), sizeof id});
    q.ID = id;
    // Names go out fully qualified: "lab.test" becomes "lab.test.", while a name that already ends
    // in a dot is left alone.
    q.Questions.push_back({name.ends_with('.') ? name : name + ".", type, hosts::dns::kClassIN});
    auto wire = hosts::dns::pack(q);
    if (!wire) return std::unexpected(wire.error());
    auto sock = detail::QuerySocket::open(server, hook);
    if (!sock) return std::unexpected(sock.error());
    // Five seconds is the cap for one query; an earlier context deadline, say 300 ms, replaces it
    // and also decides which error a timeout gives.
    auto end = base::SteadyClock::now() + 5s;
    bool bounded = false;  // the context's deadline comes first
    if (auto dl = ctx.deadline(); dl && *dl < end) {
        end = *dl;
        bounded = true;
    }
    auto resend = base::SteadyClock::now() + 1s;
    bool resent = false;
    if (auto st = sock->send(*wire); !st) return std::unexpected(st.error());
    std::vector<char> buf(4096);
    for (;;) {
        auto now = base::SteadyClock::now();
        // Checked on every pass, so a cancelled context ends the lookup after at most one short
        // wait.
        if (ctx.done()) return std::unexpected(*ctx.err());
        if (now >= end) {
            // The context's own timer may not have fired yet.
            if (bounded) return std::unexpected(ctx.err().value_or(base::kDeadlineExceeded));
            return base::fail("dns " + server.toString() + ": no answer");
        }
        if (!resent && now >= resend) {
            // Datagrams get lost; the same query once more.
            (void)sock->send(*wire);
            resent = true;
        }
        // Sleep no further than the next event: the resend while it is still due, afterwards the
        // end.
        auto until = std::min(end, resent ? end : resend);
        int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
        // A remainder under 1 ms is cut to 0 and would make the loop spin, hence the lower bound
        // of 1. The upper bound of 100 keeps cancellation responsive.
        auto n = sock->receive(buf, std::clamp(ms, 1, 100));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) continue;
        auto m = hosts::dns::unpack(std::string_view(buf.data(), *n));
        // Strays (the resent query's second answer, a spoofed reply) are skipped.
        if (!m || m->ID != id || !(m->Flags & kFlagQR)) continue;
        // The low four bits of the flags are the response code: 0x8183 gives 3, no such host.
        int rcode = m->Flags & 0x000f;
        if (rcode == kRcodeNXDomain) return base::fail("lookup " + name + ": no such host");
        if (rcode != 0)
            return base::fail("lookup " + name + ": dns error " + std::to_string(rcode));
        std::vector<base::Addr> out;
        for (const auto& r : m->Answers) {
            // Records of other types, such as a CNAME ahead of the addresses, are passed over.
            if (r.Type != type || r.Class != hosts::dns::kClassIN) continue;
            // The length check keeps the copy of a fixed 4 or 16 bytes inside the record's data.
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

// A failed interface listing also gives 0, so callers can't tell it from a missing adapter.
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
    // The tunnel's rows are removed before the choice, as its own default route could otherwise
    // win on cost. With no adapter `tun` is 0, and rows with any other index stay in.
    std::vector<routing::RouteRow> others;
    for (const auto& r : *routes)
        if (r.index != tun) others.push_back(r);
    // An interface whose row can't be read becomes nullopt, and pickDefault then passes over its
    // routes.
    auto d = routing::pickDefault(others, [](uint32_t i) -> std::optional<routing::IfRow> {
        auto r = routing::interfaceRow(i);
        if (!r) return std::nullopt;
        return *r;
    });
    return d.found ? static_cast<uint32_t>(d.luid) : 0;
}

base::Result<std::vector<base::Addr>> askDNS(const base::Context& ctx, const base::AddrPort& server,
                                             const std::string& name,
                                             const net::SocketControl& hook, bool v4only) {
    if (auto a = base::Addr::parse(name)) {
        if (v4only && !a->unmap().is4()) return base::fail("lookup " + name + ": no IPv4 address");
        return std::vector<base::Addr>{a->unmap()};
    }
    // Both questions at once: one after the other they cost two round trips.
    auto [ctx6, cancel6] = base::Context::withCancel(ctx);
    std::optional<base::Result<std::vector<base::Addr>>> v6;
    std::thread ask6;
    if (!v4only)
        ask6 = std::thread(
            [&, c = ctx6] { v6 = askOnce(c, server, name, hosts::dns::kTypeAAAA, hook); });
    auto v4 = askOnce(ctx, server, name, hosts::dns::kTypeA, hook);
    if (!v4) cancel6();
    if (ask6.joinable()) ask6.join();
    cancel6();
    if (!v4) return v4;
    if (v4only) {
        if (v4->empty()) return base::fail("lookup " + name + ": no address");
        return v4;
    }
    if (*v6) v4->insert(v4->end(), (*v6)->begin(), (*v6)->end());
    if (v4->empty()) return base::fail("lookup " + name + ": no address");
    return v4;
}

net::Resolver serverResolver(base::AddrPort server, net::SocketControl hook, bool v4only) {
    // The server and the hook are captured by value, so the resolver can outlive the arguments it
    // was made from.
    return [server, hook, v4only](const base::Context& ctx, const std::string& name) {
        return askDNS(ctx, server, name, hook, v4only);
    };
}

net::Resolver outsideResolver() {
    return [](const base::Context& ctx,
              const std::string& name) -> base::Result<std::vector<base::Addr>> {
        if (auto a = base::Addr::parse(name)) return std::vector<base::Addr>{*a};
        std::optional<base::Error> last;
        // Servers are tried in the system's order until one gives addresses. Any failure, "no such
        // host" included, moves on to the next, and the last error is the one returned. All of
        // them share the caller's context, so a silent server uses up time meant for those after
        // it.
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
