// The XHTTP transport's settings, built from the "xhttpSettings" object of the
// stream settings: the path (with its query) and the mode. Everything else
// takes the transport's defaults.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ovrin::proxy::xhttp {

struct Config {
    // Begins and ends with "/": the session id and sequence number follow it.
    std::string Path = "/";
    // The text after "?", kept on every request; empty for none.
    std::string Query;
    // "auto", "packet-up", "stream-up" or "stream-one".
    std::string Mode = "auto";
};

// The settings, or the first error in the object; nullptr gives the defaults.
base::Result<Config> buildConfig(const base::json::Value* settings);

// The mode a dial over REALITY uses: "auto" (or empty) is "stream-one".
std::string dialMode(const Config& c);

// The request path: the configured path, then the session id and the
// sequence number each after a "/", then the query.
std::string requestPath(const Config& c, const std::string& sessionId, int64_t seq = -1);

// The "Referer" of every request: the URL of the configured path with its
// query replaced by x_padding= and `padding` characters "X".
std::string paddedReferer(const std::string& host, const Config& c, size_t padding);

// A new session id: a random UUID in its 36-character text form.
std::string newSessionId();

}  // namespace ovrin::proxy::xhttp
