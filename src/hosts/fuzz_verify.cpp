// Feeds arbitrary envelopes to Verify. The input is split into payload,
// signature and key id at the first two NUL bytes; a fixed key table holds a
// real key so that decoding past the signature check is reached only by a
// valid signature, and the unsigned path is exercised through the other parts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hosts/hosts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ovrin::hosts::KeyTable keys = {
        {"k", "wGQt5TedH3nPp20Y42hpKMj65_pw8kTQMv-M3_EGWz0"},
        {"short", "AAAA"},
        {"bad", "!!!"},
    };
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto cut = [&in]() {
        auto p = in.find('\0');
        std::string_view part = in.substr(0, p);
        in = p == std::string_view::npos ? std::string_view{} : in.substr(p + 1);
        return part;
    };
    auto payload = cut();
    auto signature = cut();
    auto keyID = in;
    auto l = ovrin::hosts::Verify(payload, signature, keyID, keys);
    if (l && !ovrin::hosts::Valid(*l)) __builtin_trap();
    // The list decoder behind the signature gets the raw bytes too.
    auto d = ovrin::hosts::parseList(std::string_view(reinterpret_cast<const char*>(data), size));
    if (d) (void)ovrin::hosts::Valid(*d);
    return 0;
}
