/*
 * Turns the first bytes of a connection into a parsed ClientHello in two stages. HelloCollector
 * strips TLS record headers and joins the fragments until one whole handshake message is there;
 * parseClientHello then reads that message through nested Cursors, one for each length-prefixed
 * vector. Read errors are sticky rather than returned at once, so the parser reads several fields
 * and checks afterwards. Leftover bytes in a vector count as errors just as missing ones do.
 */
#include "reality-server/hello.hpp"

#include <algorithm>
#include <cctype>

namespace ovrin::reality {

namespace {

// A bounds-checked reader over a byte span; any overrun sets bad and yields zeros.
class Cursor {
  public:
    explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
    bool bad() const { return bad_; }
    bool empty() const { return b_.empty(); }
    size_t left() const { return b_.size(); }
    // Reads n bytes big-endian, so 01 02 gives 258; n may be at most 4 to fit the result.
    uint32_t num(size_t n) {
        if (b_.size() < n) return fail(), 0;
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | b_[i];
        b_ = b_.subspan(n);
        return v;
    }
    std::span<const uint8_t> take(size_t n) {
        if (b_.size() < n) return fail(), std::span<const uint8_t>();
        auto r = b_.first(n);
        b_ = b_.subspan(n);
        return r;
    }
    // A vector with an n-byte length prefix.
    Cursor vec(size_t n) {
        // The child starts with the parent's bad flag, so a failed length or body read shows in
        // both.
        auto body = take(num(n));
        return Cursor(body, bad_);
    }

  private:
    Cursor(std::span<const uint8_t> b, bool bad) : b_(b), bad_(bad) {}
    void fail() {
        bad_ = true;
        // Emptying the span makes loops that run until empty() stop after a failure.
        b_ = {};
    }
    std::span<const uint8_t> b_;
    bool bad_ = false;
};

base::Error malformed(const std::string& what) {
    return base::Error("malformed client hello: " + what);
}

// An odd length or an empty list is an error. bad is only ever set, not cleared, so one flag can
// gather the results of several calls.
std::vector<uint16_t> u16list(Cursor c, bool& bad) {
    std::vector<uint16_t> out;
    if (c.left() % 2) bad = true;
    while (!c.empty() && !c.bad()) out.push_back(static_cast<uint16_t>(c.num(2)));
    bad = bad || c.bad() || out.empty();
    return out;
}

}  // namespace

bool ClientHello::offersTls13() const {
    return std::find(versions.begin(), versions.end(), 0x0304) != versions.end();
}

const KeyShare* ClientHello::share(uint16_t group) const {
    for (const auto& s : keyShares)
        if (s.group == group) return &s;
    return nullptr;
}

// A plain share of the wrong size does not end the search; the hybrid one is still tried. That
// share must be exactly 1184 + 32 = 1216 bytes, of which the last 32 are taken.
std::optional<std::array<uint8_t, 32>> ClientHello::x25519() const {
    std::array<uint8_t, 32> out{};
    if (const auto* s = share(kGroupX25519); s && s->key.size() == 32) {
        std::copy(s->key.begin(), s->key.end(), out.begin());
        return out;
    }
    if (const auto* s = share(kGroupX25519MLKEM768); s && s->key.size() == kMlkem768KeySize + 32) {
        std::copy(s->key.end() - 32, s->key.end(), out.begin());
        return out;
    }
    return std::nullopt;
}

base::Result<ClientHello> parseClientHello(std::span<const uint8_t> msg) {
    Cursor m(msg);
    if (m.num(1) != 1) return base::fail(malformed("not a client hello"));
    Cursor body = m.vec(3);
    // The length field must cover the rest of msg exactly, with no trailing bytes.
    if (m.bad() || !m.empty()) return base::fail(malformed("length"));

    ClientHello h;
    body.num(2);  // legacy_version, superseded by supported_versions
    auto random = body.take(32);
    Cursor sid = body.vec(1);
    Cursor suites = body.vec(2);
    Cursor compression = body.vec(1);
    // A failed read in any of the fields above has marked body bad, so this one check covers them
    // all.
    if (body.bad() || sid.left() > 32) return base::fail(malformed("header"));
    std::copy(random.begin(), random.end(), h.random.begin());
    auto sidBytes = sid.take(sid.left());
    h.sessionId.assign(sidBytes.begin(), sidBytes.end());
    bool bad = false;
    h.cipherSuites = u16list(suites, bad);
    auto comp = compression.take(compression.left());
    // The null compression method, 0, must be among those offered.
    if (bad || std::find(comp.begin(), comp.end(), 0) == comp.end())
        return base::fail(malformed("cipher suites or compression"));
    if (body.empty()) return h;  // no extensions: not TLS 1.3, but well-formed

    Cursor exts = body.vec(2);
    if (body.bad() || !body.empty()) return base::fail(malformed("extensions length"));
    std::vector<uint16_t> seen;
    while (!exts.empty()) {
        auto type = static_cast<uint16_t>(exts.num(2));
        Cursor e = exts.vec(2);
        if (exts.bad()) return base::fail(malformed("extension length"));
        // Unknown types are recorded too, so a repeat of any extension is refused.
        if (std::find(seen.begin(), seen.end(), type) != seen.end())
            return base::fail(malformed("duplicate extension"));
        seen.push_back(type);
        switch (type) {
            case 0: {  // server_name
                Cursor list = e.vec(2);
                while (!list.empty() && !list.bad()) {
                    auto kind = list.num(1);
                    auto name = list.take(list.num(2));
                    // Only the first host_name is kept; later entries and other kinds are read
                    // past.
                    if (kind == 0 && h.serverName.empty()) {
                        if (name.empty()) bad = true;
                        for (uint8_t c : name)
                            h.serverName.push_back(static_cast<char>(std::tolower(c)));
                    }
                }
                bad = bad || list.bad();
                break;
            }
            case 10:
                h.groups = u16list(e.vec(2), bad);
                break;
            case 13:
                h.signatureSchemes = u16list(e.vec(2), bad);
                break;
            case 16: {  // application_layer_protocol_negotiation
                Cursor list = e.vec(2);
                while (!list.empty() && !list.bad()) {
                    auto p = list.vec(1);
                    auto name = p.take(p.left());
                    if (name.empty()) bad = true;
                    h.alpn.emplace_back(name.begin(), name.end());
                }
                bad = bad || list.bad() || h.alpn.empty();
                break;
            }
            case 42:
                // Nothing is read from the body, so the check after the switch refuses this
                // extension unless it is empty.
                h.earlyData = true;
                break;
            case 41:
                h.psk = true;
                // The contents are skipped, not validated; only the presence of the extension is
                // recorded.
                e.take(e.left());
                break;
            case 43:
                // This list has a one-byte length prefix, unlike the two-byte ones of the groups
                // and signature schemes.
                h.versions = u16list(e.vec(1), bad);
                break;
            case 51: {  // key_share
                Cursor list = e.vec(2);
                while (!list.empty() && !list.bad()) {
                    KeyShare s;
                    s.group = static_cast<uint16_t>(list.num(2));
                    auto k = list.vec(2);
                    auto key = k.take(k.left());
                    if (key.empty()) bad = true;
                    s.key.assign(key.begin(), key.end());
                    h.keyShares.push_back(std::move(s));
                }
                bad = bad || list.bad();
                break;
            }
            default:
                // Consumed so that the leftover check below passes for unknown extensions.
                e.take(e.left());
                break;
        }
        // Catches overruns as well as bytes a case left unread.
        if (bad || e.bad() || !e.empty())
            return base::fail(malformed("extension " + std::to_string(type)));
        if (type == 41 && !exts.empty()) return base::fail(malformed("pre_shared_key not last"));
    }
    return h;
}

// Bytes may arrive in pieces of any size; parsed_ lets scan resume at the first record not yet
// taken. Callers feed again only while the answer is More.
HelloCollector::State HelloCollector::feed(std::span<const uint8_t> data) {
    flight_.raw.insert(flight_.raw.end(), data.begin(), data.end());
    return scan();
}

HelloCollector::State HelloCollector::scan() {
    auto& raw = flight_.raw;
    for (;;) {
        if (raw.size() - parsed_ < 5) return State::More;
        const uint8_t* r = raw.data() + parsed_;
        size_t len = (size_t{r[3]} << 8) | r[4];
        // Handshake records of a TLS 1.x peer, each within the record size limit.
        if (r[0] != 22 || r[1] != 3 || r[2] > 4 || len == 0 || len > (1 << 14))
            return State::NotTls;
        // A record is taken only when whole: a header with length bytes 02 00 needs 5 + 512 = 517
        // bytes.
        if (raw.size() - parsed_ < 5 + len) return State::More;
        auto& msg = flight_.message;
        msg.insert(msg.end(), r + 5, r + 5 + len);
        parsed_ += 5 + len;
        // The four-byte handshake header may itself be split over records, in which case the loop
        // goes on to the next one.
        if (msg.size() >= 4) {
            if (msg[0] != 1) return State::NotTls;
            // The length excludes the header: 01 00 02 00 announces 512 bytes, so want is 516.
            size_t want = 4 + ((size_t{msg[1]} << 16) | (size_t{msg[2]} << 8) | msg[3]);
            // Tested as soon as the header is known, so an oversized hello is refused without
            // waiting for its body.
            if (want > kMaxHello) return State::NotTls;
            // The hello must end a record: data after it would be a second
            // handshake message, which a client never sends with its hello.
            if (msg.size() == want) {
                // Bytes read beyond this point stay in raw, after the hello's records.
                flight_.used = parsed_;
                return State::Done;
            }
            if (msg.size() > want) return State::NotTls;
        }
    }
}

}  // namespace ovrin::reality
