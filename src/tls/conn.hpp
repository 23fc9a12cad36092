// The TLS 1.3 client as a connection: the state machine of client.hpp driven
// over any stream (TCP, or a stream carried by the proxy core), so HTTP/2 and
// the proxy protocols run over it unchanged.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "net/conn.hpp"
#include "tls/client.hpp"

namespace ovrin::tls {

class ClientConn final : public net::Conn {
  public:
    // Runs before the ClientHello is sent; may rewrite it in place.
    using Prepare = std::function<base::Status(Client&)>;

    // Runs the handshake over `inner`, which the connection owns from then on
    // (also on failure, when it is closed). The context bounds the handshake.
    static base::Result<std::unique_ptr<ClientConn>> handshake(const base::Context& ctx,
                                                               net::ConnPtr inner, Config cfg,
                                                               const Prepare& prepare = {});
    ~ClientConn() override;

    base::Result<size_t> read(std::span<uint8_t> buf) override;
    base::Status write(std::span<const uint8_t> data) override;
    using net::Conn::write;
    // Sends close_notify and ends the sending direction underneath.
    base::Status closeWrite() override;
    void close() override;
    void interrupt() override { inner_->interrupt(); }
    void setReadDeadline(std::optional<base::SteadyTime> t) override { inner_->setReadDeadline(t); }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override {
        inner_->setWriteDeadline(t);
    }
    std::optional<base::AddrPort> localAddr() const override { return inner_->localAddr(); }
    std::optional<base::AddrPort> remoteAddr() const override { return inner_->remoteAddr(); }
    net::Handle handle() const override { return inner_->handle(); }

    // Sends a KeyUpdate; `requestPeer` asks the server to update too.
    base::Status keyUpdate(bool requestPeer);

    // Plaintext decrypted and not yet read, and received bytes not yet
    // decrypted: what a caller switching to the raw stream must drain first.
    size_t bufferedPlaintext() const;
    size_t bufferedRecords() const;
    // Removes both, plaintext first; call with no read in progress.
    Bytes takeBuffered();
    // The stream underneath the TLS layer.
    net::Conn& raw() { return *inner_; }
    // Lets one read open every whole record received, as far as the buffer
    // goes. Off by default: a peer may leave TLS after any record (Vision's
    // direct copy), and bytes after that record must stay raw.
    void setReadAhead(bool on) { readAhead_ = on; }
    // The settled handshake (ALPN, suite, group, certificates, raw hellos).
    const Client& client() const { return client_; }

  private:
    ClientConn(net::ConnPtr inner, Config cfg)
        : inner_(std::move(inner)), client_(std::move(cfg)) {}
    // Writes what the state machine queued; call with writeMu_ held.
    base::Status flushLocked();
    base::Status flush();

    net::ConnPtr inner_;
    mutable std::mutex stateMu_;  // the state machine
    std::mutex writeMu_;          // order of bytes on the stream; taken before stateMu_
    std::mutex readMu_;           // one reader at a time
    Client client_;
    Bytes sending_;
    Bytes readBuf_;  // under readMu_
    std::atomic<bool> readAhead_{false};
    // Plaintext into buf, with read-ahead from the records held; under stateMu_.
    size_t take(std::span<uint8_t> buf);
};

}  // namespace ovrin::tls
