#include "proxy/vless/wire.hpp"

#include <cstdlib>

#include "base/bytes.hpp"
namespace ovrin::proxy::vless {

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A protocol-buffer varint at in[at], advancing at; nullopt when cut short.
std::optional<uint64_t> varint(std::span<const uint8_t> in, size_t& at) {
    uint64_t v = 0;
    // Seven bits per byte, low group first: ac 02 gives 0x2c + (2 << 7) = 300. The shift bound
    // stops after ten bytes, so an endless run of continuation bits also ends in nullopt.
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= in.size()) return std::nullopt;
        uint8_t b = in[at++];
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
    }
    return std::nullopt;
}

void putVarint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        // The cast drops all but the low byte: 300 | 0x80 is 0x1ac, written as ac, and the
        // remaining 300 >> 7 = 2 becomes the last byte.
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::optional<Uuid> parseUuid(std::string_view text) {
    Uuid u{};
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A dash is skipped only at these four positions; elsewhere it reaches hexval and is
        // rejected.
        if (text[i] == '-' && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
        int hi = hexval(text[i]);
        // Checked before the low digit is read and before u is written, so neither index can run
        // past its end.
        if (hi < 0 || i + 1 >= text.size() || n >= 16) return std::nullopt;
        int lo = hexval(text[++i]);
        if (lo < 0) return std::nullopt;
        u[n++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // The length test makes all four dashes mandatory: 32 bare hex digits also yield 16 bytes but
    // are refused.
    if (n != 16 || text.size() != 36) return std::nullopt;
    return u;
}

base::Status appendAddress(Bytes& out, const Destination& d) {
    // The domain length travels in one byte. Testing it before the first append leaves `out`
    // untouched on failure.
    if (d.isDomain() && d.domain.size() > 255)
        return base::fail("Super long domain is not supported: " + d.domain);
    base::appendBe16(out, uint16_t(d.port));
    if (d.isDomain()) {
        out.push_back(2);
        out.push_back(static_cast<uint8_t>(d.domain.size()));
        out.insert(out.end(), d.domain.begin(), d.domain.end());
    } else if (d.ip.unmap().is4()) {
        out.push_back(1);
        auto b = d.ip.unmap().as4();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        out.push_back(3);
        auto& b = d.ip.as16();
        out.insert(out.end(), b.begin(), b.end());
    }
    return {};
}

Bytes encodeAddons(const Addons& a) {
    Bytes out;
    if (!a.flow.empty()) {
        // The tag is field << 3 | 2, so field 1 gives 0x0a and field 2 gives 0x12. Empty fields
        // are left out, and two empty ones encode to no bytes at all.
        out.push_back(0x0a);
        putVarint(out, a.flow.size());
        out.insert(out.end(), a.flow.begin(), a.flow.end());
    }
    if (!a.seed.empty()) {
        out.push_back(0x12);
        putVarint(out, a.seed.size());
        out.insert(out.end(), a.seed.begin(), a.seed.end());
    }
    return out;
}

base::Result<Addons> decodeAddons(std::span<const uint8_t> in) {
    Addons a;
    size_t at = 0;
    while (at < in.size()) {
        auto key = varint(in, at);
        if (!key) return base::fail("vless: truncated addons");
        uint64_t field = *key >> 3, wire = *key & 7;
        // Varint fields are read just to step over them, so unknown ones do not fail the message.
        if (wire == 0) {
            if (!varint(in, at)) return base::fail("vless: truncated addons");
            continue;
        }
        if (wire != 2) return base::fail("vless: malformed addons");
        auto len = varint(in, at);
        // Compares with what remains instead of adding to `at`, which a huge length could
        // overflow.
        if (!len || *len > in.size() - at) return base::fail("vless: truncated addons");
        auto body = in.subspan(at, *len);
        at += *len;
        // A repeated field replaces the earlier value; other field numbers are skipped.
        if (field == 1) a.flow.assign(body.begin(), body.end());
        if (field == 2) a.seed.assign(body.begin(), body.end());
    }
    return a;
}

base::Result<Bytes> encodeRequestHeader(const Request& r) {
    Bytes out;
    out.push_back(0);
    out.insert(out.end(), r.user.begin(), r.user.end());
    if (r.flow.empty()) {
        out.push_back(0);
    } else {
        Bytes addons = encodeAddons({r.flow, {}});
        // For kVisionFlow this is 18: tag, length byte and 16 characters.
        out.push_back(static_cast<uint8_t>(addons.size()));
        out.insert(out.end(), addons.begin(), addons.end());
    }
    out.push_back(static_cast<uint8_t>(r.command));
    // A Mux request ends at the command byte. Others add the address: plain Tcp to an IPv4 host
    // takes 1 + 16 + 1 + 1 + 7 = 26 bytes.
    if (r.command != Command::Mux) {
        if (auto st = appendAddress(out, r.destination); !st) return std::unexpected(st.error());
    }
    return out;
}

base::Result<std::optional<size_t>> decodeResponseHeader(std::span<const uint8_t> in) {
    if (in.empty()) return std::nullopt;
    // A wrong version fails on the first byte, without waiting for the addons length.
    if (in[0] != 0)
        return base::fail("unexpected response version. Expecting 0 but actually " +
                          std::to_string(in[0]));
    if (in.size() < 2) return std::nullopt;
    size_t n = 2 + in[1];
    if (in.size() < n) return std::nullopt;
    // The addons are decoded only to validate them; the caller gets just the count of bytes to
    // skip.
    if (auto a = decodeAddons(in.subspan(2, in[1])); !a) return std::unexpected(a.error());
    return n;
}

bool appendUdpPacket(Bytes& out, std::span<const uint8_t> payload) {
    // The two length bytes count towards the limit, so the largest payload is 8190 bytes.
    if (payload.empty() || payload.size() + 2 > kMaxUdpFrame) return false;
    base::appendBe16(out, uint16_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

bool appendXudpFrame(Bytes& out, bool first, const Destination& dest,
                     std::span<const uint8_t> globalId, std::span<const uint8_t> payload,
                     bool named) {
    if (payload.empty() || payload.size() + 666 > kMaxUdpFrame) return false;
    // Status 1 opens the flow and 2 continues it. The last byte is the option whose low bit tells
    // XudpReader::next that a payload follows.
    Bytes meta{0, 0, static_cast<uint8_t>(first ? 1 : 2), 1};
    if (first || named) {
        meta.push_back(2);
        // Metadata is built apart because its length goes first, and so that a refused address
        // leaves `out` unchanged.
        if (!appendAddress(meta, dest)) return false;
    }
    if (first) meta.insert(meta.end(), globalId.begin(), globalId.end());
    base::appendBe16(out, uint16_t(meta.size()));
    out.insert(out.end(), meta.begin(), meta.end());
    base::appendBe16(out, uint16_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

base::Result<std::optional<XudpReader::Packet>> XudpReader::next() {
    for (;;) {
        std::span<const uint8_t> in(buf_.data() + off_, buf_.size() - off_);
        if (in.size() < 2) return std::nullopt;
        size_t ml = static_cast<size_t>(in[0]) << 8 | in[1];
        // Four bytes is the least that holds status and option; a shorter length counts as the end
        // of the stream.
        if (ml < 4) return base::fail(base::kEndOfStream);
        if (in.size() < 2 + ml) return std::nullopt;
        auto meta = in.subspan(2, ml);
        uint8_t status = meta[2], option = meta[3];
        size_t at = 2 + ml;
        std::optional<Bytes> data;
        if (option & 1) {
            // off_ moves only once the whole frame is present, so after nullopt the next call
            // parses the same frame again.
            if (in.size() < at + 2) return std::nullopt;
            size_t dl = static_cast<size_t>(in[at]) << 8 | in[at + 1];
            if (in.size() < at + 2 + dl) return std::nullopt;
            data.emplace(in.begin() + static_cast<ptrdiff_t>(at + 2),
                         in.begin() + static_cast<ptrdiff_t>(at + 2 + dl));
            at += 2 + dl;
        }
        off_ += at;
        if (off_ > 65536) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off_));
            off_ = 0;
        }
        if (status == 4) continue;  // keep-alive
        // Only status 2 delivers data here; even the status 1 that appendXudpFrame writes first
        // ends the stream.
        if (status != 2) return base::fail(base::kEndOfStream);
        Packet p;
        if (meta.size() > 4 && meta[4] == 2) {
            // port, type, address
            if (meta.size() < 8) return base::fail("xudp: malformed address");
            uint16_t port = static_cast<uint16_t>(meta[5] << 8 | meta[6]);
            uint8_t type = meta[7];
            if (type == 1 && meta.size() >= 12) {
                p.source =
                    base::AddrPort(base::Addr::v4({meta[8], meta[9], meta[10], meta[11]}), port);
            } else if (type == 3 && meta.size() >= 24) {
                std::array<uint8_t, 16> b;
                std::copy(meta.begin() + 8, meta.begin() + 24, b.begin());
                p.source = base::AddrPort(base::Addr::v6(b).unmap(), port);
            } else if (type != 2) {
                return base::fail("xudp: malformed address");
            }
        }
        // A frame without payload is already consumed, so the loop goes on to the next one.
        if (!data) continue;
        p.data = std::move(*data);
        return p;
    }
}

base::Result<std::array<uint8_t, 32>> parseBaseKey(std::string_view value) {
    auto b = base::base64Decode(value, base::Base64::UrlRaw);
    size_t len = b ? b->size() : 0;
    if (!b || len != 32)
        return base::fail("tovo.xudp.basekey: invalid value (BaseKey must be 32 bytes): " +
                          std::string(value) + " len " + std::to_string(len));
    std::array<uint8_t, 32> k;
    std::copy(b->begin(), b->end(), k.begin());
    return k;
}

Xudp xudpFromEnvironment() {
    Xudp x;
    const char* cone = std::getenv("tovo.cone.disabled");
    x.fullCone = !(cone && std::string_view(cone) == "true");
    const char* key = std::getenv("tovo.xudp.basekey");
    if (key && *key) {
        x.baseKey = parseBaseKey(key);
    } else {
        std::array<uint8_t, 32> k;
        base::randomFill(k);
        x.baseKey = k;
    }
    return x;
}

std::array<uint8_t, 8> globalId(const Xudp& x, const std::optional<base::AddrPort>& source) {
    std::array<uint8_t, 8> id{};
    if (!source || !x.fullCone || !x.baseKey) return id;
    std::string text = "udp:" + source->addr().toString() + ":" + std::to_string(source->port());
    blake3Keyed(*x.baseKey, base::asBytes(text), id);
    return id;
}

}  // namespace ovrin::proxy::vless
