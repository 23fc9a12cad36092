/*
 * Joins framing and codecs: reading goes from line to JSON to record, writing from record to JSON
 * to line. Call does both on one connection and judges the answer.
 */
#include "ipc/ipc.hpp"

namespace ovrin::ipc {
namespace {

template <typename T, typename F>
base::Status readRecord(base::Stream& s, T& out, F decode) {
    auto msg = readMessage(s);
    if (!msg) return std::unexpected(msg.error());
    auto v = base::json::parse(*msg);
    if (!v) return std::unexpected(v.error());
    auto rec = decode(*v);
    if (!rec) return std::unexpected(rec.error());
    // Assigned only after framing, parsing and decoding succeeded, so on failure the caller's
    // record is unchanged.
    out = std::move(*rec);
    return {};
}

}  // namespace

base::Status Read(base::Stream& s, Request& out) {
    return readRecord(s, out, decodeRequest);
}
base::Status Read(base::Stream& s, State& out) {
    return readRecord(s, out, decodeState);
}
base::Status Write(base::Stream& s, const Request& r) {
    return writeMessage(s, encode(r));
}
base::Status Write(base::Stream& s, const State& st) {
    return writeMessage(s, encode(st));
}

base::Result<State> Call(base::Stream& conn, Request req) {
    // Declared before the first return, so its destructor closes conn on errors too.
    struct Closer {
        base::Stream& s;
        ~Closer() { s.close(); }
    } closer{conn};
    conn.setDeadline(base::SteadyClock::now() + kCallDeadline);
    req.V = kVersion;
    if (auto st = Write(conn, req); !st) return std::unexpected(st.error());
    State state;
    if (auto st = Read(conn, state); !st) return std::unexpected(st.error());
    // A version that is no 64-bit integer was decoded as 0 and is refused here as well.
    if (state.V != kVersion || state.Error == "invalid") return base::fail(kInvalid);
    return state;
}

}  // namespace ovrin::ipc
