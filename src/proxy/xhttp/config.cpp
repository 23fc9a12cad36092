/*
 * Turns the transport's JSON settings into a checked Config and builds the strings a request needs
 * from it. buildConfig brings the path into a fixed shape, on which requestPath and paddedReferer
 * then rely. newSessionId makes ids that fit requestPath's session part.
 */
#include "proxy/xhttp/config.hpp"

#include "base/encoding.hpp"

namespace ovrin::proxy::xhttp {

base::Result<Config> buildConfig(const base::json::Value* settings) {
    Config c;
    if (!settings) return c;
    if (!settings->isObject()) return base::fail("xhttp: \"xhttpSettings\" is not an object");
    std::string path;
    for (const auto& [k, v] : settings->members()) {
        // Unknown members are errors, so a setting that would have no effect is reported.
        if (k != "path" && k != "mode")
            return base::fail("xhttp: xhttpSettings: unsupported member \"" + k + "\"");
        if (!v.isString()) return base::fail("xhttp: \"" + k + "\" is not a string");
        if (k == "path") path = v.str();
        if (k == "mode") c.Mode = v.str();
    }
    if (c.Mode.empty()) c.Mode = "auto";
    if (c.Mode != "auto" && c.Mode != "packet-up" && c.Mode != "stream-up" &&
        c.Mode != "stream-one")
        return base::fail("xhttp: unsupported mode \"" + c.Mode + "\"");
    // The query must come off before the slashes are added: "a?b=1" becomes Path "/a/" and Query
    // "b=1".
    if (auto q = path.find('?'); q != std::string::npos) {
        c.Query = path.substr(q + 1);
        path.resize(q);
    }
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    if (!path.ends_with('/')) path.push_back('/');
    c.Path = std::move(path);
    return c;
}

std::string dialMode(const Config& c) {
    return c.Mode.empty() || c.Mode == "auto" ? "stream-one" : c.Mode;
}

std::string requestPath(const Config& c, const std::string& sessionId, int64_t seq) {
    std::string p = c.Path;
    auto append = [&p](const std::string& part) {
        if (!p.ends_with('/')) p.push_back('/');
        p += part;
    };
    if (!sessionId.empty()) append(sessionId);
    // A negative seq means no number. Path "/x/", session "ab", seq 3 and Query "k=v" give
    // "/x/ab/3?k=v".
    if (seq >= 0) append(std::to_string(seq));
    if (!c.Query.empty()) p += "?" + c.Query;
    return p;
}

std::string paddedReferer(const std::string& host, const Config& c, size_t padding) {
    return "https://" + host + c.Path + "?x_padding=" + std::string(padding, 'X');
}

std::string newSessionId() {
    auto b = base::randomBytes(16);
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex = base::hexEncode(b);
    // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace ovrin::proxy::xhttp
