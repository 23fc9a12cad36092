/*
 * Converts bytes to and from text, draws random bytes and identifiers, and quotes command-line
 * arguments. The base64 and base32 code treats its input as one bit stream, cut into 6-bit or
 * 5-bit groups from the top bit down. Decoders return nullopt for text they reject, while empty
 * text decodes to an empty buffer. randomId joins two of the parts, passing random bytes through
 * base32Encode, and isBase32Id checks the shape of the result.
 */
#include "base/encoding.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

namespace ovrin::base {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

bool padded(Base64 k) {
    return k == Base64::Std || k == Base64::Url;
}
std::string_view alphabet(Base64 k) {
    return k == Base64::Std || k == Base64::StdRaw ? kStd : kUrl;
}

// Maps each character to its position in the alphabet, with -1 marking characters outside it.
// Positions reach at most 63, so int8_t is enough.
std::array<int8_t, 256> reverse(std::string_view alpha) {
    std::array<int8_t, 256> r;
    r.fill(-1);
    for (size_t i = 0; i < alpha.size(); ++i)
        r[static_cast<uint8_t>(alpha[i])] = static_cast<int8_t>(i);
    return r;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> data, Base64 kind) {
    auto alpha = alphabet(kind);
    std::string out;
    // Rounds up to whole groups of four characters; unpadded output may use slightly less.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += alpha[v >> 18 & 63];
        out += alpha[v >> 12 & 63];
        out += alpha[v >> 6 & 63];
        out += alpha[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest) {
        // Missing bytes count as zero bits. The single byte 4d gives groups 19 and 16, hence "TQ",
        // and padding makes it "TQ==".
        uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
        out += alpha[v >> 18 & 63];
        out += alpha[v >> 12 & 63];
        if (rest == 2) out += alpha[v >> 6 & 63];
        if (padded(kind)) out.append(3 - rest, '=');
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text, Base64 kind) {
    static const auto rstd = reverse(kStd);
    static const auto rurl = reverse(kUrl);
    const auto& rev = alphabet(kind) == kStd ? rstd : rurl;
    if (padded(kind)) {
        if (text.size() % 4 != 0) return std::nullopt;
        // At most two '=' are taken off. A third stays in the text and fails the alphabet lookup
        // below.
        size_t pad = 0;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
        text.remove_suffix(pad);
    } else if (text.size() % 4 == 1) {
        // One leftover character carries 6 bits, too few for a byte.
        return std::nullopt;
    }
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // The cast keeps characters above 0x7f from becoming a negative index where char is
        // signed.
        int8_t v = rev[static_cast<uint8_t>(c)];
        if (v < 0) return std::nullopt;
        // Old bits may fall off the top of acc, as only the lowest `bits` bits are still needed.
        // For "TQ", 19 << 6 | 16 is 1232 with 12 bits held, and 1232 >> 4 gives back 4d.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

std::string base32Encode(std::span<const uint8_t> data) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : data) {
        acc = acc << 8 | b;
        bits += 8;
        // One byte can release two characters: 4 bits held plus 8 make 12, leaving 2.
        while (bits >= 5) {
            bits -= 5;
            out += kBase32[acc >> bits & 31];
        }
    }
    // The last bits are filled with zeros on the right. For the byte ff, 3 bits remain after '7',
    // and 111 becomes 11100, or 28, which is '4'.
    if (bits) out += kBase32[acc << (5 - bits) & 31];
    return out;
}

bool isBase32Id(std::string_view s) {
    // 16 bytes are 128 bits: 25 full characters and one for the last 3 bits. Lowercase letters are
    // not accepted.
    if (s.size() != 26) return false;
    for (char c : s)
        if (kBase32.find(c) == std::string_view::npos) return false;
    return true;
}

std::string hexEncode(std::span<const uint8_t> data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    // Accepts both cases, although hexEncode writes only lowercase; -1 marks any other character.
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nib(text[i]), lo = nib(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

void randomFill(std::span<uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Bytes randomBytes(size_t n) {
    Bytes b(n);
    randomFill(b);
    return b;
}

std::string randomId() {
    std::array<uint8_t, 16> b;
    randomFill(b);
    return base32Encode(b);
}

std::string quoteArg(std::string_view arg) {
    // Backslashes alone do not call for quotes, so C:\dir comes back unchanged.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        // Held back until the next character shows whether they stand before a quote. One
        // backslash before a quote becomes three, the last of them escaping the quote.
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes count double only before a quote.
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    out += '"';
    return out;
}

}  // namespace ovrin::base
