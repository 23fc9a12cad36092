/*
 * Runs the server side of a TLS 1.3 handshake and then carries the encrypted stream. collectHello
 * gathers the first flight; serverHandshake picks a suite, asks for a second hello if the X25519
 * share is missing, derives keys through Schedule, sends its flight and checks the client's
 * Finished. The transcript grows message by message, and each secret, signature and Finished
 * depends on exactly what it holds at that moment. On success the connection, the reader with its
 * leftover bytes and the application keys pass to TlsServerConn. Each TrafficKeys counts its own
 * records, so records must be sealed and opened in stream order.
 */
#include "reality-server/tls13.hpp"

#include <algorithm>
#include <cstring>

#include "wg/crypto.hpp"

namespace ovrin::reality {

namespace {

using base::Bytes;

constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
// These are handshake message types, a separate number space from the record types above: 20 is a
// change of cipher spec in one and a Finished in the other.
constexpr uint8_t kServerHello = 2, kEncryptedExtensions = 8, kCertificate = 11,
                  kCertificateVerify = 15, kFinished = 20, kKeyUpdate = 24, kMessageHash = 254;
// The largest plaintext a record may carry, 16384 bytes, without the inner type byte. Writing
// splits at it and reading rejects more.
constexpr size_t kMaxPlain = 1 << 14;

// The random of a ServerHello that is a HelloRetryRequest.
constexpr uint8_t kRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// The order here expresses no preference, since serverHandshake follows the client's list.
constexpr Suite kSuites[] = {
    {0x1301, Cipher::Aes128Gcm, Hash::Sha256},
    {0x1302, Cipher::Aes256Gcm, Hash::Sha384},
    {0x1303, Cipher::Chacha20Poly1305, Hash::Sha256},
};

// Appends big-endian numbers and length-prefixed vectors.
struct Out {
    Bytes b;
    void num(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void bytes(std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
    // Writes an n-byte length placeholder; close() fills it in.
    size_t open(int n) {
        num(0, n);
        return b.size();
    }
    // Here at is the index just past the placeholder, so it stays good when b reallocates. If
    // open(2) returns 12 and five bytes follow, b has 17 bytes and positions 10 and 11 become 00
    // 05.
    void close(size_t at, int n) {
        size_t len = b.size() - at;
        for (int i = 0; i < n; ++i) b[at - n + i] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
    }
};

Bytes message(uint8_t type, const Bytes& body) {
    Out o;
    o.num(type, 1);
    o.num(body.size(), 3);
    o.bytes(body);
    return o.b;
}

// Appends to out, so several records can leave in one write. It doesn't split the body, which must
// fit a single record.
void plainRecord(Bytes& out, uint8_t type, std::span<const uint8_t> body) {
    Out o;
    o.num(type, 1);
    o.num(0x0303, 2);
    o.num(body.size(), 2);
    o.bytes(body);
    out.insert(out.end(), o.b.begin(), o.b.end());
}

// Builds both the ServerHello and the HelloRetryRequest, which share a message type and differ in
// the random and in the key_share content. The client's session id is echoed in both.
Bytes serverHello(std::span<const uint8_t> random, const ClientHello& ch, uint16_t suite,
                  std::span<const uint8_t> share, bool retry) {
    Out o;
    o.num(0x0303, 2);
    o.bytes(random);
    o.num(ch.sessionId.size(), 1);
    o.bytes(ch.sessionId);
    o.num(suite, 2);
    o.num(0, 1);
    size_t exts = o.open(2);
    o.num(43, 2);  // supported_versions
    o.num(2, 2);
    o.num(0x0304, 2);
    o.num(51, 2);  // key_share
    size_t ks = o.open(2);
    o.num(kGroupX25519, 2);
    // A retry names just the wanted group, so the extension holds 2 bytes. A real share adds its
    // own length and key: 2 + 2 + 32 = 36 bytes for X25519.
    if (!retry) {
        o.num(share.size(), 2);
        o.bytes(share);
    }
    o.close(ks, 2);
    o.close(exts, 2);
    return message(kServerHello, o.b);
}

base::Error tlsError(const std::string& what) {
    return base::Error("tls: " + what);
}

// Handshake messages arriving in plaintext or decrypted records.
class Messages {
  public:
    void add(std::span<const uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
    // The next whole message (header included), if buffered.
    std::optional<Bytes> next() {
        if (buf_.size() < 4) return std::nullopt;
        size_t len = (size_t{buf_[1]} << 16) | (size_t{buf_[2]} << 8) | buf_[3];
        // A message may span records. With a body length of 36 it takes 40 buffered bytes; at 30
        // nothing is removed and the caller adds another record.
        if (buf_.size() < 4 + len) return std::nullopt;
        Bytes m(buf_.begin(), buf_.begin() + 4 + static_cast<long>(len));
        buf_.erase(buf_.begin(), buf_.begin() + 4 + static_cast<long>(len));
        return m;
    }
    // Callers use this to refuse bytes that follow a message after which the keys or the state
    // change.
    bool empty() const { return buf_.empty(); }
    size_t size() const { return buf_.size(); }

  private:
    Bytes buf_;
};

std::string alertText(std::span<const uint8_t> a) {
    // The first byte is the level and the second the description, which is the one reported.
    return a.size() == 2 ? "alert " + std::to_string(a[1]) : "malformed alert";
}

}  // namespace

const Suite* findSuite(uint16_t id) {
    for (const auto& s : kSuites)
        if (s.id == id) return &s;
    return nullptr;
}

// Installs a new secret with its key and IV. The count restarts at zero, which is sound because
// the key is new; the secret is kept for next() and for the Finished computation.
void TrafficKeys::set(Cipher c, Hash h, Bytes trafficSecret) {
    cipher = c;
    hash = h;
    secret = std::move(trafficSecret);
    aead = std::make_unique<Aead>(c, expandLabel(h, secret, "key", {}, keySize(c)));
    iv = expandLabel(h, secret, "iv", {}, 12);
    seq = 0;
}

// The new secret is computed from the old one before set() overwrites it. Both ends must step at
// the same record, or later records fail to open.
void TrafficKeys::next() {
    set(cipher, hash, expandLabel(hash, secret, "traffic upd", {}, hashSize(hash)));
}

std::array<uint8_t, 12> TrafficKeys::nonce() const {
    std::array<uint8_t, 12> n{};
    std::copy(iv.begin(), iv.end(), n.begin());
    // The record number is XORed big-endian into the last 8 of the 12 bytes. For record 258, which
    // is 0x0102, byte 10 is XORed with 1 and byte 11 with 2, so no two records under one key share
    // a nonce.
    for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
    return n;
}

void sealRecord(TrafficKeys& keys, uint8_t type, std::span<const uint8_t> plain, Bytes& out) {
    // The length counts the hidden type byte and the tag. The header must be complete before
    // sealing because it is authenticated with the data; it shows application data whatever the
    // real type is.
    size_t len = plain.size() + 1 + kTagSize;
    const uint8_t header[5] = {kApplicationData, 3, 3, static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(len)};
    out.insert(out.end(), header, header + 5);
    auto n = keys.nonce();
    keys.aead->seal(n, header, {plain, std::span(&type, 1)}, out);
    ++keys.seq;
}

std::optional<Inner> openRecord(TrafficKeys& keys, std::span<const uint8_t> body) {
    // The reader keeps just the type and body, so the authenticated header is rebuilt from the
    // body length.
    uint8_t header[5] = {kApplicationData, 3, 3, static_cast<uint8_t>(body.size() >> 8),
                         static_cast<uint8_t>(body.size())};
    auto n = keys.nonce();
    auto plain = keys.aead->open(n, header, body);
    if (!plain) return std::nullopt;
    ++keys.seq;
    while (!plain->empty() && plain->back() == 0) plain->pop_back();
    // After the zero padding is gone the last byte is the type, so "hi", 23, 0, 0 yields type 23
    // with "hi". A record of nothing but zeros has no type and is refused.
    if (plain->empty() || plain->size() > kMaxPlain + 1) return std::nullopt;
    Inner in;
    in.type = plain->back();
    plain->pop_back();
    in.data = std::move(*plain);
    return in;
}

// Runs the key schedule without a pre-shared key, so a block of zeros stands in for it. Each stage
// is extracted from a value derived from the previous one; the shared secret enters at the
// handshake stage, and the master secret follows from that.
Schedule::Schedule(Hash h, std::span<const uint8_t> shared) : hash(h) {
    Bytes zero(hashSize(h));
    auto early = hkdfExtract(h, zero, zero);
    auto empty = digest(h, {});
    auto derived = expandLabel(h, early, "derived", empty, hashSize(h));
    handshakeSecret = hkdfExtract(h, derived, shared);
    derived = expandLabel(h, handshakeSecret, "derived", empty, hashSize(h));
    masterSecret = hkdfExtract(h, derived, zero);
}

// Takes the raw transcript and hashes it here. The caller must call it at the right point, since
// one more message gives a different secret.
Bytes Schedule::derive(std::span<const uint8_t> secret, std::string_view label,
                       std::span<const uint8_t> transcript) const {
    return expandLabel(hash, secret, label, digest(hash, transcript), hashSize(hash));
}

// The MAC key comes from the sender's handshake traffic secret, so the server's and the client's
// Finished differ even over the same transcript.
Bytes Schedule::finished(std::span<const uint8_t> trafficSecret,
                         std::span<const uint8_t> transcript) const {
    auto key = expandLabel(hash, trafficSecret, "finished", {}, hashSize(hash));
    return hmac(hash, key, digest(hash, transcript));
}

// Returns one record and keeps surplus bytes for the next call. at_ moves forward after the whole
// record has arrived, so a failed read leaves the partial record buffered and a later call starts
// again at its header.
base::Result<RecordReader::Record> RecordReader::read() {
    auto fill = [&](size_t need) -> base::Status {
        while (buf_.size() - at_ < need) {
            uint8_t tmp[16384];
            auto n = conn_.read(tmp);
            if (!n) return base::fail(n.error());
            buf_.insert(buf_.end(), tmp, tmp + *n);
        }
        return {};
    };
    if (at_ > 0 && at_ == buf_.size()) {
        buf_.clear();
        at_ = 0;
    }
    if (auto st = fill(5); !st) return base::fail(st.error());
    // Valid until the next fill, which may reallocate buf_, so the type and length are taken out
    // before the body is awaited.
    const uint8_t* h = buf_.data() + at_;
    size_t len = (size_t{h[3]} << 8) | h[4];
    // The 256 extra bytes allow for the inner type, tag and padding of an encrypted record, which
    // makes 16640 the largest body. Checking before the fill bounds what is buffered.
    if (h[1] != 3 || len > kMaxPlain + 256) return base::fail(tlsError("bad record"));
    Record r;
    r.type = h[0];
    if (auto st = fill(5 + len); !st) return base::fail(st.error());
    r.body.assign(buf_.begin() + static_cast<long>(at_ + 5),
                  buf_.begin() + static_cast<long>(at_ + 5 + len));
    at_ += 5 + len;
    // Drops the consumed front once it passes 64 KiB, so a buffer that never empties exactly
    // doesn't grow for ever, while most reads avoid moving bytes.
    if (at_ > (1 << 16)) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at_));
        at_ = 0;
    }
    return r;
}

// Bytes go to col as they come, so after a read error the caller still finds the earlier ones
// there and can relay them.
base::Result<HelloCollector::State> collectHello(net::Conn& c, HelloCollector& col) {
    uint8_t buf[16384];
    for (;;) {
        auto n = c.read(buf);
        if (!n) return base::fail(n.error());
        if (auto st = col.feed(std::span(buf, *n)); st != HelloCollector::State::More) return st;
    }
}

// Takes ownership of inner in the last step alone; after a failure the caller still holds the
// connection. The first hello is passed both parsed and as raw bytes, because the transcript needs
// the exact encoding.
base::Result<std::unique_ptr<TlsServerConn>> serverHandshake(net::ConnPtr& inner, FirstFlight first,
                                                             const ClientHello& firstHello,
                                                             const HandshakeConfig& cfg) {
    if (!firstHello.offersTls13()) return base::fail(tlsError("client offers no TLS 1.3"));
    const Suite* suite = nullptr;
    // The first suite in the client's order that is also in the table wins, and it fixes the hash
    // for the whole handshake.
    for (uint16_t id : firstHello.cipherSuites)
        if ((suite = findSuite(id))) break;
    if (!suite) return base::fail(tlsError("no shared cipher suite"));
    const Hash h = suite->hash;

    inner->setDeadline(base::SteadyClock::now() + cfg.timeout);
    // Bytes that came after the hello belong to the next records. With 600 raw bytes of which 517
    // were used, the reader starts with the other 83.
    Bytes rest(first.raw.begin() + static_cast<long>(first.used), first.raw.end());
    auto reader = std::make_unique<RecordReader>(*inner, std::move(rest));
    Bytes transcript = first.message;
    Bytes out;
    ClientHello hello = firstHello;

    const bool retried = !hello.share(kGroupX25519);
    if (retried) {
        if (std::find(hello.groups.begin(), hello.groups.end(), kGroupX25519) == hello.groups.end())
            return base::fail(tlsError("client supports no X25519"));
        // The transcript restarts from a hash of the first hello (RFC 8446 4.4.1).
        Bytes hashed = {kMessageHash, 0, 0, static_cast<uint8_t>(hashSize(h))};
        auto d = digest(h, transcript);
        hashed.insert(hashed.end(), d.begin(), d.end());
        auto hrr = serverHello(kRetryRandom, hello, suite->id, {}, true);
        transcript = hashed;
        transcript.insert(transcript.end(), hrr.begin(), hrr.end());
        plainRecord(out, kHandshake, hrr);
        plainRecord(out, kChangeCipherSpec, Bytes{1});
        if (auto st = inner->write(out); !st) return base::fail(st.error());
        out.clear();

        Messages msgs;
        std::optional<Bytes> ch2;
        while (!(ch2 = msgs.next())) {
            auto r = reader->read();
            if (!r) return base::fail(r.error());
            // The client may send this record for compatibility with older middleboxes; it carries
            // nothing and stays out of the transcript.
            if (r->type == kChangeCipherSpec) continue;
            if (r->type != kHandshake) return base::fail(tlsError("unexpected record"));
            msgs.add(r->body);
            if (msgs.size() > kMaxHello) return base::fail(tlsError("hello too long"));
        }
        // The second hello must end its record, since the server answers it next and the client's
        // following messages are encrypted.
        if (!msgs.empty()) return base::fail(tlsError("data after second hello"));
        auto parsed = parseClientHello(*ch2);
        if (!parsed) return base::fail(parsed.error());
        // The retry may change the key share but not the session id, and the suite already chosen
        // must still be offered. Exactly one share, for X25519, is accepted, and early data is
        // not.
        if (parsed->sessionId != hello.sessionId ||
            std::find(parsed->cipherSuites.begin(), parsed->cipherSuites.end(), suite->id) ==
                parsed->cipherSuites.end() ||
            !parsed->share(kGroupX25519) || parsed->keyShares.size() != 1 || parsed->earlyData)
            return base::fail(tlsError("second hello does not follow the retry"));
        if (cfg.checkRetry) {
            if (auto st = cfg.checkRetry(*parsed); !st) return base::fail(st.error());
        }
        hello = std::move(*parsed);
        transcript.insert(transcript.end(), ch2->begin(), ch2->end());
    }

    auto eph = X25519::generate();
    // The share is present on both paths: without it the first hello led to the retry, and the
    // check there demands it.
    auto shared = eph.dh(hello.share(kGroupX25519)->key);
    if (!shared) return base::fail(tlsError("unusable key share"));
    uint8_t random[32];
    base::randomFill(random);
    auto sh = serverHello(random, hello, suite->id, eph.pub, false);
    transcript.insert(transcript.end(), sh.begin(), sh.end());
    plainRecord(out, kHandshake, sh);
    // On the retry path this record already went out with the retry request.
    if (!retried) plainRecord(out, kChangeCipherSpec, Bytes{1});

    Schedule ks(h, *shared);
    TrafficKeys cHs, sHs;
    // Both handshake secrets cover the transcript up to and including the ServerHello, so they
    // must be derived before the encrypted messages are appended.
    auto cHsSecret = ks.derive(ks.handshakeSecret, "c hs traffic", transcript);
    cHs.set(suite->cipher, h, cHsSecret);
    sHs.set(suite->cipher, h, ks.derive(ks.handshakeSecret, "s hs traffic", transcript));

    std::string alpn;
    // The server's order decides: with h2 before http/1.1 here, a client that offers both gets h2
    // whatever its own order. Without a match the extension is left out and the handshake goes on.
    for (const auto& want : cfg.alpn) {
        if (std::find(hello.alpn.begin(), hello.alpn.end(), want) != hello.alpn.end()) {
            alpn = want;
            break;
        }
    }
    Out ee;
    size_t exts = ee.open(2);
    if (!alpn.empty()) {
        ee.num(16, 2);
        // Three nested lengths: for "h2" the list holds 1 + 2 = 3 bytes, the extension body 5 and
        // the extensions block 9.
        size_t e = ee.open(2);
        size_t list = ee.open(2);
        ee.num(alpn.size(), 1);
        ee.bytes(base::asBytes(alpn));
        ee.close(list, 2);
        ee.close(e, 2);
    }
    ee.close(exts, 2);
    Bytes flight = message(kEncryptedExtensions, ee.b);

    Out cert;
    cert.num(0, 1);  // certificate_request_context
    size_t list = cert.open(3);
    cert.num(cfg.certificate.size(), 3);
    cert.bytes(cfg.certificate);
    cert.num(0, 2);  // no extensions
    cert.close(list, 3);
    auto cm = message(kCertificate, cert.b);
    flight.insert(flight.end(), cm.begin(), cm.end());
    // The certificate must be in the transcript before it is hashed for the signature below.
    transcript.insert(transcript.end(), flight.begin(), flight.end());

    static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
    Out toSign;
    // The signed content is 64 spaces, the context string, a zero byte and the transcript hash: 64
    // + 33 + 1 + 32 = 130 bytes with SHA-256.
    for (int i = 0; i < 64; ++i) toSign.num(0x20, 1);
    toSign.bytes(base::asBytes(kContext));
    toSign.num(0, 1);
    toSign.bytes(digest(h, transcript));
    const Bytes& signed_ = toSign.b;
    auto sig = cfg.key->sign(signed_);
    Out cv;
    cv.num(0x0807, 2);  // ed25519
    cv.num(sig.size(), 2);
    cv.bytes(sig);
    auto cvm = message(kCertificateVerify, cv.b);
    transcript.insert(transcript.end(), cvm.begin(), cvm.end());
    // Covers the CertificateVerify just appended, so the two can't be swapped.
    auto fin = message(kFinished, ks.finished(sHs.secret, transcript));
    transcript.insert(transcript.end(), fin.begin(), fin.end());
    flight.insert(flight.end(), cvm.begin(), cvm.end());
    flight.insert(flight.end(), fin.begin(), fin.end());
    // The four messages share one encrypted record, and out still holds the plaintext ServerHello,
    // so everything leaves in one write.
    sealRecord(sHs, kHandshake, flight, out);
    if (auto st = inner->write(out); !st) return base::fail(st.error());

    TrafficKeys cAp, sAp;
    // The application secrets cover the transcript through the server's Finished. The client's
    // Finished isn't part of it, so the keys can be made before it arrives.
    cAp.set(suite->cipher, h, ks.derive(ks.masterSecret, "c ap traffic", transcript));
    sAp.set(suite->cipher, h, ks.derive(ks.masterSecret, "s ap traffic", transcript));
    auto expect = ks.finished(cHsSecret, transcript);

    Messages msgs;
    std::optional<Bytes> m;
    bool sawCcs = false;
    while (!(m = msgs.next())) {
        auto r = reader->read();
        if (!r) return base::fail(r.error());
        // A single such record with the value 1 is let through; a second one falls to the record
        // type check below and ends the handshake.
        if (r->type == kChangeCipherSpec && !sawCcs && r->body == Bytes{1}) {
            sawCcs = true;
            continue;
        }
        if (r->type == kAlert) return base::fail(tlsError("client sent " + alertText(r->body)));
        if (r->type != kApplicationData) return base::fail(tlsError("unexpected record"));
        auto in = openRecord(cHs, r->body);
        if (!in) return base::fail(tlsError("bad record mac"));
        if (in->type == kAlert) return base::fail(tlsError("client sent " + alertText(in->data)));
        if (in->type != kHandshake) return base::fail(tlsError("unexpected message"));
        msgs.add(in->data);
        // The longest Finished here is 4 + 48 bytes, with SHA-384, so more than 68 buffered bytes
        // without a whole message can't be one.
        if (msgs.size() > 4 + 64) return base::fail(tlsError("unexpected message"));
    }
    // Bytes after the Finished are refused too, because the client's next record must use the
    // application keys.
    if (!msgs.empty() || (*m)[0] != kFinished || m->size() != 4 + expect.size() ||
        !wg::equal(std::span(*m).subspan(4), expect))
        return base::fail(tlsError("client finished does not verify"));

    inner->setDeadline(std::nullopt);
    // The reader refers to the connection object, not to the pointer, so moving inner leaves it
    // valid. It may already hold application records that arrived with the Finished.
    return std::make_unique<TlsServerConn>(std::move(inner), std::move(reader), std::move(cAp),
                                           std::move(sAp), alpn);
}

TlsServerConn::TlsServerConn(net::ConnPtr inner, std::unique_ptr<RecordReader> reader,
                             TrafficKeys rd, TrafficKeys wr, std::string alpn)
    : inner_(std::move(inner)),
      reader_(std::move(reader)),
      rd_(std::move(rd)),
      wr_(std::move(wr)),
      alpn_(std::move(alpn)) {}

// The reader refers to inner_, so it goes first.
TlsServerConn::~TlsServerConn() {
    reader_.reset();
}

base::Result<size_t> TlsServerConn::read(std::span<uint8_t> buf) {
    if (buf.empty()) return 0;
    // Opens records until one yields data, so a KeyUpdate or an empty record never looks like a
    // read of zero bytes. A 1000-byte record read with a 600-byte buffer gives 600, then 400
    // without touching the socket.
    while (plainAt_ == plain_.size()) {
        if (eof_) return base::fail(base::kEndOfStream);
        auto r = reader_->read();
        if (!r) return base::fail(r.error());
        if (r->type != kApplicationData) return base::fail(tlsError("unexpected record"));
        auto in = openRecord(rd_, r->body);
        if (!in) return base::fail(tlsError("bad record mac"));
        switch (in->type) {
            case kApplicationData:
                plain_ = std::move(in->data);
                plainAt_ = 0;
                break;
            case kAlert:
                if (in->data == Bytes{1, 0} || (in->data.size() == 2 && in->data[1] == 0)) {
                    // Ends the loop on its next pass and makes later reads report the end as well,
                    // without reading the socket again.
                    eof_ = true;
                    break;
                }
                return base::fail(tlsError("client sent " + alertText(in->data)));
            case kHandshake:
                if (auto st = postHandshake(in->data); !st) return base::fail(st.error());
                break;
            default:
                return base::fail(tlsError("unexpected message"));
        }
    }
    size_t n = std::min(buf.size(), plain_.size() - plainAt_);
    std::memcpy(buf.data(), plain_.data() + plainAt_, n);
    plainAt_ += n;
    return n;
}

// Only KeyUpdate may follow the handshake from a client; each arrives whole in
// its own record here, as nothing else shares the record.
base::Status TlsServerConn::postHandshake(std::span<const uint8_t> msgs) {
    if (msgs.size() != 5 || msgs[0] != kKeyUpdate || msgs[1] != 0 || msgs[2] != 0 || msgs[3] != 1 ||
        msgs[4] > 1)
        return base::fail(tlsError("unexpected handshake message"));
    // Records after this one are sealed with the client's next secret, so the step must come
    // before another record is opened.
    rd_.next();
    // The client asked for an update in return. The lock keeps it from mixing with send() on
    // another thread, the reply is sealed with the old key before wr_ steps on, and its last byte
    // is 0 so that the client isn't asked to answer again.
    if (msgs[4] == 1) {
        std::lock_guard lk(writeMu_);
        const uint8_t update[5] = {kKeyUpdate, 0, 0, 1, 0};
        auto rec = sealRecord(wr_, kHandshake, update);
        wr_.next();
        return inner_->write(rec);
    }
    return {};
}

base::Status TlsServerConn::send(uint8_t type, std::span<const uint8_t> data) {
    // Held over sealing and writing, so records reach the socket in the order of their numbers and
    // sealed_ has one user at a time.
    std::lock_guard lk(writeMu_);
    // Up to 256 KiB of records per write to the socket; callers never send nothing.
    Bytes& out = sealed_;
    do {
        out.clear();
        // The size is checked before each record, so a batch ends just past the mark. For 300000
        // bytes the first write carries 16 full records and the second the remaining 37856 bytes
        // in three.
        while (!data.empty() && out.size() < (256 << 10)) {
            auto chunk = data.first(std::min(data.size(), kMaxPlain));
            sealRecord(wr_, type, chunk, out);
            data = data.subspan(chunk.size());
        }
        if (auto st = inner_->write(out); !st) return st;
    } while (!data.empty());
    return {};
}

base::Status TlsServerConn::write(std::span<const uint8_t> data) {
    if (data.empty()) return {};
    return send(kApplicationData, data);
}

// Empties what read() has not delivered yet: first the decrypted remainder, then the bytes taken
// from the reader, which are not decrypted here. The order is that of the stream.
base::Bytes TlsServerConn::takeBuffered() {
    base::Bytes out(plain_.begin() + static_cast<long>(plainAt_), plain_.end());
    plain_.clear();
    plainAt_ = 0;
    base::Bytes rest = reader_->take();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

base::Status TlsServerConn::closeWrite() {
    const uint8_t closeNotify[2] = {1, 0};
    // The alert tells the client that the stream ended on purpose, and must go out before the
    // socket's write side closes. Reading still works afterwards.
    if (auto st = send(kAlert, closeNotify); !st) return st;
    return inner_->closeWrite();
}

}  // namespace ovrin::reality
