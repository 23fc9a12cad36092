/*
 * Builds one self-signed certificate through OpenSSL and later hands out copies with the last 64
 * bytes replaced. That works because the signature is the final element of a certificate's DER and
 * an Ed25519 signature has a fixed size, so no length field changes.
 */
#include "reality-server/cert.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "reality-server/auth.hpp"

namespace ovrin::reality {

base::Result<CertTemplate> CertTemplate::make(const std::string& commonName) {
    auto key = Ed25519::generate();
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    if (!x) return base::fail("certificate: out of memory");
    uint8_t serial[16];
    base::randomFill(serial);
    // Clearing the top bit keeps the DER integer from needing an extra leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // X.509 versions count from zero, so 2 means v3.
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) &&
              X509_set_version(x.get(), 2) == 1;
    BN_free(bn);
    // Starting a day back tolerates client clocks that run behind.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400) &&
         X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 86400);
    X509_NAME* name = X509_get_subject_name(x.get());
    ok = ok && X509_NAME_add_entry_by_txt(
                   name, "CN", MBSTRING_UTF8,
                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1;
    // Signing comes last, over the finished fields; Ed25519 takes no separate digest, hence the
    // null.
    ok = ok && X509_set_issuer_name(x.get(), name) == 1 &&
         X509_set_pubkey(x.get(), static_cast<EVP_PKEY*>(key.pkey())) == 1 &&
         X509_sign(x.get(), static_cast<EVP_PKEY*>(key.pkey()), nullptr) > 0;
    if (!ok) return base::fail("certificate: cannot build");
    int len = i2d_X509(x.get(), nullptr);
    // Also ensures signedFor can step back 64 bytes from the end.
    if (len <= 64) return base::fail("certificate: cannot encode");
    base::Bytes der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    // The call advances p, so der.data() is not passed directly.
    i2d_X509(x.get(), &p);
    return CertTemplate(std::move(key), std::move(der));
}

base::Bytes CertTemplate::signedFor(const Key32& authKey) const {
    base::Bytes der = der_;
    auto sig = certificateSignature(authKey, key_.pub());
    std::copy(sig.begin(), sig.end(), der.end() - 64);
    return der;
}

}  // namespace ovrin::reality
