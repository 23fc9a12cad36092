/*
 * Converts DNS messages between the Message struct and their wire bytes. Packing writes the header
 * with its counts, then the questions and the three record sections, with names uncompressed.
 * Unpacking checks that the header is complete and then moves a Reader through the same order, one
 * shared offset advancing with each field read. Both directions stop at the first error and give
 * no partial message back.
 */
#include "hosts/dns.hpp"

#include "base/bytes.hpp"

namespace ovrin::hosts::dns {

using base::Result;

namespace {

constexpr size_t kHeaderLen = 12;
constexpr int kMaxPointers = 64;  // more jumps than a valid message needs

// Writes each label as a length byte and its text, then a zero: "example.com." becomes 7 example 3
// com 0. A failure can leave part of the name in out, so the caller must drop the buffer, as pack
// does.
base::Status packName(std::string& out, std::string_view name) {
    if (name.empty() || name.back() != '.') return base::fail("dns: name not absolute");
    if (name.size() > kMaxName) return base::fail("dns: name too long");
    // The root name has no labels; in the loop below its lone dot would be refused as an empty
    // label.
    if (name == ".") {
        out.push_back('\0');
        return {};
    }
    size_t start = 0;
    while (start < name.size()) {
        // The final dot was checked above, so find succeeds for each label and dot is never npos.
        size_t dot = name.find('.', start);
        size_t len = dot - start;
        if (len == 0) return base::fail("dns: empty label");
        // A length byte has six usable bits, as the top two mark a pointer.
        if (len > 63) return base::fail("dns: label too long");
        out.push_back(static_cast<char>(len));
        out.append(name.data() + start, len);
        start = dot + 1;
    }
    out.push_back('\0');
    return {};
}

// at16 does no bounds check, so callers must first know that both bytes exist: u16 asks has, and
// unpack checks the header size.
struct Reader {
    std::string_view b;
    size_t off = kHeaderLen;

    // Comparing off first keeps the subtraction from wrapping around.
    bool has(size_t n) const { return off <= b.size() && b.size() - off >= n; }
    uint16_t at16(size_t o) const {
        return static_cast<uint16_t>(static_cast<uint8_t>(b[o]) << 8 |
                                     static_cast<uint8_t>(b[o + 1]));
    }
    Result<uint16_t> u16() {
        if (!has(2)) return base::fail("dns: message too short");
        uint16_t v = at16(off);
        off += 2;
        return v;
    }
    Result<uint32_t> u32() {
        auto hi = u16();
        if (!hi) return hi;
        auto lo = u16();
        if (!lo) return lo;
        return static_cast<uint32_t>(*hi) << 16 | *lo;
    }
    // Reads a possibly compressed name; `off` moves past its first occurrence.
    Result<std::string> name() {
        std::string out;
        size_t pos = off;
        bool jumped = false;
        int pointers = 0;
        for (;;) {
            // A pointer may aim beyond the message; that is caught here on the next pass.
            if (pos >= b.size()) return base::fail("dns: name runs past the message");
            uint8_t len = static_cast<uint8_t>(b[pos]);
            if ((len & 0xc0) == 0xc0) {
                if (pos + 1 >= b.size()) return base::fail("dns: name runs past the message");
                // Pointers may lead back to themselves, so this count is what ends such a loop: a
                // pointer at offset 12 to offset 12 fails on the 65th jump.
                if (++pointers > kMaxPointers) return base::fail("dns: too many name pointers");
                // The low 14 bits are the offset from the start of the message: c00c gives 12.
                size_t target = at16(pos) & 0x3fff;
                // Only the first jump sets off, to just past its two bytes; what follows is read
                // elsewhere, and the next field comes after the pointer.
                if (!jumped) off = pos + 2;
                jumped = true;
                pos = target;
                continue;
            }
            if (len & 0xc0) return base::fail("dns: bad label type");
            if (len == 0) {
                if (!jumped) off = pos + 1;
                break;
            }
            if (pos + 1 + len > b.size()) return base::fail("dns: name runs past the message");
            out.append(b.data() + pos + 1, len);
            out.push_back('.');
            if (out.size() > kMaxName) return base::fail("dns: name too long");
            pos += 1 + len;
        }
        // A lone zero byte is the root, given as "." so that packName accepts it again.
        if (out.empty()) out.push_back('.');
        return out;
    }
    Result<Record> record() {
        Record r;
        auto n = name();
        if (!n) return base::fail(n.error());
        r.Name = std::move(*n);
        auto t = u16(), c = u16();
        if (!t || !c) return base::fail("dns: message too short");
        auto ttl = u32();
        auto len = u16();
        if (!ttl || !len) return base::fail("dns: message too short");
        if (!has(*len)) return base::fail("dns: record data runs past the message");
        r.Type = *t;
        r.Class = *c;
        r.TTL = *ttl;
        r.Data = std::string(b.substr(off, *len));
        off += *len;
        // Users of address records can rely on 4 or 16 bytes of data; other types are passed on
        // unchecked.
        if (r.Type == kTypeA && r.Class == kClassIN && r.Data.size() != 4)
            return base::fail("dns: bad A record length");
        if (r.Type == kTypeAAAA && r.Class == kClassIN && r.Data.size() != 16)
            return base::fail("dns: bad AAAA record length");
        return r;
    }
};

}  // namespace

Result<std::string> pack(const Message& m) {
    std::string out;
    base::appendBe16(out, m.ID);
    base::appendBe16(out, m.Flags);
    base::appendBe16(out, static_cast<uint16_t>(m.Questions.size()));
    base::appendBe16(out, static_cast<uint16_t>(m.Answers.size()));
    base::appendBe16(out, static_cast<uint16_t>(m.Authorities.size()));
    base::appendBe16(out, static_cast<uint16_t>(m.Additionals.size()));
    for (const auto& q : m.Questions) {
        if (auto st = packName(out, q.Name); !st) return base::fail(st.error());
        base::appendBe16(out, q.Type);
        base::appendBe16(out, q.Class);
    }
    for (const auto* sec : {&m.Answers, &m.Authorities, &m.Additionals}) {
        for (const auto& r : *sec) {
            if (auto st = packName(out, r.Name); !st) return base::fail(st.error());
            // The length field has 16 bits, so a larger size would be cut and the reader would
            // lose its place.
            if (r.Data.size() > 0xffff) return base::fail("dns: record data too long");
            base::appendBe16(out, r.Type);
            base::appendBe16(out, r.Class);
            base::appendBe32(out, r.TTL);
            base::appendBe16(out, static_cast<uint16_t>(r.Data.size()));
            out += r.Data;
        }
    }
    return out;
}

Result<Message> unpack(std::string_view wire) {
    if (wire.size() < kHeaderLen) return base::fail("dns: message too short");
    Reader rd{wire};
    Message m;
    m.ID = rd.at16(0);
    m.Flags = rd.at16(2);
    // The counts are only claims: nothing is reserved from them, and a count larger than the data
    // fails at the first record that is not there.
    uint16_t counts[4] = {rd.at16(4), rd.at16(6), rd.at16(8), rd.at16(10)};
    for (uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        auto n = rd.name();
        if (!n) return base::fail(n.error());
        auto t = rd.u16(), c = rd.u16();
        if (!t || !c) return base::fail("dns: message too short");
        m.Questions.push_back({std::move(*n), *t, *c});
    }
    std::vector<Record>* sections[3] = {&m.Answers, &m.Authorities, &m.Additionals};
    for (int s = 0; s < 3; ++s) {
        // counts[0] belongs to the questions, hence the shift by one. The sections must be read in
        // this order, as a record does not say which one it belongs to.
        for (uint16_t i = 0; i < counts[s + 1]; ++i) {
            auto r = rd.record();
            if (!r) return base::fail(r.error());
            sections[s]->push_back(std::move(*r));
        }
    }
    return m;
}

}  // namespace ovrin::hosts::dns
