// REALITY client settings, built from the "realitySettings" object of the
// proxy core's stream settings.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "tls/bytes.hpp"

namespace ovrin::proxy::reality {

struct Config {
    std::string ServerName;
    std::string Fingerprint;  // lower-cased; empty means "chrome"
    tls::Bytes PublicKey;     // the server's X25519 key
    std::array<uint8_t, 8> ShortId{};
    std::string SpiderX = "/";
    // Padding length, extra crawlers, requests each, pause and report
    // delay, as five ranges, each end held to [0, kSpiderYMax of its range].
    std::array<int64_t, 10> SpiderY{};
    tls::Bytes Mldsa65Verify;
};

// The highest end of each SpiderY range: the settings come from the backend,
// and the crawler spends threads, time and bytes on them.
inline constexpr std::array<int64_t, 5> kSpiderYMax = {
    8192,   // cookie padding, bytes (servers refuse much larger headers)
    8,      // extra crawlers
    64,     // requests per crawler
    60000,  // pause after each request, ms
    30000,  // delay before a real certificate is reported, ms
};

// The settings of a client, or the first error in the document.
base::Result<Config> clientConfig(const base::json::Value& settings);

// A number in [lo, hi) of the two ends, from the cryptographic source; lo when
// the range is narrower than 2.
int64_t RandBetween(int64_t a, int64_t b);

}  // namespace ovrin::proxy::reality
