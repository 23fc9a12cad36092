// The engine runner's proxy-core half: the instance started from the core's
// document, its counters in the figures, and the TLS probe and HTTPS requests
// made through it. Shares the runner mutex with the WireGuard half.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "proxy/outbound.hpp"

namespace ovrin::engines {

extern const base::Error kTovoNotRunning;  // "ovrincore: tovo not running"
extern const base::Error kNeedsHttps;      // "ovrincore: TovoFetch needs an https URL"
extern const base::Error kTooManyRedirects;
extern const base::Error kRedirectNotHttps;
extern const base::Error kBodyTooLarge;  // "ovrincore: response body over 4 MiB"

// The outbound protocols the proxy core may use ("vless" in the product);
// set once before the first start.
void setTovoProtocols(proxy::Protocols protocols);

// Starts the proxy core from its document. Fails with kAlreadyRunning while
// an engine runs; a failed start leaves nothing running.
base::Status StartTovo(const std::string& document);
bool TovoRunning();

// A verified TLS handshake with host:port through the proxy core.
base::Status ProbeTovo(const std::string& host, int port, int64_t timeoutMs);
// An HTTPS request through the proxy core; the answer as
// {"status":…,"headers":{…},"body":"…"}.
base::Result<std::string> TovoFetch(const std::string& method, const std::string& url,
                                    const std::string& headersJson, const std::string& body,
                                    int64_t timeoutMs);

namespace detail {
// The one runner mutex of both halves.
extern base::Mutex runnerMu;
// Across the halves, under the runner mutex.
bool wireGuardRunningLocked() OVRIN_REQUIRES(runnerMu);
bool tovoRunningLocked() OVRIN_REQUIRES(runnerMu);
void tovoStopLocked() OVRIN_REQUIRES(runnerMu);
void tovoFiguresLocked(int64_t& up, int64_t& down) OVRIN_REQUIRES(runnerMu);
}  // namespace detail

}  // namespace ovrin::engines
