// The TLS 1.3 record layer as a pure state machine: received bytes go in,
// whole records come out decrypted; plaintext goes in, sealed records come
// out. No I/O happens here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tls/bytes.hpp"
#include "tls/crypto.hpp"

namespace ovrin::tls {

enum class ContentType : uint8_t {
    ChangeCipherSpec = 20,
    Alert = 21,
    Handshake = 22,
    ApplicationData = 23,
};

// Alert descriptions we send or name.
namespace alert {
inline constexpr uint8_t kCloseNotify = 0;
inline constexpr uint8_t kUnexpectedMessage = 10;
inline constexpr uint8_t kBadRecordMac = 20;
inline constexpr uint8_t kRecordOverflow = 22;
inline constexpr uint8_t kHandshakeFailure = 40;
inline constexpr uint8_t kBadCertificate = 42;
inline constexpr uint8_t kUnsupportedCertificate = 43;
inline constexpr uint8_t kCertificateExpired = 45;
inline constexpr uint8_t kCertificateUnknown = 46;
inline constexpr uint8_t kIllegalParameter = 47;
inline constexpr uint8_t kUnknownCa = 48;
inline constexpr uint8_t kDecodeError = 50;
inline constexpr uint8_t kDecryptError = 51;
inline constexpr uint8_t kProtocolVersion = 70;
inline constexpr uint8_t kInternalError = 80;
inline constexpr uint8_t kUserCanceled = 90;
inline constexpr uint8_t kMissingExtension = 109;
inline constexpr uint8_t kUnsupportedExtension = 110;
inline constexpr uint8_t kNoApplicationProtocol = 120;
}  // namespace alert
std::string alertName(uint8_t description);

// A protocol failure: the alert to send and the text for the caller.
struct Fault {
    uint8_t Alert = alert::kInternalError;
    std::string Text;
};

inline constexpr size_t kMaxPlaintext = 16384;

class RecordLayer {
  public:
    struct Record {
        ContentType Type;
        View Data;  // valid until the next call
    };

    void feed(View in);
    // The next whole record, or nullopt when more bytes are needed.
    std::expected<std::optional<Record>, Fault> next();
    // Received bytes not yet taken as records.
    size_t buffered() const { return in_.size() - off_; }
    // Removes and returns them.
    Bytes take() {
        Bytes out(in_.begin() + static_cast<ptrdiff_t>(off_), in_.end());
        in_.clear();
        off_ = 0;
        return out;
    }

    void setReadKey(uint16_t suite, View secret);
    void setWriteKey(uint16_t suite, View secret);
    bool readProtected() const { return read_ != nullptr; }
    bool writeProtected() const { return write_ != nullptr; }

    // Appends `data` as records of at most `maxPlain` bytes each; protected
    // once a write key is set (change_cipher_spec never is).
    void write(ContentType type, View data, Bytes& out, size_t maxPlain = kMaxPlaintext);

  private:
    struct Direction {
        std::unique_ptr<Aead> aead;
        uint64_t seq = 0;
    };
    std::unique_ptr<Direction> read_, write_;
    Bytes in_;
    size_t off_ = 0;
    Bytes plain_;  // the last opened record
};

}  // namespace ovrin::tls
