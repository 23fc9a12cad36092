// Pooling of the HTTP connections of one XHTTP outbound (XMUX): at most three
// connections, each retired after a drawn number of requests or seconds;
// streams beyond the third share a connection chosen at random.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.hpp"
#include "base/sync.hpp"
#include "net/http.hpp"
#include "proxy/outbound.hpp"

namespace ovrin::proxy::xhttp {

// Opens a connection to the server ready for HTTP/2: TCP with REALITY.
using ConnDial = std::function<base::Result<net::ConnPtr>(const base::Context&)>;
using SteadyNow = std::function<base::SteadyTime()>;

struct XmuxLimits {
    size_t maxConnections = 3;
    // Requests a connection serves, and its seconds of reuse, drawn per
    // connection from [lo, hi).
    int64_t requestsLo = 600, requestsHi = 900;
    int64_t secondsLo = 1800, secondsHi = 3000;
};

// The HTTP/2 connection settings of the pool.
net::Http2Options xmuxHttp2();

// One pooled HTTP connection. Counts are atomic: streams take requests
// outside the manager's lock.
class XmuxClient {
  public:
    XmuxClient(ConnDial dial, net::Http2Options http, int64_t requests,
               base::SteadyTime unreusableAt);

    // The HTTP/2 session, dialled on first use and again once one ended.
    base::Result<std::shared_ptr<net::Http2Session>> session(const base::Context& ctx);

    std::atomic<int64_t> OpenUsage{0};   // streams running on it
    std::atomic<int64_t> LeftUsage{-1};  // reuses left; -1 is unlimited
    std::atomic<int64_t> LeftRequests;
    const base::SteadyTime UnreusableAt;
    std::atomic<bool> Closed{false};

  private:
    ConnDial dial_;
    net::Http2Options http_;
    base::Mutex mu_;
    std::shared_ptr<net::Http2Session> session_ OVRIN_GUARDED_BY(mu_);
};

// The pool of one outbound, shared by all its streams.
class XmuxManager {
  public:
    XmuxManager(ConnDial dial, LogFn log, SteadyNow now = {}, XmuxLimits limits = {},
                net::Http2Options http = xmuxHttp2());

    std::shared_ptr<XmuxClient> getXmuxClient();
    // A client is past use: closed, out of reuses or requests, or too old.
    bool retired(const XmuxClient& c) const;
    base::SteadyTime now() const { return now_(); }
    size_t size() const;

  private:
    std::shared_ptr<XmuxClient> create() OVRIN_REQUIRES(mu_);
    void log(LogLevel level, const std::string& text) const {
        if (log_) log_(level, text);
    }

    ConnDial dial_;
    LogFn log_;
    SteadyNow now_;
    XmuxLimits limits_;
    net::Http2Options http_;
    mutable base::Mutex mu_;
    std::vector<std::shared_ptr<XmuxClient>> clients_ OVRIN_GUARDED_BY(mu_);
};

}  // namespace ovrin::proxy::xhttp
