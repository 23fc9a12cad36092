/*
 * Runs one request against several hosts until one answers, and tells errors where no host was
 * reached from those after contact. Do relies on the sender to mark the first kind with Unreached,
 * because that mark decides whether a non-GET request may move on.
 */
#include "hosts/send.hpp"

#include "base/json.hpp"

namespace ovrin::hosts {

using base::Error;
using base::Result;

// ---- sending -------------------------------------------------------------------

const Error kNoHosts = Error::sentinel("no hosts");

// An Unreached mark is a wrapper with no text of its own, so its message is
// exactly the cause's; nothing else in the system wraps with an empty text.
Error Unreached(const Error& err) {
    // Keeps a single mark, so marking twice adds no further layer.
    if (IsUnreached(err)) return err;
    return Error::wrap("", err);
}

bool IsUnreached(const Error& e) {
    for (const Error* p = &e; p; p = p->cause())
        if (p->text().empty() && p->cause()) return true;
    return false;
}

Result<Answer> Do(const base::Context& ctx, const std::vector<std::string>& hosts,
                  const std::optional<Pinned>& pinned, bool useResolvers, const Sender& send,
                  const Request& req) {
    auto d = deployment();
    std::span<const std::string> resolvers;
    // When false the span stays empty, leaving just the plain pass.
    if (useResolvers) resolvers = d->Resolvers;
    return Do(ctx, hosts, pinned, resolvers, send, req);
}

Result<Answer> Do(const base::Context& ctx, const std::vector<std::string>& hosts,
                  const std::optional<Pinned>& pinned, std::span<const std::string> resolvers,
                  const Sender& send, const Request& req) {
    std::optional<Error> last;
    // Pass 0 is the plain pass; pass i > 0 resolves through resolvers[i-1].
    for (size_t pass = 0; pass <= resolvers.size(); ++pass) {
        for (const auto& host : hosts) {
            std::string hint;
            if (pass > 0) {
                hint = resolvers[pass - 1];
            } else if (pinned) {
                auto it = pinned->find(host);
                // Skipped for this pass only; resolver passes ignore the pins.
                if (it == pinned->end()) continue;
                hint = "=" + it->second;
            }
            auto r = send(ctx, host, req, hint);
            if (r) return Answer{std::move(*r), host};
            // A reached host may already have acted on a POST, so sending it again could repeat
            // the effect.
            if (ctx.done() || (!IsUnreached(r.error()) && req.Method != "GET"))
                return base::fail(r.error());
            last = r.error();
        }
    }
    // Unset only if no send took place.
    if (last) return base::fail(*last);
    return base::fail(kNoHosts);
}

std::string errorCode(std::string_view body, std::string_view fallback) {
    auto v = base::json::parse(body);
    if (v && v->isObject()) {
        if (const auto* e = v->find("error"); e && e->isObject()) {
            if (const auto* c = e->find("code"); c && c->isString() && !c->str().empty())
                return c->str();
        }
    }
    return std::string(fallback);
}

}  // namespace ovrin::hosts
