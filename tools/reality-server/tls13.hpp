// A minimal TLS 1.3 server (RFC 8446): the three AEAD suites, X25519 (with a
// HelloRetryRequest when the client's first hello has no X25519 share), one
// Ed25519 certificate, no client certificates, no resumption, no early data.
// The ClientHello has been read and parsed by the caller, which decides
// whether to talk TLS at all; after the handshake the connection is a plain
// stream of application data.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "net/conn.hpp"
#include "reality-server/crypto.hpp"
#include "reality-server/hello.hpp"

namespace ovrin::reality {

struct HandshakeConfig {
    const Ed25519* key = nullptr;   // signs CertificateVerify whatever the client offered
    base::Bytes certificate;        // DER, carrying key's public key
    std::vector<std::string> alpn;  // in the server's order of preference
    base::Duration timeout{std::chrono::seconds(10)};
    // Called with the second ClientHello after a HelloRetryRequest; an error
    // ends the handshake (the caller checks it still is the same client).
    std::function<base::Status(const ClientHello&)> checkRetry;
};

// One direction's record protection.
struct TrafficKeys {
    Cipher cipher = Cipher::Aes128Gcm;
    Hash hash = Hash::Sha256;
    base::Bytes secret, iv;
    std::unique_ptr<Aead> aead;
    uint64_t seq = 0;
    void set(Cipher c, Hash h, base::Bytes trafficSecret);
    void next();  // the KeyUpdate step
    std::array<uint8_t, 12> nonce() const;
};

// Reads whole TLS records from a connection, after whatever bytes were read
// before (the rest of the first flight).
class RecordReader {
  public:
    struct Record {
        uint8_t type = 0;
        base::Bytes body;
    };
    RecordReader(net::Conn& conn, base::Bytes pending) : conn_(conn), buf_(std::move(pending)) {}
    base::Result<Record> read();
    // Removes and returns the bytes read and not yet taken as records.
    base::Bytes take() {
        base::Bytes out(buf_.begin() + static_cast<long>(at_), buf_.end());
        buf_.clear();
        at_ = 0;
        return out;
    }

  private:
    net::Conn& conn_;
    base::Bytes buf_;
    size_t at_ = 0;
};

class TlsServerConn final : public net::Conn {
  public:
    TlsServerConn(net::ConnPtr inner, std::unique_ptr<RecordReader> reader, TrafficKeys rd,
                  TrafficKeys wr, std::string alpn);
    ~TlsServerConn() override;

    base::Result<size_t> read(std::span<uint8_t> buf) override;
    base::Status write(std::span<const uint8_t> data) override;
    base::Status closeWrite() override;
    void close() override { inner_->close(); }
    void interrupt() override { inner_->interrupt(); }
    void setReadDeadline(std::optional<base::SteadyTime> t) override { inner_->setReadDeadline(t); }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override {
        inner_->setWriteDeadline(t);
    }
    std::optional<base::AddrPort> localAddr() const override { return inner_->localAddr(); }
    std::optional<base::AddrPort> remoteAddr() const override { return inner_->remoteAddr(); }
    net::Handle handle() const override { return inner_->handle(); }

    const std::string& alpn() const { return alpn_; }
    // For a peer that stops using TLS (Vision's direct copy): the stream
    // underneath, and what was received and not yet read (plaintext, then raw
    // bytes); call the latter with no read in progress.
    net::Conn& raw() { return *inner_; }
    base::Bytes takeBuffered();

  private:
    base::Status send(uint8_t type, std::span<const uint8_t> data);  // takes writeMu_
    base::Status postHandshake(std::span<const uint8_t> msgs);

    net::ConnPtr inner_;
    std::unique_ptr<RecordReader> reader_;
    TrafficKeys rd_;
    std::mutex writeMu_;
    base::Bytes sealed_;  // under writeMu_: kept, so large writes do not map memory anew
    TrafficKeys wr_;
    std::string alpn_;
    base::Bytes plain_;
    size_t plainAt_ = 0;
    bool eof_ = false;
};

// Reads from `c` into `col` until the first flight is complete or cannot be
// a hello; a read error (the end of the stream, a deadline) is returned, with
// what was read so far left in the collector.
base::Result<HelloCollector::State> collectHello(net::Conn& c, HelloCollector& col);

// Runs the server side of the handshake on `inner` for the hello in `first`;
// on success the TLS connection has taken `inner` over.
base::Result<std::unique_ptr<TlsServerConn>> serverHandshake(net::ConnPtr& inner, FirstFlight first,
                                                             const ClientHello& hello,
                                                             const HandshakeConfig& cfg);

// Protects `plain` as one record of inner content type `type`, appended to out.
void sealRecord(TrafficKeys& keys, uint8_t type, std::span<const uint8_t> plain, base::Bytes& out);
inline base::Bytes sealRecord(TrafficKeys& keys, uint8_t type, std::span<const uint8_t> plain) {
    base::Bytes out;
    sealRecord(keys, type, plain, out);
    return out;
}
// Removes the protection of a record body; nullopt when it does not verify.
struct Inner {
    uint8_t type = 0;
    base::Bytes data;
};
std::optional<Inner> openRecord(TrafficKeys& keys, std::span<const uint8_t> body);

// The TLS 1.3 key schedule from the (EC)DHE secret, as both ends run it.
struct Schedule {
    Hash hash;
    base::Bytes handshakeSecret, masterSecret;
    Schedule(Hash h, std::span<const uint8_t> shared);
    base::Bytes derive(std::span<const uint8_t> secret, std::string_view label,
                       std::span<const uint8_t> transcript) const;
    base::Bytes finished(std::span<const uint8_t> trafficSecret,
                         std::span<const uint8_t> transcript) const;
};

struct Suite {
    uint16_t id;
    Cipher cipher;
    Hash hash;
};
const Suite* findSuite(uint16_t id);

}  // namespace ovrin::reality
