// The portable parts of the runner: the traffic figures.
#include "engines/core.hpp"

#include <algorithm>
#include <charconv>

#include "base/json.hpp"
#include "engines/tovo.hpp"

namespace ovrin::engines {

const base::Error kAlreadyRunning = base::Error::sentinel("ovrincore: already running");

base::Mutex detail::runnerMu;

// ---- figures -------------------------------------------------------------------

namespace {
// The whole text must be a number. "12x" leaves a rest, "-3" fails because an unsigned parse takes
// no minus sign, and an empty text has no digits. These and values above INT64_MAX give 0.
int64_t number(std::string_view s) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > uint64_t(INT64_MAX)) return 0;
    return int64_t(v);
}
}  // namespace

Figures scanGet(std::string_view text) {
    Figures f;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line counts even without a newline; the text then becomes empty and ends the
        // loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        auto value = [&](std::string_view key) -> std::optional<std::string_view> {
            if (!line.starts_with(key)) return std::nullopt;
            return line.substr(key.size());
        };
        if (auto v = value("tx_bytes=")) {
            f.up += number(*v);
        } else if (auto v = value("rx_bytes=")) {
            f.down += number(*v);
        } else if (auto v = value("last_handshake_time_sec=")) {
            f.handshake = std::max(f.handshake, number(*v));
        }
    }
    return f;
}

// The member order is fixed, and the tests compare the text literally.
std::string figuresJSON(const Figures& f) {
    base::json::Writer w;
    w.beginObject().member("down", f.down).member("up", f.up).member("wgHandshakeAt", f.handshake);
    w.endObject();
    return w.take();
}

// Absent members leave the zeros in f, while text that is not JSON returns the parser's error.
base::Result<Figures> parseFigures(std::string_view json) {
    auto v = base::json::parse(json);
    if (!v) return std::unexpected(v.error());
    Figures f;
    base::json::Reader r(*v);
    r.get("down", f.down).get("up", f.up).get("wgHandshakeAt", f.handshake);
    if (auto st = r.status(); !st) return std::unexpected(st.error());
    return f;
}

}  // namespace ovrin::engines
