/*
 * Turns a host name and port into a connected stream by trying the resolved addresses one after
 * another under one shared time budget. An address literal skips resolution and goes straight to
 * the single-address dial. Two helpers tie a connection to a context, so that the context's end
 * interrupts blocked calls and its error replaces the one they caused.
 */
#include "net/conn.hpp"

#include <algorithm>

namespace ovrin::net {

using base::Error;
using base::Result;

base::Context::Registration interruptOnDone(const base::Context& ctx, Conn& conn) {
    // The callback holds a plain reference, so conn must outlive the returned registration.
    return ctx.onDone([&conn] { conn.interrupt(); });
}

Error contextError(const base::Context& ctx, const Error& e) {
    if (auto ce = ctx.err()) return *ce;
    return e;
}

Result<ConnPtr> Dialer::dial(const base::Context& ctx, const std::string& host,
                             uint16_t port) const {
    std::string portText = std::to_string(port);
    if (auto a = base::Addr::parse(host)) return dial(ctx, base::AddrPort(*a, port));

    base::Context dctx = ctx;
    base::CancelFn cancel = [] {};
    if (ConnectTimeout > base::Duration::zero())
        std::tie(dctx, cancel) = base::Context::withTimeout(ctx, ConnectTimeout);
    struct Cancel {
        base::CancelFn& f;
        ~Cancel() { f(); }
    } guard{cancel};

    auto resolve = Resolve ? Resolve : systemResolver();
    auto addrs = resolve(dctx, host);
    if (!addrs) {
        return base::failWrap("dial tcp " + base::joinHostPort(host, portText),
                              contextError(dctx, addrs.error()));
    }
    if (addrs->empty())
        return base::fail("dial tcp " + base::joinHostPort(host, portText) + ": no addresses");

    // Each address gets an equal share of the time left, as a serial dialer does,
    // so one black-holed address cannot eat the whole budget.
    std::optional<Error> first;
    for (size_t i = 0; i < addrs->size(); ++i) {
        if (dctx.done()) break;
        Dialer one = *this;
        // The attempt is bounded by actx; the copy's own timeout is cleared so that it adds no
        // second limit.
        one.ConnectTimeout = base::Duration::zero();
        base::Context actx = dctx;
        base::CancelFn acancel = [] {};
        if (auto dl = dctx.deadline()) {
            auto left = *dl - base::SteadyClock::now();
            auto share = left / static_cast<long>(addrs->size() - i);
            // With 10 s left and four addresses the share is 2.5 s. With 4 s left it would be 1 s
            // and is raised to 2 s, though not beyond what is left.
            share = std::max<base::Duration>(
                share, std::min<base::Duration>(left, std::chrono::seconds(2)));
            std::tie(actx, acancel) = base::Context::withTimeout(dctx, share);
        }
        auto c = one.dial(actx, base::AddrPort((*addrs)[i], port));
        acancel();
        if (c) return c;
        if (!first) first = c.error();
    }
    // Empty only when the context ended before the first attempt.
    if (!first) return base::fail(contextError(dctx, base::kCanceled));
    return base::fail(*first);
}

}  // namespace ovrin::net

namespace ovrin::net {
const base::Error kIOTimeout = base::Error::sentinel("i/o timeout");
}  // namespace ovrin::net
