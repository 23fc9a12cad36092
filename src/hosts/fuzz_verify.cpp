// Feeds arbitrary envelopes to Verify. The input is split into payload,
// signature and key id at the first two NUL bytes. With the key id "self" the
// target signs the payload with its own key first, so the decoding behind the
// signature check (base64, JSON, list checks) is fuzzed as well.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "hosts/hosts.hpp"

namespace {

struct Own {
    EVP_PKEY* key = nullptr;
    ovrin::hosts::KeyTable keys;
    Own() {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_keygen(c, &key);
        EVP_PKEY_CTX_free(c);
        uint8_t raw[32];
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &n);
        keys["self"] = ovrin::base::base64Encode(std::span<const uint8_t>(raw, n),
                                                 ovrin::base::Base64::UrlRaw);
        keys["short"] = "AAAA";
        keys["bad"] = "!!!";
    }
    std::string sign(std::string_view msg) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
        uint8_t sig[64];
        size_t n = sizeof sig;
        EVP_DigestSign(md, sig, &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
        EVP_MD_CTX_free(md);
        return ovrin::base::base64Encode(std::span<const uint8_t>(sig, n),
                                         ovrin::base::Base64::UrlRaw);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Own own;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto cut = [&in]() {
        auto p = in.find('\0');
        std::string_view part = in.substr(0, p);
        in = p == std::string_view::npos ? std::string_view{} : in.substr(p + 1);
        return part;
    };
    auto payload = cut();
    std::string signature(cut());
    auto keyID = in;
    if (keyID == "self") signature = own.sign(payload);
    auto l = ovrin::hosts::Verify(payload, signature, keyID, own.keys);
    if (l && !ovrin::hosts::Valid(*l)) __builtin_trap();
    return 0;
}
