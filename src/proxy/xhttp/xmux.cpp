#include "proxy/xhttp/xmux.hpp"

#include "base/sync.hpp"
#include "proxy/reality/config.hpp"

namespace ovrin::proxy::xhttp {

net::Http2Options xmuxHttp2() {
    net::Http2Options o;
    o.IdleTimeout = std::chrono::seconds(300);
    o.PingAfter = std::chrono::seconds(45);
    return o;
}

XmuxClient::XmuxClient(ConnDial dial, net::Http2Options http, int64_t requests,
                       base::SteadyTime unreusableAt)
    : LeftRequests(requests), UnreusableAt(unreusableAt), dial_(std::move(dial)), http_(http) {}

base::Result<std::shared_ptr<net::Http2Session>> XmuxClient::session(const base::Context& ctx) {
    base::Lock l(mu_);
    if (session_ && session_->usable()) return session_;
    session_.reset();
    auto conn = dial_(ctx);
    if (!conn) return std::unexpected(conn.error());
    auto s = net::Http2Session::start(std::move(*conn), http_);
    if (!s) return std::unexpected(s.error());
    session_ = *s;
    return session_;
}

XmuxManager::XmuxManager(ConnDial dial, LogFn log, SteadyNow now, XmuxLimits limits,
                         net::Http2Options http)
    : dial_(std::move(dial)),
      log_(std::move(log)),
      now_(now ? std::move(now) : [] { return base::SteadyClock::now(); }),
      limits_(limits),
      http_(http) {}

// LeftUsage is compared with 0 exactly because -1 means unlimited, while LeftRequests may be
// counted below zero and still retires the client.
bool XmuxManager::retired(const XmuxClient& c) const {
    return c.Closed || c.LeftUsage == 0 || c.LeftRequests <= 0 || now_() >= c.UnreusableAt;
}

// Needs mu_ held by the caller. With the default limits a client gets 600 to 899 requests and 1800
// to 2999 seconds.
std::shared_ptr<XmuxClient> XmuxManager::create() {
    int64_t requests = reality::RandBetween(limits_.requestsLo, limits_.requestsHi);
    auto seconds = std::chrono::seconds(reality::RandBetween(limits_.secondsLo, limits_.secondsHi));
    auto c = std::make_shared<XmuxClient>(dial_, http_, requests, now_() + seconds);
    clients_.push_back(c);
    return c;
}

std::shared_ptr<XmuxClient> XmuxManager::getXmuxClient() {
    base::Lock l(mu_);
    auto now = now_();
    std::erase_if(clients_, [&](const std::shared_ptr<XmuxClient>& c) {
        if (!retired(*c)) return false;
        auto left = std::chrono::duration_cast<std::chrono::seconds>(c->UnreusableAt - now);
        log(LogLevel::Debug,
            "XMUX: removing xmuxClient, IsClosed() = " + std::string(c->Closed ? "true" : "false") +
                ", OpenUsage = " + std::to_string(c->OpenUsage) +
                ", leftUsage = " + std::to_string(c->LeftUsage) +
                ", LeftRequests = " + std::to_string(c->LeftRequests) + ", UnreusableAt in " +
                std::to_string(left.count()) + " s");
        return true;
    });
    if (clients_.empty()) return create();
    if (clients_.size() < limits_.maxConnections) {
        log(LogLevel::Debug,
            "XMUX: creating xmuxClient because maxConnections was not hit, xmuxClients = " +
                std::to_string(clients_.size()));
        return create();
    }
    // No limit on streams per connection: every client may take one more.
    auto& c = clients_[static_cast<size_t>(
        reality::RandBetween(0, static_cast<int64_t>(clients_.size())))];
    if (c->LeftUsage > 0) --c->LeftUsage;
    return c;
}

size_t XmuxManager::size() const {
    base::Lock l(mu_);
    return clients_.size();
}

}  // namespace ovrin::proxy::xhttp
