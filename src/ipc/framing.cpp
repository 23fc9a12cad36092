/*
 * Cuts a byte stream into messages at the line feed and frames outgoing ones the same way. Reader
 * and writer share one limit, so the longest message either accepts is 1048575 bytes plus its line
 * feed.
 */
#include "ipc/framing.hpp"

#include <array>
#include <cstring>

#include "base/encoding.hpp"

namespace ovrin::ipc {

const base::Error kInvalid = base::Error::sentinel("invalid");

base::Result<std::string> readMessage(base::Stream& s) {
    std::string out;
    std::array<uint8_t, 4096> buf;
    while (out.size() < kMaxMessage) {
        // With 1048570 bytes held, at most 6 more are asked for, so a line feed past the limit is
        // not read.
        size_t room = std::min(buf.size(), kMaxMessage - out.size());
        auto n = s.read(std::span(buf.data(), room));
        if (!n) return std::unexpected(n.error());
        auto chunk = base::asText(std::span(buf.data(), *n));
        // Bytes behind the line feed in this chunk are dropped, not kept for a later call, so a
        // second message on the same stream could be lost.
        if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
            out.append(chunk.substr(0, lf));
            return out;
        }
        out.append(chunk);
    }
    return base::fail("message over 1 MiB without a line feed");
}

base::Status writeMessage(base::Stream& s, std::string_view json) {
    if (json.size() >= kMaxMessage) return base::fail(kInvalid);
    std::string framed;
    framed.reserve(json.size() + 1);
    framed.append(json);
    framed.push_back('\n');
    return s.write(base::asBytes(framed));
}

}  // namespace ovrin::ipc
