// The ordinary certificate check: the chain against the system's trusted
// roots (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply)
// and the leaf against the expected name.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "base/netip.hpp"
#include "tls/client.hpp"

namespace ovrin::tls {

namespace {

// The roots are loaded once: reading them is costly and they do not change
// while we run.
X509_STORE* roots() {
    // C++ initialises a function-local static once even when several threads arrive together, so
    // no lock is needed. Nothing frees the store, which serves every check until the process ends.
    static X509_STORE* store = [] {
        X509_STORE* s = X509_STORE_new();
        X509_STORE_set_default_paths(s);
        return s;
    }();
    return store;
}

struct Free {
    // The stack only borrows the chain's certificates.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

}  // namespace

base::Status verifyChain(std::span<const Bytes> certs, const std::string& name, base::Time now) {
    auto chain = parseChain(certs);
    if (!chain) return base::fail(chain.error());
    return verifyChain(*chain, name, now);
}

base::Result<Chain> parseChain(std::span<const Bytes> certs) {
    if (certs.empty()) return base::fail("tls: server sent no certificate");
    Chain out;
    for (const auto& der : certs) {
        // d2i_X509 moves p past the bytes it has read, which exposes leftovers: an 899-byte
        // certificate in a 900-byte entry leaves p one short of the end, and the whole chain is
        // refused.
        const uint8_t* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!x || p != der.data() + der.size()) {
            // X509_free ignores null, so both failures can share this cleanup.
            X509_free(x);
            return base::fail("tls: certificate does not parse");
        }
        out.emplace_back(x, X509_free);
    }
    return out;
}

base::Status verifyChain(const Chain& chain, const std::string& name, base::Time now) {
    // OpenSSL takes an empty name as "check no name", which would pass any
    // trusted certificate for any host.
    if (name.empty()) return base::fail("tls: no server name to check the certificate against");
    std::unique_ptr<STACK_OF(X509), Free> rest(sk_X509_new_null());
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest.get(), chain[i].get());
    std::unique_ptr<X509_STORE_CTX, Free> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), roots(), chain[0].get(), rest.get()) != 1)
        return base::fail("tls: certificate check could not start");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now.unix));
    if (auto ip = base::Addr::parse(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, ip->withoutZone().toString().c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    if (X509_verify_cert(ctx.get()) == 1) return {};
    int err = X509_STORE_CTX_get_error(ctx.get());
    if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return base::fail("tls: certificate is not valid for " + name);
    return base::fail(std::string("tls: certificate not trusted: ") +
                      X509_verify_cert_error_string(err));
}

}  // namespace ovrin::tls
