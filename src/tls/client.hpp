// The TLS 1.3 client handshake and connection as a pure state machine:
// received bytes in, bytes to send and plaintext out. It builds the
// ClientHello from a browser description, lets the caller rewrite it before
// it goes out, and lets a hook replace the certificate check.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "tls/bytes.hpp"
#include "tls/crypto.hpp"
#include "tls/hello.hpp"
#include "tls/record.hpp"

namespace ovrin::tls {

// What a certificate hook decides beyond accepting the chain.
struct Verdict {
    // The certificate was authenticated by other means (its key is known to
    // the caller), so an Ed25519 CertificateVerify is taken even though a
    // browser hello does not offer that scheme.
    bool AcceptEd25519 = false;
};
// Sees the server's certificates (DER, leaf first); an error fails the
// handshake with a bad_certificate alert.
using VerifyHook = std::function<base::Result<Verdict>(std::span<const Bytes> certs)>;

struct Config {
    // Sent as SNI (unless an IP address) and checked against the certificate.
    std::string ServerName;
    // The browser to look like; empty: Chrome.
    std::optional<HelloSpec> Hello;
    // Replaces the description's ALPN list when set.
    std::optional<std::vector<std::string>> ALPN;
    // Replaces the chain and name check when set.
    VerifyHook Verify;
    // The time certificates are checked at; empty: the system clock.
    base::Clock Now;
};

// Certificates parsed once (parsing is costly in OpenSSL 3).
using Chain = std::vector<std::shared_ptr<X509>>;
base::Result<Chain> parseChain(std::span<const Bytes> certs);
// Checks a chain (leaf first) against the system's trusted roots and the
// leaf against `name` (a host name or an IP address).
base::Status verifyChain(std::span<const Bytes> certs, const std::string& name, base::Time now);
base::Status verifyChain(const Chain& chain, const std::string& name, base::Time now);

class Client {
  public:
    explicit Client(Config cfg);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Builds the ClientHello and its key shares without sending it.
    base::Status build();
    // The ClientHello message (handshake header included) as it will be
    // sent; callers may rewrite bytes in place (the session id) before
    // sendHello().
    Bytes& rawHello() { return hello_; }
    const std::vector<KeyShare>& keyShares() const { return hstate_.Shares; }
    const HelloSpec& spec() const { return spec_; }
    // Queues the ClientHello for sending; the hello is final from here.
    void sendHello();

    // Takes received bytes. A failure is final: the alert for the peer is
    // queued in output() and the same error is returned from then on.
    base::Status feed(View in);
    // Bytes to send to the peer, in order; the caller empties it.
    Bytes& output() { return out_; }

    bool handshakeDone() const { return state_ == kConnected || state_ == kClosed; }
    // The peer sent close_notify.
    bool peerClosed() const { return peerClosed_; }
    const std::optional<base::Error>& failure() const { return failure_; }

    // Plaintext received and not yet read.
    size_t buffered() const { return plain_.size() - plainOff_; }
    size_t read(std::span<uint8_t> out);
    // Seals application data into output().
    base::Status write(View data);
    // Sends a KeyUpdate and moves to the next write key; `requestPeer` asks
    // the peer to do the same.
    base::Status keyUpdate(bool requestPeer);
    // Queues close_notify.
    void closeNotify();

    // Received bytes not yet decrypted (the record layer's buffer).
    size_t bufferedRecords() const { return records_.buffered(); }

    // What the handshake settled.
    const std::string& alpn() const { return alpn_; }
    uint16_t cipherSuite() const { return suite_; }
    uint16_t group() const { return group_; }
    bool retried() const { return retried_; }
    const Bytes& rawServerHello() const { return serverHello_; }
    const std::vector<Bytes>& peerCertificates() const { return certs_; }
    // KeyUpdates taken from the peer so far.
    int peerKeyUpdates() const { return peerKeyUpdates_; }

  private:
    enum State {
        kStart,
        kWaitServerHello,
        kWaitEncryptedExtensions,
        kWaitCertificate,
        kWaitCertificateVerify,
        kWaitFinished,
        kConnected,
        kClosed,
    };

    std::expected<void, Fault> onRecord(ContentType type, View data);
    std::expected<void, Fault> onHandshake(uint8_t type, View body, View whole);
    std::expected<void, Fault> onServerHello(View body, View whole);
    std::expected<void, Fault> onEncryptedExtensions(View body);
    std::expected<void, Fault> onCertificate(View body);
    std::expected<void, Fault> onCertificateVerify(View body);
    std::expected<void, Fault> onFinished(View body);
    std::expected<void, Fault> onKeyUpdate(View body);
    void sendHandshake(View msg);
    void sendCompatCcs();
    base::Status failWith(const Fault& f);

    Config cfg_;
    HelloSpec spec_;
    HelloState hstate_;
    std::vector<std::string> offeredAlpn_;
    Bytes hello_;
    State state_ = kStart;
    RecordLayer records_;
    Transcript transcript_;
    Bytes hsBuf_;
    Bytes out_;
    Bytes plain_;
    size_t plainOff_ = 0;
    std::optional<base::Error> failure_;

    uint16_t suite_ = 0;
    uint16_t group_ = 0;
    bool retried_ = false;
    int peerKeyUpdates_ = 0;
    bool ccsSent_ = false;
    bool peerClosed_ = false;
    bool certRequested_ = false;
    bool alps_ = false;
    bool ed25519Allowed_ = false;
    Bytes certRequestContext_;
    size_t maxWrite_ = kMaxPlaintext;
    Bytes serverHello_;
    std::vector<Bytes> certs_;
    Chain chain_;
    std::string alpn_;
    Bytes handshakeSecret_, clientHs_, serverHs_, clientAp_, serverAp_;
};

}  // namespace ovrin::tls
