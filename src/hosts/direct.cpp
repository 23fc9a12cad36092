/*
 * Sends an HTTPS request to a host over a connection of its own, and can first find the host's
 * address with a DNS-over-HTTPS query. Direct builds the Sender; for each call it makes a dialer,
 * settles the address from the hint, connects, and exchanges one request. lookup uses that same
 * dialer, so the socket hook applies to resolver connections too. Failures up to the connection
 * are marked Unreached and later ones are not, which lets a caller tell the two apart.
 */
#include <chrono>
#include <cstring>

#include "hosts/dns.hpp"
#include "hosts/send.hpp"
#include "net/http.hpp"

namespace ovrin::hosts {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

const Error kAnswerTooLarge = Error::sentinel("answer over 4 MiB");

namespace {

constexpr auto kConnectTimeout = 5s;
constexpr auto kHandshakeTimeout = 5s;
constexpr auto kExtraBeforeConnection = 10s;
constexpr auto kLookupTimeout = 5s;
constexpr uint16_t kHttpsPort = 443;

// Used to stop reading early, not to report a failure: lookup recognises it and goes on with the
// bytes it has.
const Error kLookupFull = Error::sentinel("lookup answer limit reached");

struct Authority {
    std::string host;  // without brackets
    uint16_t port = kHttpsPort;
};

// Accepts a plain name, a bare IPv6 literal or host:port. "name" gives port 443 and "name:8443"
// gives 8443.
Result<Authority> splitAuthority(const std::string& s) {
    if (s.empty()) return base::fail("empty host");
    // A bare IPv6 literal or a plain name has no port.
    if (base::Addr::parse(s) || s.find(':') == std::string::npos) return Authority{s};
    auto hp = base::splitHostPort(s);
    if (!hp || hp->first.empty()) return base::fail("bad host " + s);
    int port = 0;
    for (char c : hp->second) {
        // Testing port before multiplying keeps the int from overflowing however many digits
        // follow: it can reach at most 65535 * 10 + 9.
        if (c < '0' || c > '9' || port > 65535) return base::fail("bad port in " + s);
        port = port * 10 + (c - '0');
    }
    // An empty port leaves 0 and is refused here, as is 65536.
    if (port < 1 || port > 65535) return base::fail("bad port in " + s);
    return Authority{hp->first, static_cast<uint16_t>(port)};
}

// Builds the Host text: a host containing colons gets its brackets back, and port 443 is left out.
std::string authorityText(const Authority& a) {
    std::string h = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    return a.port == kHttpsPort ? h : h + ":" + std::to_string(a.port);
}

}  // namespace

// Asks the resolver for A records only, so the result is always an IPv4 address, the first one in
// the answer.
Result<base::Addr> lookup(const base::Context& ctx, const net::Dialer& dialer,
                          const std::string& resolver, const std::string& name) {
    // The final dot makes the name absolute and counts towards the length limit.
    std::string abs = name + ".";
    if (abs.size() > dns::kMaxName) return base::fail("lookup " + name + ": name too long");
    dns::Message q;
    q.Flags = dns::kFlagRD;
    q.Questions.push_back({abs, dns::kTypeA, dns::kClassIN});
    auto wire = dns::pack(q);
    if (!wire) return base::failWrap("lookup " + name, wire.error());

    auto where = splitAuthority(resolver);
    if (!where) return base::failWrap("lookup " + name, where.error());
    auto [lctx, cancel] = base::Context::withTimeout(ctx, kLookupTimeout);
    // Cancels the timeout context on every return path.
    struct Guard {
        base::CancelFn& f;
        ~Guard() { f(); }
    } guard{cancel};

    std::string what = "lookup " + name + " via " + resolver;
    net::HttpsDialer https{dialer, kHandshakeTimeout};
    // A resolver given as an IP literal also serves as the address to dial; for a name the parse
    // yields none.
    auto conn = https.connect(lctx, where->host, where->port, base::Addr::parse(where->host));
    if (!conn) return base::failWrap(what, net::contextError(lctx, conn.error()));

    net::HttpRequest req{"POST",
                         authorityText(*where),
                         "/dns-query",
                         {{"Content-Type", "application/dns-message"}},
                         std::move(*wire)};
    std::string body;
    // Only the first 64 KiB are read; the rest is left unread, not refused.
    auto onHead = [&body](const net::HttpHead&) -> Result<net::BodySink> {
        return net::BodySink([&body](std::span<const uint8_t> piece) -> base::Status {
            // With 65000 bytes held and 1000 arriving, 536 are taken. Reading stops at the limit,
            // so the subtraction cannot wrap.
            size_t take = std::min(piece.size(), kLookupAnswerLimit - body.size());
            body.append(reinterpret_cast<const char*>(piece.data()), take);
            if (body.size() == kLookupAnswerLimit) return base::fail(kLookupFull);
            return {};
        });
    };
    auto head = net::roundTrip(lctx, **conn, net::versionFor(**conn), req, onHead);
    // A cut answer still goes to unpack, which decides whether the kept part is usable.
    if (!head && !head.error().is(kLookupFull)) return base::failWrap(what, head.error());

    auto m = dns::unpack(body);
    if (!m) return base::failWrap(what, m.error());
    // Other records, such as a CNAME ahead of the address, are passed over.
    for (const auto& r : m->Answers) {
        if (r.Type == dns::kTypeA && r.Class == dns::kClassIN) {
            std::array<uint8_t, 4> b;
            std::memcpy(b.data(), r.Data.data(), 4);
            return base::Addr::v4(b);
        }
    }
    return base::fail("no address for " + name);
}

// The hint picks the address: empty leaves it to the dialer's resolver, "=" and an address dials
// that address, and anything else names a resolver for lookup.
Sender Direct(net::SocketControl hook, net::Resolver resolver) {
    return [hook = std::move(hook), resolver = std::move(resolver)](
               const base::Context& ctx, const std::string& host, const Request& req,
               const std::string& hint) -> Result<Response> {
        std::string what = req.Method + " https://" + host + req.Path;
        net::Dialer dialer;
        dialer.ConnectTimeout = kConnectTimeout;
        dialer.Control = hook;
        dialer.Resolve = resolver ? resolver : net::systemResolver();

        auto where = splitAuthority(host);
        if (!where) return base::fail(Unreached(Error::wrap(what, where.error())));
        std::optional<base::Addr> address;
        uint16_t port = where->port;
        if (!hint.empty()) {
            if (hint[0] == '=') {
                address = base::Addr::parse(std::string_view(hint).substr(1));
                if (!address)
                    return base::fail(Unreached(Error(what + ": bad address hint " + hint)));
            } else {
                auto a = lookup(ctx, dialer, hint, where->host);
                if (!a) return base::fail(Unreached(Error::wrap(what, a.error())));
                address = *a;
            }
            // A hinted address is dialled on 443 even if the host names another port; the Host
            // header keeps the named port.
            port = kHttpsPort;
        }

        // Limits connecting and exchange together: a 20 s request gets 30 s. A lookup has already
        // run by now under its own 5 s limit.
        auto [octx, cancel] = base::Context::withTimeout(ctx, req.Timeout + kExtraBeforeConnection);
        struct Guard {
            base::CancelFn& f;
            ~Guard() { f(); }
        } guard{cancel};

        net::HttpsDialer https{dialer, kHandshakeTimeout};
        auto conn = https.connect(octx, where->host, port, address);
        if (!conn)
            return base::fail(Unreached(Error::wrap(what, net::contextError(octx, conn.error()))));

        // The host is reached: from here on errors are given as they are, and
        // Timeout counts from now.
        Response resp;
        // An IPv4-mapped address is reported as plain IPv4, without a zone.
        if (auto ra = (*conn)->remoteAddr())
            resp.Addr = ra->addr().unmap().withoutZone().toString();
        // Nested in octx, so a slow connection can shorten it: with a 10 s Timeout and 15 s spent
        // connecting, 5 s remain.
        auto [tctx, tcancel] = base::Context::withTimeout(octx, req.Timeout);
        struct Guard2 {
            base::CancelFn& f;
            ~Guard2() { f(); }
        } guard2{tcancel};

        net::HttpRequest hreq{req.Method, authorityText(*where), req.Path, {}, req.Body};
        for (const auto& [k, v] : req.Header)
            hreq.Header.emplace_back(net::canonicalHeaderKey(k), v);
        bool streamed = false;
        auto onHead = [&](const net::HttpHead& h) -> Result<net::BodySink> {
            // Only a 200 answer reaches the caller's sink. Other statuses are collected in Body,
            // so an error text never mixes with the streamed data.
            if (req.Sink && h.Status == 200) {
                streamed = true;
                return net::BodySink(req.Sink);
            }
            return net::collectInto(resp.Body, kAnswerLimit, kAnswerTooLarge);
        };
        auto head = net::roundTrip(tctx, **conn, net::versionFor(**conn), hreq, onHead);
        if (!head) {
            // Returned without the request prefix, as the plain sentinel.
            if (head.error().is(kAnswerTooLarge)) return base::fail(kAnswerTooLarge);
            return base::failWrap(what, head.error());
        }
        resp.Status = head->Status;
        resp.Header = std::move(head->Header);
        if (streamed) resp.Body.clear();
        return resp;
    };
}

}  // namespace ovrin::hosts
