// base64 (RFC 4648 standard and URL-safe alphabets, with or without padding),
// base32 identifiers, hex, and the cryptographic random source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::base {

using Bytes = std::vector<uint8_t>;

enum class Base64 { Std, StdRaw, Url, UrlRaw };  // Raw: no padding

std::string base64Encode(std::span<const uint8_t> data, Base64 kind = Base64::Std);
inline std::string base64Encode(std::string_view data, Base64 kind = Base64::Std) {
    return base64Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                        kind);
}
// Strict about the alphabet and padding of `kind`; no whitespace is skipped.
std::optional<Bytes> base64Decode(std::string_view text, Base64 kind = Base64::Std);

// RFC 4648 base32 without padding (alphabet A-Z, 2-7).
std::string base32Encode(std::span<const uint8_t> data);
bool isBase32Id(std::string_view s);  // 26 characters of the alphabet

std::string hexEncode(std::span<const uint8_t> data);
std::optional<Bytes> hexDecode(std::string_view text);

// Bytes from the cryptographic random source; aborts if the source fails, as
// nothing sound can continue without it.
void randomFill(std::span<uint8_t> out);
Bytes randomBytes(size_t n);
// 26 characters of the base32 alphabet from 16 random bytes (128 bits).
std::string randomId();

// An argument as a Windows command line holds it: quoted, with backslashes
// before quotes doubled, when it is empty or has a space, a tab or a quote.
std::string quoteArg(std::string_view arg);

inline std::span<const uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace ovrin::base
