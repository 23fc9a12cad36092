// The server's certificate: a self-signed Ed25519 certificate made once at
// start, whose signature field is replaced per connection by the HMAC that
// tells our clients the server is genuine.
#pragma once

#include <string>

#include "base/error.hpp"
#include "reality-server/crypto.hpp"

namespace ovrin::reality {

class CertTemplate {
  public:
    // A fresh key and a certificate naming `commonName`.
    static base::Result<CertTemplate> make(const std::string& commonName);
    const Ed25519& key() const { return key_; }
    const base::Bytes& der() const { return der_; }
    // The certificate with its last 64 bytes (the Ed25519 signature value)
    // replaced by the HMAC under `authKey`.
    base::Bytes signedFor(const Key32& authKey) const;

  private:
    CertTemplate(Ed25519 key, base::Bytes der) : key_(std::move(key)), der_(std::move(der)) {}
    Ed25519 key_;
    base::Bytes der_;
};

}  // namespace ovrin::reality
