/*
 * Turns configuration text into a DeviceConfig and a DeviceStatus back into text, with keys
 * carried as hex. parseSet walks the text line by line in two phases: keys before the first
 * public_key fill the device, and from then on each key fills the peer most recently opened. It
 * stops at the first bad line and returns only an error, so a caller never gets a half-filled
 * configuration. formatGet writes the same key=value lines, adding counters and handshake times
 * that parseSet does not accept.
 */
#include "wg/uapi.hpp"

#include <charconv>

#include "base/encoding.hpp"

namespace ovrin::wg {
namespace {

// Callers take .error() out of this Status and wrap it again, because parseSet returns a different
// Result type.
base::Status bad(std::string_view key, std::string_view value) {
    return base::fail("wg: invalid " + std::string(key) + " \"" + std::string(value) + "\"");
}

// Accepts the text only if from_chars consumes all of it and the value fits T: for uint16_t,
// "65535" passes, while "65536", "-1" and "12x" fail.
template <typename T>
bool number(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool boolean(std::string_view s, bool& out) {
    // The comma expression stores the value and then yields true for success; any other spelling
    // leaves out as it was.
    if (s == "true") return out = true, true;
    if (s == "false") return out = false, true;
    return false;
}

}  // namespace

std::string keyHex(const Key& k) {
    return base::hexEncode(k);
}

bool parseKeyHex(std::string_view s, Key& out) {
    if (s.size() != 64) return false;
    // Checking each digit here means the result does not depend on what else hexDecode might
    // tolerate.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    auto b = base::hexDecode(s);
    if (!b || b->size() != 32) return false;
    std::copy(b->begin(), b->end(), out.begin());
    return true;
}

base::Result<DeviceConfig> parseSet(std::string_view text) {
    DeviceConfig cfg;
    // Null while device keys are read. It points into cfg.peers, whose growth can move the
    // elements, so it is taken afresh after each push_back.
    PeerConfig* peer = nullptr;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // The blank line ends the request, and text after it is ignored.
        if (line.empty()) break;
        // Only the first '=' separates, so a value may contain more of them.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return base::fail("wg: line without '=': \"" + std::string(line) + "\"");
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        base::Status st;
        if (key == "public_key") {
            Key k{};
            if (!parseKeyHex(value, k)) return std::unexpected(bad(key, value).error());
            cfg.peers.push_back(PeerConfig{});
            peer = &cfg.peers.back();
            peer->publicKey = k;
            continue;
        }
        if (!peer) {
            if (key == "private_key") {
                Key k{};
                if (!parseKeyHex(value, k)) return std::unexpected(bad(key, value).error());
                cfg.privateKey = k;
            } else if (key == "listen_port") {
                uint16_t port = 0;
                if (!number(value, port)) return std::unexpected(bad(key, value).error());
                cfg.listenPort = port;
            } else if (key == "fwmark") {
                uint32_t mark = 0;
                if (!number(value, mark)) return std::unexpected(bad(key, value).error());
                cfg.fwmark = mark;
            } else if (key == "replace_peers") {
                if (!boolean(value, cfg.replacePeers))
                    return std::unexpected(bad(key, value).error());
            } else {
                return base::fail("wg: unknown device key \"" + std::string(key) + "\"");
            }
            continue;
        }
        if (key == "remove") {
            if (!boolean(value, peer->remove)) return std::unexpected(bad(key, value).error());
        } else if (key == "update_only") {
            if (!boolean(value, peer->updateOnly)) return std::unexpected(bad(key, value).error());
        } else if (key == "preshared_key") {
            Key k{};
            if (!parseKeyHex(value, k)) return std::unexpected(bad(key, value).error());
            peer->presharedKey = k;
        } else if (key == "endpoint") {
            auto ap = base::AddrPort::parse(value);
            if (!ap || !ap->valid()) return std::unexpected(bad(key, value).error());
            peer->endpoint = Endpoint::from(*ap);
        } else if (key == "persistent_keepalive_interval") {
            uint16_t secs = 0;
            if (!number(value, secs)) return std::unexpected(bad(key, value).error());
            peer->persistentKeepalive = secs;
        } else if (key == "replace_allowed_ips") {
            if (!boolean(value, peer->replaceAllowedIps))
                return std::unexpected(bad(key, value).error());
        } else if (key == "allowed_ip") {
            auto pre = base::Prefix::parse(value);
            if (!pre || !pre->valid()) return std::unexpected(bad(key, value).error());
            peer->allowedIps.push_back(*pre);
        } else if (key == "protocol_version") {
            // Checked but not stored: 1 is the only version accepted, and formatGet reports the
            // same.
            if (value != "1") return std::unexpected(bad(key, value).error());
        } else {
            return base::fail("wg: unknown peer key \"" + std::string(key) + "\"");
        }
    }
    return cfg;
}

std::string formatGet(const DeviceStatus& st, uint16_t listenPort, uint32_t fwmark) {
    std::string s;
    auto line = [&](std::string_view k, const std::string& v) {
        s.append(k);
        s.push_back('=');
        s.append(v);
        s.push_back('\n');
    };
    if (st.privateKey) line("private_key", keyHex(*st.privateKey));
    line("listen_port", std::to_string(listenPort));
    if (fwmark) line("fwmark", std::to_string(fwmark));
    for (const auto& p : st.peers) {
        // public_key has to lead, since a reader such as parseSet starts a new peer at it.
        line("public_key", keyHex(p.publicKey));
        line("preshared_key", keyHex(p.presharedKey));
        line("protocol_version", "1");
        if (p.endpoint.valid()) line("endpoint", p.endpoint.toAddrPort().toString());
        // One time value becomes whole seconds and the remainder: with 5 * kSecond + 7 stored, the
        // two lines say 5 and 7.
        line("last_handshake_time_sec", std::to_string(p.lastHandshakeWall / kSecond));
        line("last_handshake_time_nsec", std::to_string(p.lastHandshakeWall % kSecond));
        line("tx_bytes", std::to_string(p.txBytes));
        line("rx_bytes", std::to_string(p.rxBytes));
        line("persistent_keepalive_interval", std::to_string(p.persistentKeepalive));
        for (const auto& pre : p.allowedIps) line("allowed_ip", pre.toString());
    }
    return s;
}

}  // namespace ovrin::wg
