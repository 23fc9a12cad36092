/*
 * Cuts a received byte stream into TLS 1.3 records, opening the protected ones, and frames
 * outgoing data, sealing it once a write key is set. Input gathers in one buffer that feed() fills
 * and next() walks by moving an offset, so a partial record waits there for more bytes. Each
 * direction has its own key and sequence number, and installing a key restarts that count at zero,
 * so keys must change at the same record boundary as the peer's.
 */
#include "tls/record.hpp"

#include <algorithm>
#include <array>

namespace ovrin::tls {

namespace {

// Expands the secret twice under different labels; the suite fixes the hash and the key length,
// while the IV is 12 bytes for every suite.
std::unique_ptr<Aead> aeadFor(uint16_t suite, View secret) {
    HashKind h = suiteHash(suite);
    Bytes key = hkdfExpandLabel(h, secret, "key", {}, suiteKeyLen(suite));
    Bytes iv = hkdfExpandLabel(h, secret, "iv", {}, 12);
    return std::make_unique<Aead>(suite, key, iv);
}

}  // namespace

std::string alertName(uint8_t d) {
    switch (d) {
        case 0:
            return "close_notify";
        case 10:
            return "unexpected_message";
        case 20:
            return "bad_record_mac";
        case 22:
            return "record_overflow";
        case 40:
            return "handshake_failure";
        case 42:
            return "bad_certificate";
        case 43:
            return "unsupported_certificate";
        case 44:
            return "certificate_revoked";
        case 45:
            return "certificate_expired";
        case 46:
            return "certificate_unknown";
        case 47:
            return "illegal_parameter";
        case 48:
            return "unknown_ca";
        case 49:
            return "access_denied";
        case 50:
            return "decode_error";
        case 51:
            return "decrypt_error";
        case 70:
            return "protocol_version";
        case 71:
            return "insufficient_security";
        case 80:
            return "internal_error";
        case 86:
            return "inappropriate_fallback";
        case 90:
            return "user_canceled";
        case 109:
            return "missing_extension";
        case 110:
            return "unsupported_extension";
        case 112:
            return "unrecognized_name";
        case 113:
            return "bad_certificate_status_response";
        case 115:
            return "unknown_psk_identity";
        case 116:
            return "certificate_required";
        case 120:
            return "no_application_protocol";
        default:
            return "alert " + std::to_string(d);
    }
}

// Drops consumed bytes before appending: a fully read buffer is cleared, a partly read one is
// shifted only past 65536 consumed bytes, so small reads don't move the tail each time. Record
// data that points into this buffer must be used before the call.
void RecordLayer::feed(View in) {
    if (off_ > 0 && off_ == in_.size()) {
        in_.clear();
        off_ = 0;
    } else if (off_ > (1 << 16)) {
        in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(off_));
        off_ = 0;
    }
    in_.insert(in_.end(), in.begin(), in.end());
}

std::expected<std::optional<RecordLayer::Record>, Fault> RecordLayer::next() {
    if (buffered() < 5) return std::nullopt;
    const uint8_t* h = in_.data() + off_;
    uint8_t type = h[0];
    // Big-endian length: bytes 0x40 0x11 give 16401.
    size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
    if (type < 20 || type > 23)
        return std::unexpected(
            Fault{alert::kUnexpectedMessage, "tls: unknown record type " + std::to_string(type)});
    // The legacy version is 0x0303, or 0x0301 in a server's first answer.
    if (h[1] != 3 || (h[2] != 1 && h[2] != 3))
        return std::unexpected(Fault{alert::kProtocolVersion, "tls: bad record version"});
    // The limit of 16640 is tested from the header alone, before waiting for a body that would
    // have to be buffered.
    if (len > kMaxPlaintext + 256)
        return std::unexpected(Fault{alert::kRecordOverflow, "tls: record too large"});
    if (buffered() < 5 + len) return std::nullopt;
    View header(h, 5);
    View body(h + 5, len);
    // Consumed before the checks below, so a record they refuse is not parsed again. Only the
    // offset moves, which keeps header and body valid.
    off_ += 5 + len;

    auto ct = static_cast<ContentType>(type);
    if (!read_ || ct != ContentType::ApplicationData) {
        if (ct == ContentType::ApplicationData)
            return std::unexpected(
                Fault{alert::kUnexpectedMessage, "tls: application data before the handshake"});
        if (len > kMaxPlaintext)
            return std::unexpected(Fault{alert::kRecordOverflow, "tls: record too large"});
        if (len == 0) return std::unexpected(Fault{alert::kUnexpectedMessage, "tls: empty record"});
        return Record{ct, body};
    }
    // The header is authenticated along with the body. The sequence number must match the sender's
    // count, so it advances only after a record opens.
    if (!read_->aead->open(read_->seq, header, body, plain_))
        return std::unexpected(Fault{alert::kBadRecordMac, "tls: record authentication failed"});
    ++read_->seq;
    // TLSInnerPlaintext: content, the real type, then zero padding.
    size_t end = plain_.size();
    while (end > 0 && plain_[end - 1] == 0) --end;
    if (end == 0)
        return std::unexpected(Fault{alert::kUnexpectedMessage, "tls: record without a type"});
    // Content "hi", type 23 and two zeros make five bytes: end drops to 3, the type sits at index
    // 2 and the data is the first 2 bytes.
    uint8_t inner = plain_[end - 1];
    if (inner < 21 || inner > 23)
        return std::unexpected(Fault{alert::kUnexpectedMessage, "tls: bad inner record type"});
    if (end - 1 > kMaxPlaintext)
        return std::unexpected(Fault{alert::kRecordOverflow, "tls: record too large"});
    return Record{static_cast<ContentType>(inner), View(plain_.data(), end - 1)};
}

void RecordLayer::setReadKey(uint16_t suite, View secret) {
    read_ = std::make_unique<Direction>();
    read_->aead = aeadFor(suite, secret);
}

void RecordLayer::setWriteKey(uint16_t suite, View secret) {
    write_ = std::make_unique<Direction>();
    write_->aead = aeadFor(suite, secret);
}

void RecordLayer::write(ContentType type, View data, Bytes& out, size_t maxPlain) {
    // With a limit of 0 the loop below would never shorten data and never end, hence the lower
    // bound of 1.
    maxPlain = std::clamp<size_t>(maxPlain, 1, kMaxPlaintext);
    bool seal = write_ && type != ContentType::ChangeCipherSpec;
    // Runs at least once, so empty data still yields one record; 20000 bytes at the default limit
    // yield records of 16384 and 3616.
    do {
        size_t n = std::min(maxPlain, data.size());
        View part = data.first(n);
        data = data.subspan(n);
        size_t at = out.size();
        out.push_back(static_cast<uint8_t>(seal ? ContentType::ApplicationData : type));
        out.push_back(3);
        out.push_back(3);
        size_t recLen = seal ? n + 1 + Aead::kTagLen : n;
        out.push_back(static_cast<uint8_t>(recLen >> 8));
        out.push_back(static_cast<uint8_t>(recLen));
        if (!seal) {
            out.insert(out.end(), part.begin(), part.end());
            continue;
        }
        // The inner plaintext (content and type) goes where its ciphertext
        // belongs and is sealed there.
        std::array<uint8_t, 5> header;
        // Copied because the inserts below may reallocate out, which would leave a view of the
        // header dangling.
        std::copy_n(out.begin() + static_cast<ptrdiff_t>(at), 5, header.begin());
        out.insert(out.end(), part.begin(), part.end());
        out.push_back(static_cast<uint8_t>(type));
        write_->aead->sealInPlace(write_->seq++, header, out, at + 5);
    } while (!data.empty());
}

}  // namespace ovrin::tls
