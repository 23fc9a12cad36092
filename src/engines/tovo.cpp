#include "engines/tovo.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "engines/core.hpp"
#include "net/http.hpp"
#include "net/tls.hpp"
#include "platform/outside.hpp"
#include "proxy/instance.hpp"
#include "tun/config.hpp"

namespace ovrin::engines {

const base::Error kTovoNotRunning = base::Error::sentinel("ovrincore: tovo not running");
const base::Error kNeedsHttps = base::Error::sentinel("ovrincore: TovoFetch needs an https URL");
const base::Error kTooManyRedirects = base::Error::sentinel("ovrincore: too many redirects");
const base::Error kRedirectNotHttps = base::Error::sentinel("ovrincore: redirect to non-https URL");
const base::Error kBodyTooLarge = base::Error::sentinel("ovrincore: response body over 4 MiB");

namespace {

constexpr size_t kBodyLimit = 4 * 1024 * 1024;

// ctx is the parent of the context of each probe and fetch, so calling cancel also ends those
// still in flight.
struct Running {
    std::shared_ptr<proxy::Instance> instance;
    base::Context ctx;
    base::CancelFn cancel;
};

proxy::Protocols gProtocols OVRIN_GUARDED_BY(detail::runnerMu);
std::optional<Running> gTovo OVRIN_GUARDED_BY(detail::runnerMu);

// The instance and a context with the time-out, derived from the instance's.
base::Result<std::pair<std::shared_ptr<proxy::Instance>, std::pair<base::Context, base::CancelFn>>>
runningTovo(int64_t timeoutMs) {
    base::Lock lk(detail::runnerMu);
    if (!gTovo) return std::unexpected(kTovoNotRunning);
    return std::pair{gTovo->instance,
                     base::Context::withTimeout(gTovo->ctx, std::chrono::milliseconds(timeoutMs))};
}

// The core's log goes where the TUN code's goes.
void coreLog(proxy::LogLevel level, const std::string& text) {
    using S = tun::Severity;
    S s = level == proxy::LogLevel::Error     ? S::Error
          : level == proxy::LogLevel::Warning ? S::Warning
          : level == proxy::LogLevel::Info    ? S::Info
                                              : S::Debug;
    tun::log(s, text);
}

// authority stays as written, with port and brackets, for the request itself; host and port are
// the parsed form used for dialling and for the TLS server name.
struct Url {
    std::string host;  // without brackets
    uint16_t port = 443;
    std::string authority, path;
};

// "https://host[:port]/path?query"; the fragment is dropped.
std::optional<Url> parseHttps(std::string_view u) {
    constexpr std::string_view scheme = "https://";
    if (u.size() < scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(u[i])) != scheme[i]) return std::nullopt;
    }
    u.remove_prefix(scheme.size());
    if (auto hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);
    size_t end = u.find_first_of("/?");
    Url r;
    r.authority = std::string(u.substr(0, end));
    r.path = end == std::string_view::npos ? "/" : std::string(u.substr(end));
    if (r.path[0] == '?') r.path = "/" + r.path;
    if (r.authority.empty() || r.authority.find('@') != std::string::npos) return std::nullopt;
    std::string hostPart = r.authority;
    if (auto hp = base::splitHostPort(r.authority)) {
        uint16_t port = 0;
        auto [p, ec] =
            std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
        // The whole text must be a number from 1 to 65535: "443x" stops early, "70000" overflows
        // uint16_t and "0" is refused.
        if (ec != std::errc() || p != hp->second.data() + hp->second.size() || port == 0)
            return std::nullopt;
        r.port = port;
        hostPart = hp->first;
    } else if (r.authority.front() == '[' && r.authority.back() == ']') {
        hostPart = r.authority.substr(1, r.authority.size() - 2);
    } else if (r.authority.find(':') != std::string::npos) {
        // A colon here belongs to neither a host and port pair nor a bracketed address, so the URL
        // is refused.
        return std::nullopt;
    }
    if (hostPart.empty()) return std::nullopt;
    r.host = hostPart;
    return r;
}

}  // namespace

void setTovoProtocols(proxy::Protocols protocols) {
    base::Lock lk(detail::runnerMu);
    gProtocols = std::move(protocols);
}

base::Status StartTovo(const std::string& document) {
    base::Lock lk(detail::runnerMu);
    if (gTovo || detail::wireGuardRunningLocked()) return std::unexpected(kAlreadyRunning);
    // IPv6 is refused inside the stealth tunnel.
    auto inst = proxy::newInstance(document, {.protocols = gProtocols,
                                              .resolver = platform::outsideResolver(),
                                              .log = coreLog,
                                              .refuseIPv6 = true});
    if (!inst) return std::unexpected(inst.error());
    if (auto st = (*inst)->start(); !st) {
        (void)(*inst)->close();
        return st;
    }
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    gTovo = Running{std::shared_ptr<proxy::Instance>(std::move(*inst)), ctx, cancel};
    return {};
}

bool TovoRunning() {
    base::Lock lk(detail::runnerMu);
    return gTovo.has_value();
}

// Takes no lock: the WireGuard start calls this while holding the runner mutex, and locking a
// std::mutex twice in one thread is undefined and can deadlock.
bool detail::tovoRunningLocked() {
    return gTovo.has_value();
}

void detail::tovoStopLocked() {
    if (!gTovo) return;
    // Cancelled before the close so that probes and fetches in flight give up; their own
    // shared_ptr keeps the object valid until they return.
    gTovo->cancel();
    (void)gTovo->instance->close();
    gTovo.reset();
}

// Adds to up and down instead of setting them, so the caller must give them starting values.
void detail::tovoFiguresLocked(int64_t& up, int64_t& down) {
    if (!gTovo) return;
    gTovo->instance->visitCounters([&](const std::string& name, uint64_t v) {
        // Only outbound counters are summed: outbound>>>a>>>uplink at 100 and
        // outbound>>>b>>>uplink at 50 add 150 to up, while inbound ones are passed over.
        if (!name.starts_with("outbound>>>")) return;
        if (name.ends_with(">>>uplink")) up += static_cast<int64_t>(v);
        if (name.ends_with(">>>downlink")) down += static_cast<int64_t>(v);
    });
}

base::Status ProbeTovo(const std::string& host, int port, int64_t timeoutMs) {
    // Checked before the cast to uint16_t below, which would turn 65979 into 443.
    if (port < 1 || port > 65535) return base::fail("ovrincore: bad port " + std::to_string(port));
    auto run = runningTovo(timeoutMs);
    if (!run) return std::unexpected(run.error());
    auto& [inst, c] = *run;
    auto& [ctx, cancel] = c;
    auto conn = inst->dial(ctx, host, static_cast<uint16_t>(port));
    if (!conn) {
        cancel();
        return std::unexpected(conn.error());
    }
    auto tls = net::tlsClient(ctx, std::move(*conn), {.ServerName = host});
    // Called before the result is looked at, so the context is released after success and failure
    // alike.
    cancel();
    if (!tls) return std::unexpected(tls.error());
    (*tls)->close();
    return {};
}

// Follows redirects in a loop with a new connection for each hop. One context serves the whole
// chain, so timeoutMs limits all hops together. A status such as 404 is returned as an answer, not
// as an error.
base::Result<std::string> TovoFetch(const std::string& method, const std::string& url,
                                    const std::string& headersJson, const std::string& body,
                                    int64_t timeoutMs) {
    auto target = parseHttps(url);
    if (!target) return std::unexpected(kNeedsHttps);
    std::map<std::string, std::string> headers;
    if (!headersJson.empty()) {
        auto v = base::json::parse(headersJson);
        bool ok = v && v->isObject();
        if (ok) {
            for (const auto& [k, m] : v->members()) {
                // One value that isn't a string fails the whole call; numbers are not turned into
                // text.
                if (!m.isString()) {
                    ok = false;
                    break;
                }
                headers[k] = m.str();
            }
        }
        if (!ok)
            return base::failWrap("ovrincore: bad headersJSON",
                                  v ? base::Error("not an object of texts") : v.error());
    }
    auto run = runningTovo(timeoutMs);
    if (!run) return std::unexpected(run.error());
    auto& [inst, c] = *run;
    auto& [ctx, cancel] = c;
    // Cancels the context on every return below, which ProbeTovo does by hand.
    struct Cancel {
        base::CancelFn f;
        ~Cancel() { f(); }
    } done{cancel};

    net::HttpRequest req{.Method = method, .Body = body};
    for (const auto& [k, v] : headers) req.Header.emplace_back(k, v);
    for (int hop = 0;; ++hop) {
        // Hops 0 to 9 send a request, so ten go out at most, and a redirect from the tenth ends
        // here.
        if (hop == 10) return std::unexpected(kTooManyRedirects);
        req.Authority = target->authority;
        req.Path = target->path;
        auto conn = inst->dial(ctx, target->host, target->port);
        if (!conn) return std::unexpected(conn.error());
        // Offers only http/1.1, the version roundTrip is told to speak below.
        auto tls = net::tlsClient(ctx, std::move(*conn),
                                  {.ServerName = target->host, .ALPN = {"http/1.1"}});
        if (!tls) return std::unexpected(tls.error());
        // A new buffer for each hop keeps a redirect's own body out of the final answer.
        std::string got;
        auto head = net::roundTrip(ctx, **tls, net::HttpVersion::Http11, req,
                                   [&](const net::HttpHead&) -> base::Result<net::BodySink> {
                                       return net::collectInto(got, kBodyLimit, kBodyTooLarge);
                                   });
        (*tls)->close();
        if (!head) return std::unexpected(head.error());
        int s = head->Status;
        std::string location = net::headerValue(head->Header, "Location");
        if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !location.empty()) {
            // "/next" stays on the same host and port. "//other/x" names another host and goes to
            // parseHttps, which refuses it for want of a scheme.
            if (location.starts_with("/") && !location.starts_with("//")) {
                target->path = location;
            } else {
                auto next = parseHttps(location);
                if (!next) return std::unexpected(kRedirectNotHttps);
                target = next;
            }
            // 307 and 308 repeat the method and body. After 301, 302 or 303 a POST becomes a GET
            // without a body, while HEAD stays HEAD.
            if (s != 307 && s != 308) {
                if (req.Method != "HEAD") req.Method = "GET";
                req.Body.clear();
            }
            continue;
        }
        base::json::Writer w;
        w.beginObject().member("status", static_cast<int64_t>(s)).key("headers").beginObject();
        for (const auto& [name, values] : head->Header) {
            std::string joined;
            // Repeated header values share one member: "a" and "b" become "a, b".
            for (const auto& v : values) joined += (joined.empty() ? "" : ", ") + v;
            w.member(name, joined);
        }
        w.endObject().member("body", got).endObject();
        return w.take();
    }
}

}  // namespace ovrin::engines
