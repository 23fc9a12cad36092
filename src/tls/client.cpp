/*
 * Runs the client side of a TLS 1.3 handshake and then carries application data, with no I/O of
 * its own: received bytes enter through feed(), and bytes to send collect in out_. Call build(),
 * then sendHello(), then feed() as data arrives; write() and keyUpdate() are refused until the
 * state is kConnected. feed() cuts the input into records, onRecord() joins handshake bytes into
 * messages, and onHandshake() dispatches them by state_. The handlers share transcript_, whose
 * hash feeds the key derivations, the signature check and both Finished values, so the order of
 * adding and hashing matters. A Fault ends in failWith(), which makes the error permanent.
 */
#include "tls/client.hpp"

#include <brotli/decode.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/encoding.hpp"

namespace ovrin::tls {

using base::Result;
using base::Status;

namespace {

// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest.
constexpr uint8_t kHrrRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Handshake message types, the first byte of a message's four-byte header; the other three hold
// the body length.
enum : uint8_t {
    kServerHello = 2,
    kNewSessionTicket = 4,
    kEncryptedExtensions = 8,
    kCertificate = 11,
    kCertificateRequest = 13,
    kCertificateVerify = 15,
    kFinished = 20,
    kKeyUpdate = 24,
    kCompressedCertificate = 25,
};

// An alert from the peer: nothing is sent back.
constexpr uint8_t kNoAlert = 255;
// The largest handshake message taken (a long certificate chain fits).
constexpr size_t kMaxHandshake = 1 << 18;

// Returns std::unexpected rather than a Fault, so one call serves handlers with different
// std::expected value types.
std::unexpected<Fault> fault(uint8_t a, std::string text) {
    return std::unexpected(Fault{a, std::move(text)});
}

// For error texts. A group outside the list prints as hex, such as 0x1234: six characters and the
// terminator, which fit the eight-byte buffer.
std::string groupName(uint16_t g) {
    switch (g) {
        case kX25519:
            return "X25519";
        case kSecp256r1:
            return "P-256";
        case kSecp384r1:
            return "P-384";
        case kSecp521r1:
            return "P-521";
        case kFfdhe2048:
            return "ffdhe2048";
        case kFfdhe3072:
            return "ffdhe3072";
        case kX25519MlKem768:
            return "X25519MLKEM768";
        default: {
            char b[8];
            std::snprintf(b, sizeof b, "0x%04x", g);
            return b;
        }
    }
}

// The extensions of a message, each once.
std::expected<std::map<uint16_t, View>, Fault> extensions(View block) {
    // The mapped views point into `block`, so the message bytes must outlive the map.
    std::map<uint16_t, View> out;
    Reader r(block);
    while (!r.empty()) {
        uint16_t type = r.u16();
        View data = r.vec(2);
        // A short read moves the reader to its end, so the loop would stop by itself and the
        // truncation pass unnoticed without this test.
        if (!r.ok()) return fault(alert::kDecodeError, "tls: malformed extensions");
        // emplace() leaves an existing key alone and reports false, which is how a repeated type
        // shows up.
        if (!out.emplace(type, data).second)
            return fault(alert::kIllegalParameter, "tls: duplicate extension");
    }
    return out;
}

bool has(const std::vector<uint16_t>& v, uint16_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

bool offers(const HelloSpec& s, Ext e) {
    return std::find(s.Extensions.begin(), s.Extensions.end(), e) != s.Extensions.end();
}

// `size` is the length the peer announced, and it is allocated before decoding, so the caller must
// bound it first. The output has to fill it exactly: data that decodes to less fails on n, and
// data that needs more fails in the decoder. An unknown algorithm leaves `ok` false and takes the
// same error path.
std::expected<Bytes, Fault> decompress(uint16_t alg, View in, size_t size) {
    Bytes out(size);
    bool ok = false;
    if (alg == 1) {
        uLongf n = size;
        ok = uncompress(out.data(), &n, in.data(), in.size()) == Z_OK && n == size;
    } else if (alg == 2) {
        size_t n = size;
        ok = BrotliDecoderDecompress(in.size(), in.data(), &n, out.data()) ==
                 BROTLI_DECODER_RESULT_SUCCESS &&
             n == size;
    } else if (alg == 3) {
        size_t n = ZSTD_decompress(out.data(), size, in.data(), in.size());
        ok = !ZSTD_isError(n) && n == size;
    }
    if (!ok) return fault(alert::kBadCertificate, "tls: compressed certificate does not decode");
    return out;
}

}  // namespace

// offeredAlpn_ is both what the hello is built with and what the server's answer is checked
// against. It is emptied when the hello shape has no ALPN extension, so that an answer to an offer
// not sent is refused.
Client::Client(Config cfg) : cfg_(std::move(cfg)) {
    spec_ = cfg_.Hello ? *cfg_.Hello : *helloFor("chrome");
    offeredAlpn_ = cfg_.ALPN ? *cfg_.ALPN : spec_.ALPN;
    if (!offers(spec_, Ext::Alpn)) offeredAlpn_.clear();
}

// Covers a connection dropped at any stage: onFinished() wipes the handshake secrets on success,
// but the application secrets live as long as the client.
Client::~Client() {
    for (Bytes* s : {&handshakeSecret_, &clientHs_, &serverHs_, &clientAp_, &serverAp_})
        OPENSSL_cleanse(s->data(), s->size());
}

// Makes the private shares and the hello without sending it, which leaves the caller room to alter
// hello_ before sendHello().
Status Client::build() {
    hstate_ = newHelloState(spec_);
    for (uint16_t g : spec_.KeyShares) {
        // A GREASE entry is a placeholder and not a real group, so there is no key to generate for
        // it.
        if (g == kGrease) continue;
        auto s = makeShare(g);
        if (!s) return base::fail(s.error());
        hstate_.Shares.push_back(std::move(*s));
    }
    // Built after the shares, since the hello carries their public halves.
    hello_ = buildHello(spec_, hstate_, cfg_.ServerName, offeredAlpn_);
    return {};
}

void Client::sendHello() {
    // The caller may have rewritten the session id; a second hello repeats it.
    size_t n = hello_[38];
    // The session id length sits at offset 38: 4 bytes of message header, 2 of version and 32 of
    // random. With a length of 32 the id is bytes 39 to 70. onServerHello() compares the server's
    // echo with this copy, so it must match what was really sent.
    hstate_.SessionId.assign(hello_.begin() + 39, hello_.begin() + 39 + static_cast<ptrdiff_t>(n));
    sendHandshake(hello_);
    state_ = kWaitServerHello;
}

// For messages that count in the transcript. `msg` must be whole, with its four-byte header,
// because the header is hashed too. keyUpdate() writes to the records directly, as the handshake
// hash is finished by then.
void Client::sendHandshake(View msg) {
    transcript_.add(msg);
    records_.write(ContentType::Handshake, msg, out_);
}

void Client::sendCompatCcs() {
    // Middlebox compatibility (RFC 8446 D.4), as browsers do: one
    // change_cipher_spec before the second hello or the Finished.
    if (ccsSent_ || hstate_.SessionId.empty()) return;
    // The flag keeps the call in onFinished() from sending a second one after a HelloRetryRequest.
    ccsSent_ = true;
    uint8_t one = 1;
    records_.write(ContentType::ChangeCipherSpec, View(&one, 1), out_);
}

// Queues a fatal alert (level 2) unless the peer's own alert or close caused the failure. The
// alert lands in out_, so out_ still has to be sent after an error is returned. Once failure_ is
// set, feed(), write() and keyUpdate() return the same error.
Status Client::failWith(const Fault& f) {
    if (f.Alert != kNoAlert) {
        uint8_t a[2] = {2, f.Alert};
        records_.write(ContentType::Alert, a, out_);
    }
    failure_ = base::Error(f.Text);
    state_ = kClosed;
    return base::fail(*failure_);
}

Status Client::feed(View in) {
    if (failure_) return base::fail(*failure_);
    records_.feed(in);
    // One call may bring several records or part of one; an empty result means more input is
    // needed. Records behind a close_notify are left unprocessed.
    while (!peerClosed_) {
        auto r = records_.next();
        if (!r) return failWith(r.error());
        if (!*r) break;
        auto st = onRecord((*r)->Type, (*r)->Data);
        if (!st) return failWith(st.error());
    }
    return {};
}

std::expected<void, Fault> Client::onRecord(ContentType type, View data) {
    switch (type) {
        case ContentType::ChangeCipherSpec:
            // Ignored during the handshake only (RFC 8446 5).
            if (state_ == kStart || state_ == kConnected || data.size() != 1 || data[0] != 1)
                return fault(alert::kUnexpectedMessage, "tls: unexpected change_cipher_spec");
            return {};
        case ContentType::Alert: {
            if (data.size() != 2) return fault(alert::kDecodeError, "tls: malformed alert");
            if (data[1] == alert::kCloseNotify) {
                peerClosed_ = true;
                // During the handshake a close is an error, but kNoAlert keeps failWith() from
                // answering it. Once connected it is a normal end and feed() succeeds.
                if (state_ != kConnected)
                    return fault(kNoAlert, "tls: connection closed during the handshake");
                return {};
            }
            // This alert is a notice, not an error by itself, so the connection goes on.
            if (data[1] == alert::kUserCanceled) return {};
            return fault(kNoAlert, "tls: remote error: " + alertName(data[1]));
        }
        case ContentType::Handshake: {
            // Records and messages need not line up: a message may span records, and a record may
            // hold several messages. Bytes gather here until a whole message is present.
            hsBuf_.insert(hsBuf_.end(), data.begin(), data.end());
            size_t off = 0;
            // Four header bytes are needed to know the length. A header of 11, 0, 1, 0 announces a
            // 256-byte body, so the loop waits for 260 bytes.
            while (hsBuf_.size() - off >= 4) {
                size_t len = static_cast<size_t>(hsBuf_[off + 1]) << 16 |
                             static_cast<size_t>(hsBuf_[off + 2]) << 8 | hsBuf_[off + 3];
                // Tested before waiting for the body, so an oversized announcement fails at once
                // instead of growing hsBuf_.
                if (len > kMaxHandshake)
                    return fault(alert::kDecodeError, "tls: handshake message too large");
                if (hsBuf_.size() - off < 4 + len) break;
                // Copy out: handlers may queue records, which reuse buffers.
                Bytes whole(hsBuf_.begin() + static_cast<ptrdiff_t>(off),
                            hsBuf_.begin() + static_cast<ptrdiff_t>(off + 4 + len));
                off += 4 + len;
                // Read before the handler runs, because the handler moves state_. After a
                // HelloRetryRequest the state is still kWaitServerHello and no key has changed, so
                // the check below lets bytes behind it pass.
                bool readKeyChanges = state_ == kWaitServerHello || state_ == kWaitFinished;
                auto st = onHandshake(whole[0], View(whole).subspan(4), whole);
                if (!st) return st;
                // A message may not straddle a change of read key (RFC 8446 5.1).
                if (readKeyChanges && state_ != kWaitServerHello && off != hsBuf_.size())
                    return fault(alert::kUnexpectedMessage,
                                 "tls: handshake data crosses a key change");
                if (failure_ || peerClosed_) break;
            }
            // Drops the messages handled and keeps the start of an unfinished one for the next
            // record.
            hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + static_cast<ptrdiff_t>(off));
            return {};
        }
        case ContentType::ApplicationData:
            if (state_ != kConnected)
                return fault(alert::kUnexpectedMessage, "tls: application data before Finished");
            // read() only advances plainOff_; the storage is reclaimed here, once everything in it
            // has been read. Otherwise new data goes behind the unread rest.
            if (plainOff_ == plain_.size()) {
                plain_.clear();
                plainOff_ = 0;
            }
            plain_.insert(plain_.end(), data.begin(), data.end());
            return {};
    }
    return {};
}

// Enforces the message order. Where transcript_.add() stands relative to the handler is
// deliberate: CertificateVerify and Finished are checked against the hash of what came before
// them, so they are added after their check.
std::expected<void, Fault> Client::onHandshake(uint8_t type, View body, View whole) {
    auto unexpected = [&] {
        return fault(alert::kUnexpectedMessage,
                     "tls: unexpected handshake message " + std::to_string(type));
    };
    switch (state_) {
        case kWaitServerHello:
            if (type != kServerHello) return unexpected();
            return onServerHello(body, whole);
        case kWaitEncryptedExtensions:
            if (type != kEncryptedExtensions) return unexpected();
            transcript_.add(whole);
            return onEncryptedExtensions(body);
        case kWaitCertificate:
            // Optional, and taken once at most. The state stays the same because the Certificate
            // must still follow. The context is kept for onFinished() to echo; the request's
            // extensions are checked for length and not used.
            if (type == kCertificateRequest && !certRequested_) {
                transcript_.add(whole);
                Reader r(body);
                View ctx = r.vec(1);
                r.vec(2);
                if (!r.done())
                    return fault(alert::kDecodeError, "tls: malformed CertificateRequest");
                certRequested_ = true;
                certRequestContext_.assign(ctx.begin(), ctx.end());
                return {};
            }
            if (type != kCertificate && type != kCompressedCertificate) return unexpected();
            if (type == kCompressedCertificate) {
                Reader r(body);
                uint16_t alg = r.u16();
                uint32_t size = r.u24();
                View data = r.vec(3);
                // Bounds the announced size before decompress() allocates it.
                if (!r.done() || size == 0 || size > kMaxHandshake)
                    return fault(alert::kBadCertificate, "tls: malformed CompressedCertificate");
                if (!offers(spec_, Ext::CompressCertificate) || !has(spec_.CertCompression, alg))
                    return fault(alert::kBadCertificate,
                                 "tls: certificate compressed with an algorithm we did not offer");
                auto plain = decompress(alg, data, size);
                if (!plain) return std::unexpected(plain.error());
                // The transcript takes the compressed message as received, while onCertificate()
                // gets the decompressed body. Hashing the plain form would make the server's
                // signature fail to verify.
                transcript_.add(whole);
                return onCertificate(*plain);
            }
            transcript_.add(whole);
            return onCertificate(body);
        case kWaitCertificateVerify:
            if (type != kCertificateVerify) return unexpected();
            if (auto st = onCertificateVerify(body); !st) return st;
            transcript_.add(whole);
            state_ = kWaitFinished;
            return {};
        case kWaitFinished:
            if (type != kFinished) return unexpected();
            return onFinished(body);
        case kConnected:
            if (type == kNewSessionTicket) return {};  // no resumption
            if (type == kKeyUpdate) return onKeyUpdate(body);
            return unexpected();
        default:
            return unexpected();
    }
}

// Handles both forms of this message. A HelloRetryRequest leads to a second hello and leaves the
// state unchanged; a real ServerHello yields the handshake keys. The checks shared by both come
// first.
std::expected<void, Fault> Client::onServerHello(View body, View whole) {
    Reader r(body);
    uint16_t legacy = r.u16();
    View random = r.bytes(32);
    View sid = r.vec(1);
    uint16_t suite = r.u16();
    uint8_t comp = r.u8();
    // An absent extension block is legal in older versions. Treating it as empty leads such a
    // server to the clear version error below instead of a decode error.
    View extBlock = r.empty() ? View{} : r.vec(2);
    if (!r.done()) return fault(alert::kDecodeError, "tls: malformed ServerHello");
    auto ext = extensions(extBlock);
    if (!ext) return std::unexpected(ext.error());
    // TLS 1.3 keeps the old version field at 0x0303 and names the real version in this extension,
    // so its absence means an older protocol was chosen.
    auto sv = ext->find(0x002b);
    if (sv == ext->end()) {
        std::string v = legacy == 0x0303   ? "TLS 1.2"
                        : legacy == 0x0302 ? "TLS 1.1"
                                           : "an old version";
        return fault(alert::kProtocolVersion,
                     "tls: server chose " + v + "; only TLS 1.3 is supported");
    }
    Reader vr(sv->second);
    uint16_t version = vr.u16();
    if (!vr.done() || version != 0x0304)
        return fault(alert::kIllegalParameter, "tls: server chose a version we did not offer");
    if (legacy != 0x0303 || comp != 0)
        return fault(alert::kIllegalParameter, "tls: malformed ServerHello");
    // The four-iterator form compares lengths as well, so a shortened or empty echo fails too.
    if (!std::equal(sid.begin(), sid.end(), hstate_.SessionId.begin(), hstate_.SessionId.end()))
        return fault(alert::kIllegalParameter, "tls: server did not echo the session id");
    if (!isTls13Suite(suite) || !has(spec_.CipherSuites, suite))
        return fault(alert::kIllegalParameter, "tls: server chose a cipher suite we did not offer");
    if (ext->contains(0x0029))
        return fault(alert::kIllegalParameter, "tls: server accepted a PSK we did not offer");

    // Both forms share one message type, and only the random tells them apart. Comparing 32 bytes
    // is in bounds because r.done() has shown that no read was short.
    bool hrr = std::memcmp(random.data(), kHrrRandom, 32) == 0;
    if (hrr) {
        if (retried_) return fault(alert::kUnexpectedMessage, "tls: second HelloRetryRequest");
        retried_ = true;
        suite_ = suite;
        // The hash function is known only now that a suite is chosen. The first hello is then
        // replaced by its hash, and the retry request is added behind it; this order is what TLS
        // 1.3 prescribes and what the server computes.
        transcript_.start(suiteHash(suite));
        transcript_.replaceWithMessageHash();
        transcript_.add(whole);
        auto ks = ext->find(0x0033);
        auto cookie = ext->find(0x002c);
        if (ks == ext->end() && cookie == ext->end())
            return fault(alert::kIllegalParameter, "tls: HelloRetryRequest changes nothing");
        if (ks != ext->end()) {
            Reader kr(ks->second);
            uint16_t g = kr.u16();
            if (!kr.done()) return fault(alert::kDecodeError, "tls: malformed HelloRetryRequest");
            bool sent = std::any_of(hstate_.Shares.begin(), hstate_.Shares.end(),
                                    [&](const KeyShare& s) { return s.group == g; });
            // The requested group must be one the hello listed but sent no share for; otherwise
            // the retry would gain nothing.
            if (sent || isGrease(g) || !has(spec_.Groups, g))
                return fault(alert::kIllegalParameter,
                             "tls: server asked for group " + groupName(g) + " it may not ask for");
            auto share = makeShare(g);
            if (!share)
                return fault(alert::kHandshakeFailure, "tls: server asked for group " +
                                                           groupName(g) + ", which we cannot make");
            // Replaces the earlier shares, so the second hello has just the requested one. If the
            // server sent only a cookie, the original shares stay in use.
            hstate_.Shares = {std::move(*share)};
        }
        if (cookie != ext->end()) {
            Reader cr(cookie->second);
            View c = cr.vec(2);
            if (!cr.done() || c.empty())
                return fault(alert::kDecodeError, "tls: malformed HelloRetryRequest cookie");
            hstate_.Cookie.assign(c.begin(), c.end());
        }
        hstate_.Retry = true;
        sendCompatCcs();
        hello_ = buildHello(spec_, hstate_, cfg_.ServerName, offeredAlpn_);
        // Not sendHello(), since the session id is already recorded and the state is already
        // right. The real ServerHello arrives in the same state, and retried_ makes another retry
        // request an error.
        sendHandshake(hello_);
        return {};
    }

    if (retried_ && suite != suite_)
        return fault(alert::kIllegalParameter,
                     "tls: ServerHello changes the HelloRetryRequest's suite");
    suite_ = suite;
    // After a retry the transcript is already running, with the first hello folded into its hash.
    if (!retried_) transcript_.start(suiteHash(suite));
    transcript_.add(whole);
    serverHello_.assign(whole.begin(), whole.end());

    auto ks = ext->find(0x0033);
    if (ks == ext->end())
        return fault(alert::kMissingExtension, "tls: ServerHello has no key share");
    Reader kr(ks->second);
    uint16_t g = kr.u16();
    View pub = kr.vec(2);
    if (!kr.done()) return fault(alert::kDecodeError, "tls: malformed key share");
    // The server must pick a group for which this client still holds the private half.
    auto mine = std::find_if(hstate_.Shares.begin(), hstate_.Shares.end(),
                             [&](const KeyShare& s) { return s.group == g; });
    if (mine == hstate_.Shares.end())
        return fault(alert::kIllegalParameter, "tls: server answered a key share we did not send");
    auto shared = agree(*mine, pub);
    if (!shared) return fault(alert::kIllegalParameter, "tls: bad key share from the server");
    group_ = g;

    HashKind h = suiteHash(suite);
    // With no PSK, the early secret comes from a block of zeros as long as the hash, 32 bytes for
    // SHA-256. The shared secret enters at the next extract, and its buffer is wiped straight
    // after.
    Bytes zeros(hashLen(h), 0);
    Bytes early = hkdfExtract(h, {}, zeros);
    Bytes derived = deriveSecret(h, early, "derived", digest(h, {}));
    handshakeSecret_ = hkdfExtract(h, derived, *shared);
    OPENSSL_cleanse(shared->data(), shared->size());
    // Taken after the ServerHello was added: both handshake traffic secrets are bound to the
    // messages up to and including it.
    Bytes th = transcript_.hash();
    clientHs_ = deriveSecret(h, handshakeSecret_, "c hs traffic", th);
    serverHs_ = deriveSecret(h, handshakeSecret_, "s hs traffic", th);
    // Both directions switch here, so whatever the client sends next, such as its Finished, goes
    // under the handshake key.
    records_.setReadKey(suite, serverHs_);
    records_.setWriteKey(suite, clientHs_);
    state_ = kWaitEncryptedExtensions;
    return {};
}

std::expected<void, Fault> Client::onEncryptedExtensions(View body) {
    Reader r(body);
    View block = r.vec(2);
    if (!r.done()) return fault(alert::kDecodeError, "tls: malformed EncryptedExtensions");
    auto ext = extensions(block);
    if (!ext) return std::unexpected(ext.error());
    if (auto a = ext->find(0x0010); a != ext->end()) {
        Reader ar(a->second);
        Reader list(ar.vec(2));
        View name = list.vec(1);
        // list.done() after one read means the answer must hold exactly one protocol name.
        if (!ar.done() || !list.done() || name.empty())
            return fault(alert::kDecodeError, "tls: malformed ALPN answer");
        std::string p(name.begin(), name.end());
        // An empty offeredAlpn_ makes any answer fail here.
        if (std::find(offeredAlpn_.begin(), offeredAlpn_.end(), p) == offeredAlpn_.end())
            return fault(alert::kIllegalParameter, "tls: server chose application protocol \"" + p +
                                                       "\", which we did not offer");
        alpn_ = p;
    }
    if (auto l = ext->find(0x001c); l != ext->end() && offers(spec_, Ext::RecordSizeLimit)) {
        Reader lr(l->second);
        uint16_t limit = lr.u16();
        if (!lr.done() || limit < 64)
            return fault(alert::kIllegalParameter, "tls: bad record_size_limit");
        // The limit counts the inner content type byte.
        maxWrite_ = std::min<size_t>(kMaxPlaintext, limit - 1u);
    }
    // Settings belong to a negotiated protocol, so they count only if ALPN chose one; this is why
    // the ALPN answer is read first. onFinished() acts on the flag.
    if (ext->contains(spec_.AlpsCodePoint) && offers(spec_, Ext::ApplicationSettings))
        alps_ = !alpn_.empty();
    state_ = kWaitCertificate;
    return {};
}

std::expected<void, Fault> Client::onCertificate(View body) {
    Reader r(body);
    View ctx = r.vec(1);
    Reader list(r.vec(3));
    // A server certificate must have an empty context; a context is meant for answers to a
    // CertificateRequest.
    if (!r.done() || !ctx.empty()) return fault(alert::kDecodeError, "tls: malformed Certificate");
    certs_.clear();
    while (!list.empty()) {
        View der = list.vec(3);
        list.vec(2);  // per-certificate extensions (OCSP, SCT) are not used
        if (!list.ok() || der.empty())
            return fault(alert::kDecodeError, "tls: malformed Certificate");
        certs_.emplace_back(der.begin(), der.end());
    }
    if (certs_.empty()) return fault(alert::kDecodeError, "tls: server sent no certificate");
    auto chain = parseChain(certs_);
    if (!chain) return fault(alert::kBadCertificate, chain.error().message());
    chain_ = std::move(*chain);
    // A Verify callback replaces verifyChain() altogether, so the checks against the server name
    // and the clock are then up to it. It may also allow Ed25519 signatures beyond the schemes in
    // the hello.
    if (cfg_.Verify) {
        auto v = cfg_.Verify(certs_);
        if (!v) return fault(alert::kBadCertificate, v.error().message());
        ed25519Allowed_ = v->AcceptEd25519;
    } else {
        auto st = verifyChain(chain_, cfg_.ServerName, cfg_.Now ? cfg_.Now() : base::systemNow());
        if (!st) return fault(alert::kBadCertificate, st.error().message());
    }
    state_ = kWaitCertificateVerify;
    return {};
}

// Proves that the server holds the private key of the first certificate in chain_. onCertificate()
// has refused an empty list, so an entry 0 was sent.
std::expected<void, Fault> Client::onCertificateVerify(View body) {
    Reader r(body);
    uint16_t scheme = r.u16();
    View sig = r.vec(2);
    if (!r.done()) return fault(alert::kDecodeError, "tls: malformed CertificateVerify");
    bool offered = (!isGrease(scheme) && has(spec_.SignatureSchemes, scheme)) ||
                   (scheme == kEd25519 && ed25519Allowed_);
    if (!offered)
        return fault(alert::kIllegalParameter, "tls: server signed with a scheme we did not offer");
    // 64 spaces, the context string with its zero byte, the transcript hash.
    static constexpr std::string_view kLabel = "TLS 1.3, server CertificateVerify";
    // The hash must end with the Certificate message; onHandshake() adds this one afterwards.
    Bytes th = transcript_.hash();
    Bytes content;
    Writer w(content);
    for (int i = 0; i < 64; ++i) w.u8(0x20);
    // The extra byte is the literal's own terminator, which the signed content requires. With
    // SHA-256 the content is 64 + 34 + 32 = 130 bytes.
    w.bytes(base::asBytes(std::string_view(kLabel.data(), kLabel.size() + 1)));
    w.bytes(th);
    auto st = verifySignature(scheme, X509_get0_pubkey(chain_[0].get()), content, sig);
    if (!st) return fault(alert::kDecryptError, st.error().message());
    return {};
}

// Checks the server's Finished, derives the application secrets, then sends the client's closing
// messages. The steps depend on each other's order through the transcript and the keys in force.
std::expected<void, Fault> Client::onFinished(View body) {
    HashKind h = suiteHash(suite_);
    size_t L = hashLen(h);
    Bytes key = hkdfExpandLabel(h, serverHs_, "finished", {}, L);
    Bytes expect = hmac(h, key, transcript_.hash());
    // The length is tested first, so the constant-time comparison reads exactly L bytes on both
    // sides.
    if (body.size() != L || CRYPTO_memcmp(body.data(), expect.data(), L) != 0)
        return fault(alert::kDecryptError, "tls: server Finished does not verify");
    // Rebuilds the message from its body. The body is known to be L bytes and L fits the last
    // length byte, so this equals what was received.
    Bytes whole{kFinished, 0, 0, static_cast<uint8_t>(L)};
    whole.insert(whole.end(), body.begin(), body.end());
    transcript_.add(whole);
    // The application secrets cover the transcript up to the server's Finished, so the hash is
    // taken before any client message below is added.
    Bytes th = transcript_.hash();
    Bytes derived = deriveSecret(h, handshakeSecret_, "derived", digest(h, {}));
    Bytes master = hkdfExtract(h, derived, Bytes(L, 0));
    clientAp_ = deriveSecret(h, master, "c ap traffic", th);
    serverAp_ = deriveSecret(h, master, "s ap traffic", th);
    OPENSSL_cleanse(master.data(), master.size());
    // Only reading switches now. The client's remaining messages still go under the handshake
    // write key.
    records_.setReadKey(suite_, serverAp_);

    sendCompatCcs();
    if (alps_) {
        // Our application settings for the chosen protocol: none beyond the
        // protocol's defaults.
        Bytes ee{kEncryptedExtensions,
                 0,
                 0,
                 6,
                 0,
                 4,
                 static_cast<uint8_t>(spec_.AlpsCodePoint >> 8),
                 static_cast<uint8_t>(spec_.AlpsCodePoint),
                 0,
                 0};
        sendHandshake(ee);
    }
    if (certRequested_) {
        // No client certificate: an empty list under the request's context.
        Bytes cert{kCertificate, 0, 0, 0};
        Writer w(cert);
        size_t c = w.begin(1);
        w.bytes(certRequestContext_);
        w.end(c);
        w.u24(0);
        // Fills in the header once the body size is known. With an empty context the body is 4
        // bytes: one for the context length and three for the list length.
        size_t n = cert.size() - 4;
        cert[1] = static_cast<uint8_t>(n >> 16);
        cert[2] = static_cast<uint8_t>(n >> 8);
        cert[3] = static_cast<uint8_t>(n);
        sendHandshake(cert);
    }
    Bytes ckey = hkdfExpandLabel(h, clientHs_, "finished", {}, L);
    // This hash includes the settings and certificate messages if they were sent, so the Finished
    // has to be computed after them.
    Bytes verify = hmac(h, ckey, transcript_.hash());
    Bytes fin{kFinished, 0, 0, static_cast<uint8_t>(L)};
    fin.insert(fin.end(), verify.begin(), verify.end());
    sendHandshake(fin);
    // Must follow the Finished, which the server expects under the handshake key.
    records_.setWriteKey(suite_, clientAp_);
    for (Bytes* s : {&handshakeSecret_, &clientHs_, &serverHs_}) {
        OPENSSL_cleanse(s->data(), s->size());
        s->clear();
    }
    state_ = kConnected;
    return {};
}

// The peer has moved its sending key, so the reading key advances the same way: the new secret is
// derived from the old one.
std::expected<void, Fault> Client::onKeyUpdate(View body) {
    if (body.size() != 1 || body[0] > 1)
        return fault(alert::kDecodeError, "tls: malformed KeyUpdate");
    HashKind h = suiteHash(suite_);
    serverAp_ = hkdfExpandLabel(h, serverAp_, "traffic upd", {}, hashLen(h));
    records_.setReadKey(suite_, serverAp_);
    ++peerKeyUpdates_;
    if (body[0] == 1) {
        // Answers with `false`, since requesting an update in return could keep both sides
        // updating without end.
        if (auto st = keyUpdate(false); !st)
            return fault(alert::kInternalError, st.error().message());
    }
    return {};
}

// Copies what is available, up to the size of `out`, and does not wait; 0 means nothing is
// buffered or `out` is empty.
size_t Client::read(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), buffered());
    std::memcpy(out.data(), plain_.data() + plainOff_, n);
    plainOff_ += n;
    return n;
}

Status Client::write(View data) {
    if (failure_) return base::fail(*failure_);
    if (state_ != kConnected) return base::fail("tls: write before the handshake is done");
    // maxWrite_ carries the record size limit the server may have set in EncryptedExtensions.
    records_.write(ContentType::ApplicationData, data, out_, maxWrite_);
    return {};
}

Status Client::keyUpdate(bool requestPeer) {
    if (failure_) return base::fail(*failure_);
    if (state_ != kConnected) return base::fail("tls: key update before the handshake is done");
    uint8_t msg[5] = {kKeyUpdate, 0, 0, 1, static_cast<uint8_t>(requestPeer ? 1 : 0)};
    // Sent under the old key, because the peer switches only after reading it; the new write key
    // is installed afterwards.
    records_.write(ContentType::Handshake, msg, out_);
    HashKind h = suiteHash(suite_);
    clientAp_ = hkdfExpandLabel(h, clientAp_, "traffic upd", {}, hashLen(h));
    records_.setWriteKey(suite_, clientAp_);
    return {};
}

// After a failure nothing more is sent: failWith() has already queued an alert, or the peer ended
// the connection itself. Level 1 marks this alert as a warning.
void Client::closeNotify() {
    if (state_ == kClosed && failure_) return;
    uint8_t a[2] = {1, alert::kCloseNotify};
    records_.write(ContentType::Alert, a, out_);
}

}  // namespace ovrin::tls
