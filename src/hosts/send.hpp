// Sending to the backend's API hosts: the contract of one request, the loop
// over hosts and the direct HTTPS sender with its DNS-over-HTTPS lookup. Every
// function here is safe to call from several threads; none keeps state of its own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "hosts/list.hpp"
#include "net/conn.hpp"
#include "net/header.hpp"

namespace ovrin::hosts {

// ---- sending -----------------------------------------------------------------

// Receives a streamed answer body; an error stops the transfer.
using Sink = std::function<base::Status(std::span<const uint8_t>)>;

// One backend request, independent of the host.
struct Request {
    std::string Method;
    std::string Path;  // starts with "/"
    std::string Body;
    std::map<std::string, std::string> Header;
    base::Duration Timeout{};  // counts from the moment the connection is ready
    hosts::Sink Sink;          // when set, a 200 answer's body goes here
};

struct Response {
    int Status = 0;
    net::Header Header;  // canonical names
    std::string Body;    // empty when streamed into a sink
    std::string Addr;    // peer IP that answered (IPv4-mapped shown as IPv4), or empty

    bool OK() const { return (Status >= 200 && Status <= 299) || Status == 304; }
};

// (context, host, request, hint). The hint is empty (resolve normally), "="
// followed by an IP address (connect there), or a DoH resolver's address
// (resolve the host through it). Failures to reach the host are Unreached.
using Sender = std::function<base::Result<Response>(const base::Context&, const std::string& host,
                                                    const Request&, const std::string& hint)>;

// Marks `err` as "the host was not reached at all". The result's text is the
// text of `err` and it unwraps to `err` (is() finds err's identity through it).
base::Error Unreached(const base::Error& err);
// True when `e` or anything it wraps was marked by Unreached().
bool IsUnreached(const base::Error& e);

extern const base::Error kNoHosts;  // "no hosts"

// The code of a backend error answer, {"error": {"code": ...}}; fallback when
// the body carries none (or an empty one).
std::string errorCode(std::string_view body, std::string_view fallback = {});

struct Answer {
    Response Resp;
    std::string Host;  // the host that answered
};

using Pinned = std::map<std::string, std::string>;  // host -> IP address text

// Tries `hosts` in turn: a plain pass, then (with useResolvers) one pass per
// DoH resolver of the deployment. Any answer is returned at once, whatever its
// status. A transport error after the host was reached stops a non-GET request.
base::Result<Answer> Do(const base::Context& ctx, const std::vector<std::string>& hosts,
                        const std::optional<Pinned>& pinned, bool useResolvers, const Sender& send,
                        const Request& req);
// The same with an explicit resolver list.
base::Result<Answer> Do(const base::Context& ctx, const std::vector<std::string>& hosts,
                        const std::optional<Pinned>& pinned, std::span<const std::string> resolvers,
                        const Sender& send, const Request& req);

// ---- the direct HTTPS sender ------------------------------------------------

inline constexpr size_t kAnswerLimit = 4 << 20;      // bytes of a collected answer body
inline constexpr size_t kLookupAnswerLimit = 65536;  // bytes of a DoH answer read
extern const base::Error kAnswerTooLarge;            // "answer over 4 MiB"

// A sender that reaches hosts straight over the network: 5 s to connect, 5 s
// for TLS (verified against the system's roots, host as server name, HTTP/2
// when offered), Timeout counted from the moment the connection is ready, at
// most Timeout + 10 s in all. Redirects are returned as they are. A host may
// carry a port ("name:8443"); hinted connections always go to port 443.
// `hook` runs on every socket before it connects; `resolver` replaces the
// process's resolver for the plain pass (both may be empty).
Sender Direct(net::SocketControl hook, net::Resolver resolver);

// Looks up the IPv4 address of `name` over DNS-over-HTTPS (RFC 8484, POST)
// at `resolver` ("1.2.3.4" or "1.2.3.4:port"), dialing with `dialer`.
base::Result<base::Addr> lookup(const base::Context& ctx, const net::Dialer& dialer,
                                const std::string& resolver, const std::string& name);

}  // namespace ovrin::hosts
