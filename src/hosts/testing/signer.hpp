// A signing key for tests and fuzzing: an Ed25519 key made for the run, whose
// public half goes in a key table and whose signatures Verify checks.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.hpp"

namespace ovrin::hosts::testing {

struct Signer {
    EVP_PKEY* key = nullptr;
    Signer() {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_keygen(c, &key);
        EVP_PKEY_CTX_free(c);
    }
    ~Signer() { EVP_PKEY_free(key); }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    std::string publicKey() const {
        uint8_t raw[32];
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &n);
        return base::base64Encode(std::span<const uint8_t>(raw, n), base::Base64::UrlRaw);
    }
    std::string sign(std::string_view msg) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
        uint8_t sig[64];
        size_t n = sizeof sig;
        EVP_DigestSign(md, sig, &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
        EVP_MD_CTX_free(md);
        return base::base64Encode(std::span<const uint8_t>(sig, n), base::Base64::UrlRaw);
    }
};

}  // namespace ovrin::hosts::testing
