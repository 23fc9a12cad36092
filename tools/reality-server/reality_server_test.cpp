// The server against real peers (OpenSSL's TLS client, openssl s_client and
// s_server, curl) and against a small client of our own that seals its hello
// the way our clients do, written here from the description of the hello,
// not from the server's code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "net/listener.hpp"
#include "net/net_testing.hpp"
#include "reality-server/cert.hpp"
#include "reality-server/config.hpp"
#include "reality-server/server.hpp"
#include "reality-server/tls13.hpp"

using namespace ovrin;
using namespace ovrin::reality;
using base::Bytes;

namespace {

// Seals use this as their default time and the test server's clock returns it, so an offset such
// as kNow - 61 misses the time window by an exact amount, however slowly the test runs.
constexpr int64_t kNow = 1766284800;  // the fixed server clock, Unix seconds
const std::string kName = "www.example.com";

// Port 0 lets the kernel choose a free port; callers read the real one back from the listener's or
// server's address.
base::AddrPort loopback() {
    return *base::AddrPort::parse("127.0.0.1:0");
}

// A connection that gives up after a few seconds, so a fault fails the test
// instead of hanging it.
net::ConnPtr dial(uint16_t port) {
    auto c = net::Dialer{}.dial(base::Context(),
                                *base::AddrPort::parse("127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(c) << c.error().message();
    (*c)->setDeadline(base::SteadyClock::now() + std::chrono::seconds(5));
    return std::move(*c);
}

// Reads until the peer stops sending. The end of the stream has to arrive as an error from read(),
// because that is the one way out of the loop, so a clean end, a reset and a passed deadline all
// return what was collected so far.
Bytes readAll(net::Conn& c) {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
        auto n = c.read(buf);
        if (!n) return out;
        out.insert(out.end(), buf, buf + *n);
    }
}

// A camouflage target that records what each connection sent until its end,
// then answers with a fixed text and closes.
// With `greet`, it answers first, as a server that speaks first would.
class Recorder {
  public:
    // One thread serves the connections one after another, so seen_ keeps them in the order they
    // were accepted and index n means the n-th connection. A second client waits until the first
    // one has ended. The thread starts in the constructor's body, when the mutex, the condition
    // variable and the vector already exist.
    explicit Recorder(bool greet = false) {
        l_ = std::move(*net::Listener::listen(loopback()));
        t_ = std::thread([this, greet] {
            for (;;) {
                auto c = l_->accept();
                // The destructor closes the listener, accept() then fails, and the thread leaves
                // by this line.
                if (!c) return;
                if (greet) (void)(*c)->write(base::asBytes(kAnswer));
                // Returns when the sender has finished, so without greet a client must close its
                // writing side before it can hear the answer.
                Bytes got = readAll(**c);
                if (!greet) (void)(*c)->write(base::asBytes(kAnswer));
                (void)(*c)->closeWrite();  // the client may be gone already
                // The entry is stored after the answer was written, so a client may have read the
                // answer while seen_ is still one short. That is why tests fetch the bytes through
                // received(), which waits.
                std::lock_guard lk(mu_);
                seen_.push_back(std::move(got));
                cv_.notify_all();
            }
        });
    }
    // The listener must close before the join, or the thread would stay in accept(). The join also
    // waits for a connection still being read. Tests declare the Recorder before the server, so
    // the server is destroyed first.
    ~Recorder() {
        l_->close();
        t_.join();
    }
    uint16_t port() const { return l_->addr().port(); }
    std::string target() const { return "127.0.0.1:" + std::to_string(port()); }
    // The bytes of the n-th connection, waiting for it.
    std::optional<Bytes> received(size_t n = 0) {
        std::unique_lock lk(mu_);
        // The predicate is checked before sleeping, so an entry that is already there returns at
        // once. After ten seconds without it the result is nullopt, which compares unequal to any
        // expected bytes and fails the test.
        if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return seen_.size() > n; }))
            return std::nullopt;
        return seen_[n];
    }
    // Counts the connections that have ended, without waiting; one that is still open is not
    // included.
    size_t count() {
        std::lock_guard lk(mu_);
        return seen_.size();
    }
    static constexpr std::string_view kAnswer = "target answer";

  private:
    std::unique_ptr<net::Listener> l_;
    std::thread t_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Bytes> seen_;
};

// A first flight captured from a real browser (testdata/).
Bytes fixture(const std::string& name) {
    // A file that can't be opened gives an empty result, not an error here; the caller's checks on
    // the parsed hello then fail.
    std::ifstream f(std::string(OVRIN_SOURCE_DIR) + "/tools/reality-server/testdata/" + name,
                    std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

// The rules the test servers authenticate by. The tests probe the 60 second limit from both sides:
// 59 seconds late is accepted, while 61 seconds early or late is relayed.
AuthConfig authConfig(const X25519& key) {
    AuthConfig a;
    a.key = key;
    a.shortIds = {*parseShortId("0123456789abcdef"), *parseShortId("")};
    a.serverNames = {kName};
    a.maxTimeDiff = std::chrono::seconds(60);
    return a;
}

// Starts a server on a free loopback port with the fixed clock. The handler runs for clients that
// authenticate; other connections are passed to the target. The timeout limits the wait for a
// complete hello, and the test with stalled clients shortens it to 200 ms.
std::unique_ptr<Server> startServer(const X25519& key, const std::string& target,
                                    Handler h = echoHandler(),
                                    base::Duration helloTimeout = std::chrono::seconds(3)) {
    ServerOptions o;
    o.auth = authConfig(key);
    o.target = target;
    o.handler = std::move(h);
    o.clock = [] { return base::Time::fromUnix(kNow); };
    o.helloTimeout = helloTimeout;
    auto s = Server::start(loopback(), std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
}

// ---- the test client ------------------------------------------------------

void put(Bytes& b, uint64_t v, int n) {
    // Appends the low n bytes of v, highest first: put(b, 0x11ec, 2) appends 0x11, 0xec. Higher
    // bytes are dropped without notice, so n must be wide enough for the value.
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Writes a TLS vector, an n-byte length followed by the contents. The length has to fit: 300 bytes
// with n = 1 would be announced as 44.
void putVec(Bytes& b, const Bytes& v, int n) {
    put(b, v.size(), n);
    b.insert(b.end(), v.begin(), v.end());
}
Bytes u16s(std::initializer_list<uint16_t> l) {
    Bytes b;
    for (auto v : l) put(b, v, 2);
    return b;
}

// What the tests vary in a hello. The defaults offer both key shares, as the captured browser
// hellos do; switching x25519 off leaves the hybrid share alone and makes the server ask for a
// second hello.
struct HelloShape {
    std::string serverName = kName;
    bool x25519 = true;  // a plain X25519 share
    bool hybrid = true;  // an X25519MLKEM768 share (random ML-KEM bytes)
    std::vector<std::string> alpn{"h2", "http/1.1"};
};

// A browser-like ClientHello: its signature schemes have no Ed25519.
Bytes buildHello(const HelloShape& shape, const std::array<uint8_t, 32>& random,
                 const Bytes& sessionId, const X25519& share) {
    Bytes exts;
    // Adds one extension to exts: a two-byte type, a two-byte length and the body. The calls below
    // fix the order on the wire.
    auto ext = [&](uint16_t type, const Bytes& body) {
        put(exts, type, 2);
        putVec(exts, body, 2);
    };
    Bytes sni;
    Bytes name(shape.serverName.begin(), shape.serverName.end());
    put(sni, name.size() + 3, 2);
    put(sni, 0, 1);
    putVec(sni, name, 2);
    ext(0, sni);
    Bytes groups;
    // X25519 (0x001d) is listed here even when the shape sends no plain share for it. That is what
    // allows the server to request one with a HelloRetryRequest.
    putVec(groups, u16s({0x11ec, 0x001d, 0x0017}), 2);
    ext(10, groups);
    Bytes sig;
    // Ed25519 would be 0x0807. It is left out on purpose, yet handshake() expects the server to
    // sign with it.
    putVec(sig, u16s({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}), 2);
    ext(13, sig);
    if (!shape.alpn.empty()) {
        Bytes list;
        for (const auto& p : shape.alpn) putVec(list, Bytes(p.begin(), p.end()), 1);
        Bytes alpn;
        putVec(alpn, list, 2);
        ext(16, alpn);
    }
    Bytes shares;
    if (shape.hybrid) {
        // In the hybrid share the ML-KEM key comes first and the 32 bytes of X25519 last. Both
        // shares carry the same X25519 key, so the server derives the same secret whichever one it
        // takes the key from.
        put(shares, 0x11ec, 2);
        Bytes k = base::randomBytes(kMlkem768KeySize);
        k.insert(k.end(), share.pub.begin(), share.pub.end());
        putVec(shares, k, 2);
    }
    if (shape.x25519) {
        put(shares, 0x001d, 2);
        putVec(shares, Bytes(share.pub.begin(), share.pub.end()), 2);
    }
    Bytes ks;
    putVec(ks, shares, 2);
    ext(51, ks);
    Bytes versions;
    putVec(versions, u16s({0x0304, 0x0303}), 1);
    ext(43, versions);
    ext(45, Bytes{1, 1});  // psk_key_exchange_modes

    Bytes body;
    // The start of the message has a fixed layout that other code here indexes directly: 4 bytes
    // of header, 2 of version, the random at 6 to 37, the session id's length at 38 and a 32-byte
    // session id at 39 to 70. A field added before the session id would break sealedHello(),
    // handshake() and the truncation test.
    put(body, 0x0303, 2);
    body.insert(body.end(), random.begin(), random.end());
    putVec(body, sessionId, 1);
    putVec(body, u16s({0x1301, 0x1302, 0x1303, 0xc02b}), 2);
    putVec(body, Bytes{0}, 1);
    putVec(body, exts, 2);
    // The result is the handshake message without a record header. This form is what gets sealed
    // as additional data and hashed into the transcript; record() adds the header for sending.
    Bytes msg{1};
    putVec(msg, body, 3);
    return msg;
}

// Wraps a body in a plaintext record: type, version bytes 3 and 1, two-byte length. A five-byte
// handshake body becomes 22 3 1 0 5 and then the body.
Bytes record(uint8_t type, const Bytes& body) {
    Bytes r{type, 3, 1};
    putVec(r, body, 2);
    return r;
}

// HKDF-SHA256 and AES-256-GCM straight from OpenSSL's EVP interfaces.
Bytes hkdf(const Key32& ikm, std::span<const uint8_t> salt, std::string_view info) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    Bytes out(32);
    size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_derive_init(c), 1);
    EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_key(c, ikm.data(), 32);
    EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), static_cast<int>(salt.size()));
    EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const uint8_t*>(info.data()),
                                static_cast<int>(info.size()));
    EXPECT_EQ(EVP_PKEY_derive(c, out.data(), &n), 1);
    EVP_PKEY_CTX_free(c);
    return out;
}

// Returns the ciphertext with the 16-byte tag behind it. The nonce must be 12 bytes, the cipher's
// default length, because no other length is set.
Bytes gcmSeal(const Bytes& key, std::span<const uint8_t> nonce, const Bytes& aad,
              std::span<const uint8_t> plain) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    int n = 0;
    // A null output pointer marks this input as additional data. It has to go in before the
    // plaintext.
    EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    Bytes out(plain.size() + 16);
    EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &n);
    // The tag exists only after the final call, so it is fetched last. GCM adds no padding, so the
    // ciphertext is as long as the plaintext and the tag goes straight after it.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}

// What the client seals and for whom. A serverPublic that doesn't belong to the server gives the
// two sides different secrets, so the seal can't be opened and the client ends up at the target.
struct Seal {
    Key32 serverPublic{};
    std::array<uint8_t, 8> shortId{};
    int64_t time = kNow;
    bool tamper = false;  // change the hello after sealing
};

// A client that seals its session id as ours do: the first 16 bytes (version
// 26.11.9, 0, time, short id) sealed under HKDF(X25519 secret, random[0:20],
// "REALITY") with nonce random[20:32] and the hello (zero session id) as AAD.
struct TestClient {
    net::ConnPtr conn;
    // One key serves two purposes: with the server's static key it yields the key for the seal,
    // and as the hello's share it yields the handshake secret. The server can therefore check the
    // seal from the hello alone.
    X25519 eph = X25519::generate();
    Bytes sent;  // every byte written before the server's answer
    // Kept from sealing because handshake() needs it again, to check the HMAC in the server's
    // certificate.
    Key32 authKey{};
    Bytes firstHello;

    // The hello is first built with a zero session id, used whole as additional data, and then
    // gets the sealed bytes written into that field. 16 bytes of plaintext and a 16-byte tag fill
    // the 32-byte field exactly, so no length in the hello changes. The server must set the field
    // back to zero before it opens the seal.
    Bytes sealedHello(const HelloShape& shape, const Seal& s) {
        std::array<uint8_t, 32> random{};
        base::randomFill(random);
        Bytes msg = buildHello(shape, random, Bytes(32, 0), eph);
        auto shared = eph.dh(s.serverPublic);
        EXPECT_TRUE(shared);
        auto key = hkdf(*shared, std::span(random).first(20), "REALITY");
        std::copy(key.begin(), key.end(), authKey.begin());
        // The time is stored as 32 bits, highest byte first: kNow is 0x69475e00 and becomes 69 47
        // 5e 00 in bytes 4 to 7. The short id fills bytes 8 to 15.
        uint8_t plain[16] = {26,
                             11,
                             9,
                             0,
                             static_cast<uint8_t>(s.time >> 24),
                             static_cast<uint8_t>(s.time >> 16),
                             static_cast<uint8_t>(s.time >> 8),
                             static_cast<uint8_t>(s.time)};
        std::copy(s.shortId.begin(), s.shortId.end(), plain + 8);
        auto sealed = gcmSeal(key, std::span(random).subspan(20), msg, plain);
        EXPECT_EQ(sealed.size(), 32u);
        std::copy(sealed.begin(), sealed.end(), msg.begin() + 39);
        // The last byte is the value in the psk_key_exchange_modes extension, which goes from 1 to
        // 0. The hello stays well formed, so the seal is the one thing that no longer matches.
        if (s.tamper) msg[msg.size() - 1] ^= 1;
        firstHello = msg;
        return msg;
    }

    // Records the bytes before writing them, so a test can compare sent with what the target
    // received. Writes made directly on conn are not recorded. The function returns void because
    // ASSERT_TRUE needs that.
    void send(const Bytes& b) {
        sent.insert(sent.end(), b.begin(), b.end());
        ASSERT_TRUE(conn->write(b));
    }
};

// Reads one record from a plain connection.
std::optional<RecordReader::Record> nextRecord(RecordReader& r) {
    auto rec = r.read();
    if (!rec) return std::nullopt;
    return *rec;
}

// A HelloRetryRequest is a ServerHello whose random has a fixed value. The random starts at offset
// 6, and its first four bytes are enough here: an ordinary random would match about once in four
// billion.
bool isRetry(const Bytes& sh) {
    static const uint8_t kRetry[4] = {0xcf, 0x21, 0xad, 0x74};
    return sh.size() > 10 && std::equal(kRetry, kRetry + 4, sh.begin() + 6);
}

// The parts of a ServerHello the client needs: its suite and X25519 share.
struct ServerHelloView {
    uint16_t suite = 0;
    Bytes share;
    Bytes sessionId;
};
ServerHelloView viewServerHello(const Bytes& m) {
    ServerHelloView v;
    // Skips the header (4), the version (2) and the random (32) to reach the session id's length
    // at offset 38. Accesses through at() throw on a message that is too short.
    size_t at = 4 + 2 + 32;
    size_t sidLen = m.at(at);
    v.sessionId.assign(m.begin() + static_cast<long>(at + 1),
                       m.begin() + static_cast<long>(at + 1 + sidLen));
    at += 1 + sidLen;
    v.suite = static_cast<uint16_t>(m.at(at) << 8 | m.at(at + 1));
    // Steps over the suite (2) and the compression method (1) to the length of the extensions.
    at += 3;
    size_t end = at + 2 + (m.at(at) << 8 | m.at(at + 1));
    at += 2;
    while (at < end) {
        uint16_t type = static_cast<uint16_t>(m.at(at) << 8 | m.at(at + 1));
        size_t len = m.at(at + 2) << 8 | m.at(at + 3);
        // The share's key follows 4 bytes of extension header, 2 of group and 2 of length. For
        // X25519, len is 36 and the key is the 32 bytes from at + 8. A retry request names just
        // the group, so len is 2 and share stays empty.
        if (type == 51 && len > 4)
            v.share.assign(m.begin() + static_cast<long>(at + 8),
                           m.begin() + static_cast<long>(at + 4 + len));
        at += 4 + len;
    }
    return v;
}

// What the genuine handshake showed the client.
struct Outcome {
    // The flags start false and are set when a step has been checked, so a handshake that breaks
    // off halfway shows up as finishedOk being false. Also true when the connection ended without
    // an answer.
    bool relayed = false;  // the answer was not a ServerHello
    bool retried = false;
    Bytes cert;
    Bytes certPublic;  // raw Ed25519 public key, empty if not Ed25519
    bool hmacMatches = false;
    bool certVerifyOk = false;
    bool finishedOk = false;
    std::string alpn;
    // Application keys, rd for what the server sends and wr for what the client sends. They are
    // set once the server's whole flight has been read.
    TrafficKeys rd, wr;
    std::unique_ptr<RecordReader> reader;
    Bytes heldFinished;  // the client's last flight, when held back to go with data
};

// Plays the client's side of TLS 1.3 by hand, so that the certificate, its signature and both
// Finished messages can be looked at. It sends the sealed hello, repeats it if asked, decrypts the
// server's flight, checks each message against the transcript so far and answers with its own
// Finished. With holdFinished that answer is left in the outcome for roundTrip() to send.
Outcome handshake(TestClient& c, const HelloShape& shape, const Seal& s,
                  bool holdFinished = false) {
    Outcome o;
    Bytes ch = c.sealedHello(shape, s);
    c.send(record(22, ch));
    o.reader = std::make_unique<RecordReader>(*c.conn, Bytes{});
    auto rec = nextRecord(*o.reader);
    // Type 22 with a first byte of 2 is a ServerHello, which means that the server answered the
    // hello itself.
    if (!rec || rec->type != 22 || rec->body.empty() || rec->body[0] != 2) {
        o.relayed = true;
        return o;
    }
    Bytes transcript = ch;
    Bytes sh = rec->body;
    auto view = viewServerHello(sh);
    const Suite* suite = findSuite(view.suite);
    EXPECT_TRUE(suite);
    // TLS 1.3 requires the server to echo the session id. Here those are the sealed bytes, at 39
    // to 70 of the hello.
    EXPECT_EQ(view.sessionId, Bytes(ch.begin() + 39, ch.begin() + 71));
    X25519 eph = c.eph;
    if (isRetry(sh)) {
        o.retried = true;
        Bytes hashed = {254, 0, 0, static_cast<uint8_t>(hashSize(suite->hash))};
        auto d = digest(suite->hash, transcript);
        hashed.insert(hashed.end(), d.begin(), d.end());
        transcript = hashed;
        transcript.insert(transcript.end(), sh.begin(), sh.end());
        // The second hello keeps the random and session id, with an X25519 share.
        HelloShape again = shape;
        again.x25519 = true;
        again.hybrid = false;
        // The second hello carries a new key, while its session id is still the one sealed over
        // the first hello. c.authKey is left alone for this reason: the certificate's HMAC is
        // still checked with the key from the first hello.
        eph = X25519::generate();
        std::array<uint8_t, 32> random{};
        std::copy(ch.begin() + 6, ch.begin() + 38, random.begin());
        Bytes ch2 = buildHello(again, random, Bytes(ch.begin() + 39, ch.begin() + 71), eph);
        transcript.insert(transcript.end(), ch2.begin(), ch2.end());
        // The server sends a change_cipher_spec record after its retry request. It has to be read
        // here, or it would be taken for the second ServerHello.
        auto ccs = nextRecord(*o.reader);
        EXPECT_TRUE(ccs && ccs->type == 20);
        EXPECT_TRUE(c.conn->write(record(22, ch2)));
        rec = nextRecord(*o.reader);
        if (!rec || rec->type != 22) return o;
        sh = rec->body;
        view = viewServerHello(sh);
    }
    // The handshake secrets cover the transcript up to and including the ServerHello, so it has to
    // be added before the derivations below.
    transcript.insert(transcript.end(), sh.begin(), sh.end());
    auto shared = eph.dh(view.share);
    EXPECT_TRUE(shared);
    if (!shared) return o;
    Schedule ks(suite->hash, *shared);
    TrafficKeys sHs, cHs;
    sHs.set(suite->cipher, suite->hash, ks.derive(ks.handshakeSecret, "s hs traffic", transcript));
    // The client's secret is kept beside its keys because the client's Finished is computed from
    // it at the end.
    auto cHsSecret = ks.derive(ks.handshakeSecret, "c hs traffic", transcript);
    cHs.set(suite->cipher, suite->hash, cHsSecret);

    Bytes hs;
    // Collects the decrypted handshake bytes until a complete Finished is among them. A message
    // may span records and a record may hold several messages, so everything goes into one buffer
    // that is scanned again after each record. Plaintext change_cipher_spec records are skipped.
    for (;;) {
        rec = nextRecord(*o.reader);
        if (!rec) return o;
        if (rec->type == 20) continue;
        auto in = openRecord(sHs, rec->body);
        EXPECT_TRUE(in && in->type == 22);
        if (!in) return o;
        hs.insert(hs.end(), in->data.begin(), in->data.end());
        if (hs.size() >= 4 && hs[0] == 8) {  // stop once the Finished is in
            size_t at = 0;
            bool fin = false;
            while (at + 4 <= hs.size()) {
                size_t len = (hs[at + 1] << 16) | (hs[at + 2] << 8) | hs[at + 3];
                // The last message is still incomplete; the next record brings more of it.
                if (at + 4 + len > hs.size()) break;
                if (hs[at] == 20) fin = true;
                at += 4 + len;
            }
            if (fin) break;
        }
    }
    size_t at = 0;
    // Goes through the messages in order. Each one joins the transcript after it has been checked,
    // because the signature and the Finished cover what came before them and not themselves.
    while (at < hs.size()) {
        uint8_t type = hs[at];
        size_t len = (hs[at + 1] << 16) | (hs[at + 2] << 8) | hs[at + 3];
        Bytes body(hs.begin() + static_cast<long>(at + 4),
                   hs.begin() + static_cast<long>(at + 4 + len));
        // The name starts at 9: extensions length (2), type (2), length (2), list length (2) and
        // name length (1). For "h2" the body is 11 bytes. This holds when ALPN is the one
        // extension present. Without extensions the body is 2 bytes and alpn stays empty.
        if (type == 8 && body.size() > 2 && len > 9) {  // ALPN in EncryptedExtensions
            o.alpn.assign(body.begin() + 9, body.end());
        } else if (type == 11) {
            // Before the first certificate come an empty context (1), the list's length (3) and
            // the certificate's own length (3). Further certificates in the list are ignored.
            size_t certLen = (body[4] << 16) | (body[5] << 8) | body[6];
            o.cert.assign(body.begin() + 7, body.begin() + 7 + static_cast<long>(certLen));
            const uint8_t* p = o.cert.data();
            // d2i_X509 moves the pointer it is given, so it gets a copy instead of the buffer's
            // own.
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(o.cert.size()));
            EXPECT_TRUE(x);
            EVP_PKEY* pk = x ? X509_get0_pubkey(x) : nullptr;
            if (pk && EVP_PKEY_get_id(pk) == EVP_PKEY_ED25519) {
                o.certPublic.resize(32);
                size_t n = 32;
                EVP_PKEY_get_raw_public_key(pk, o.certPublic.data(), &n);
                uint8_t mac[64];
                unsigned mlen = 0;
                // An HMAC-SHA512 is 64 bytes long, as is an Ed25519 signature, so it fits in the
                // certificate's signature field. Computing it takes the key from the seal, so a
                // match shows that the server opened the seal.
                HMAC(EVP_sha512(), c.authKey.data(), 32, o.certPublic.data(), 32, mac, &mlen);
                // The signature as an X.509 parser sees it.
                const ASN1_BIT_STRING* sig = nullptr;
                X509_get0_signature(&sig, nullptr, x);
                o.hmacMatches = sig && ASN1_STRING_length(sig) == 64 &&
                                std::equal(mac, mac + 64, ASN1_STRING_get0_data(sig));
            }
            // The public key and the signature are borrowed from x, so it may be freed only after
            // both have been used.
            X509_free(x);
        } else if (type == 15 && o.certPublic.size() == 32) {
            EXPECT_EQ(body[0] << 8 | body[1], 0x0807);
            // TLS 1.3 signs 64 spaces, a context text of 33 characters, a zero byte and the
            // transcript's hash, which makes 130 bytes with SHA-256.
            std::string text = std::string(64, ' ') + "TLS 1.3, server CertificateVerify";
            text.push_back('\0');
            auto th = digest(suite->hash, transcript);
            text.append(th.begin(), th.end());
            Bytes toSign(text.begin(), text.end());
            EVP_PKEY* pk =
                EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, o.certPublic.data(), 32);
            EVP_MD_CTX* m = EVP_MD_CTX_new();
            // No digest is named because Ed25519 hashes internally, which is also why the check is
            // a single call over the whole text. The signature starts at body + 4, after the
            // scheme and its length.
            EVP_DigestVerifyInit(m, nullptr, nullptr, nullptr, pk);
            o.certVerifyOk = EVP_DigestVerify(m, body.data() + 4, body.size() - 4, toSign.data(),
                                              toSign.size()) == 1;
            EVP_MD_CTX_free(m);
            EVP_PKEY_free(pk);
        } else if (type == 20) {
            o.finishedOk = body == ks.finished(sHs.secret, transcript);
        }
        transcript.insert(transcript.end(), hs.begin() + static_cast<long>(at),
                          hs.begin() + static_cast<long>(at + 4 + len));
        at += 4 + len;
    }
    // Application secrets cover the transcript up to the server's Finished. The client's own
    // Finished must not be added before this point.
    o.rd.set(suite->cipher, suite->hash, ks.derive(ks.masterSecret, "s ap traffic", transcript));
    o.wr.set(suite->cipher, suite->hash, ks.derive(ks.masterSecret, "c ap traffic", transcript));
    Bytes fin = {20, 0, 0, static_cast<uint8_t>(hashSize(suite->hash))};
    auto vd = ks.finished(cHsSecret, transcript);
    fin.insert(fin.end(), vd.begin(), vd.end());
    // A dummy change_cipher_spec record that TLS 1.3 clients may send for compatibility. The
    // server has to skip it and go on to the encrypted Finished behind it.
    Bytes out = {20, 3, 3, 0, 1, 1};
    auto frec = sealRecord(cHs, 22, fin);
    out.insert(out.end(), frec.begin(), frec.end());
    if (holdFinished) {
        o.heldFinished = out;
    } else {
        EXPECT_TRUE(c.conn->write(out));
    }
    return o;
}

// Application data over the finished handshake.
std::string roundTrip(TestClient& c, Outcome& o, const std::string& text) {
    // Puts a held Finished in front of the data, so both leave in one write. The move empties the
    // field, so a second call sends data alone.
    Bytes out = std::move(o.heldFinished);
    sealRecord(o.wr, 23, base::asBytes(text), out);
    EXPECT_TRUE(c.conn->write(out));
    std::string got;
    // The reply may come back in several records, so reading goes on until as many bytes arrived
    // as were sent. A closed connection or a record of another type ends it early, and the
    // caller's comparison fails.
    while (got.size() < text.size()) {
        auto rec = nextRecord(*o.reader);
        if (!rec) break;
        auto in = openRecord(o.rd, rec->body);
        if (!in || in->type != 23) break;
        got.append(in->data.begin(), in->data.end());
    }
    return got;
}

}  // namespace

TEST(Policy, Matches) {
    // The rules cover an exact address and port, a network with every port, an IPv6 address and a
    // name. The cases show that an IPv4 address mapped into IPv6 falls under the IPv4 rule, that
    // names match in either case, and that a rule for a name doesn't extend to its subdomains.
    auto p = Policy::parse({"127.0.0.1:8080", "10.0.0.0/8:*", "[::1]:443", "Echo.Lab:7"});
    ASSERT_TRUE(p);
    struct Case {
        std::string host;
        uint16_t port;
        bool want;
    } cases[] = {
        {"127.0.0.1", 8080, true},   {"127.0.0.1", 8081, false}, {"10.9.8.7", 1, true},
        {"11.0.0.1", 80, false},     {"::1", 443, true},         {"::ffff:10.1.2.3", 5, true},
        {"echo.lab", 7, true},       {"ECHO.LAB", 7, true},      {"echo.lab", 8, false},
        {"evil.echo.lab", 7, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p->allows(c.host, c.port), c.want) << c.host << ":" << c.port;
    // In order: no port, no host, port zero, a port that is not a number and a port above 65535.
    for (const char* bad : {"nohost", ":80", "1.2.3.4:0", "1.2.3.4:x", "h:70000"})
        EXPECT_FALSE(Policy::parse({bad})) << bad;
}

TEST(Config, JsonAndFlags) {
    auto key = X25519::generate();
    std::string priv = base::base64Encode(key.priv, base::Base64::UrlRaw);
    std::string json = R"({"listen":"127.0.0.1:8443","privateKey":")" + priv +
                       R"(","shortIds":["","0a1b"],"serverNames":["WWW.Example.com"],)"
                       R"("target":"127.0.0.1:443","maxTimeDiff":60000})";
    auto c = parseConfig(json);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->auth.key.pub, key.pub);
    EXPECT_EQ(c->auth.shortIds.size(), 2u);
    EXPECT_TRUE(c->auth.shortIds.contains(ShortId{0x0a, 0x1b}));
    EXPECT_TRUE(c->auth.serverNames.contains("www.example.com"));
    EXPECT_EQ(c->auth.maxTimeDiff, std::chrono::seconds(60));
    EXPECT_EQ(c->handler, "echo");

    std::string file = testing::TempDir() + "reality-" + std::to_string(getpid()) + ".json";
    std::ofstream(file) << json;
    auto f = configFromArgs({"-config", file, "-listen", "127.0.0.1:9000", "-short-ids", "",
                             "-handler", "connect", "-allow", "127.0.0.1:*"});
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->listen.port(), 9000);
    EXPECT_EQ(f->auth.shortIds, (std::set<ShortId>{ShortId{}}));
    EXPECT_EQ(f->handler, "connect");
    auto x = configFromArgs({"-config", file, "-handler", "xhttp", "-path", "/api?ed=1", "-users",
                             "0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"});
    ASSERT_TRUE(x) << x.error().message();
    EXPECT_EQ(x->path, "/api?ed=1");
    EXPECT_FALSE(configFromArgs({"-config", file, "-handler", "xhttp"})) << "no users";
    auto uf = configFromArgs({"-config", file, "-handler", "vless", "-users-file", "/run/u"});
    ASSERT_TRUE(uf) << uf.error().message();
    EXPECT_EQ(uf->usersFile, "/run/u");
    EXPECT_FALSE(configFromArgs({"-config", file, "-handler", "xhttp", "-users",
                                 "0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "-alpn", "http/1.1"}))
        << "HTTP/2 not offered";
    std::remove(file.c_str());

    // Each broken setting is refused, and the key never shows in the error.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string j = json;
        j.replace(j.find(from), from.size(), to);
        return parseConfig(j);
    };
    std::string paddedKey = priv + "=";
    struct Case {
        std::string from, to;
    } bad[] = {
        {"127.0.0.1:8443", "nowhere"},
        {priv, paddedKey},
        {priv, priv.substr(0, 42)},
        {R"("","0a1b")", R"("0a1")"},
        {R"("","0a1b")", R"("0123456789abcdef01")"},
        {R"(["WWW.Example.com"])", "[]"},
        {"127.0.0.1:443", "noport"},
        {"60000", "-1"},
    };
    for (const auto& b : bad) {
        auto r = with(b.from, b.to);
        ASSERT_FALSE(r) << b.to;
        EXPECT_EQ(r.error().message().find(priv.substr(0, 20)), std::string::npos);
    }
}

TEST(Hello, CollectorAndParser) {
    auto share = X25519::generate();
    std::array<uint8_t, 32> random{};
    Bytes hello = buildHello({}, random, Bytes(32, 7), share);
    // The same hello split over two records, and fed a byte at a time.
    Bytes two = record(22, Bytes(hello.begin(), hello.begin() + 100));
    Bytes tail = record(22, Bytes(hello.begin() + 100, hello.end()));
    two.insert(two.end(), tail.begin(), tail.end());
    HelloCollector col;
    auto st = HelloCollector::State::More;
    for (uint8_t b : two) {
        // Checked before each byte is fed, so the collector may not report a result until the last
        // byte is in.
        ASSERT_EQ(st, HelloCollector::State::More);
        st = col.feed(std::span(&b, 1));
    }
    ASSERT_EQ(st, HelloCollector::State::Done);
    EXPECT_EQ(col.flight().message, hello);
    // The message comes without record headers, while used counts the raw bytes, here the hello
    // and two headers of 5 bytes.
    EXPECT_EQ(col.flight().used, two.size());

    auto h = parseClientHello(hello);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->serverName, kName);
    EXPECT_TRUE(h->offersTls13());
    EXPECT_EQ(h->sessionId, Bytes(32, 7));
    EXPECT_EQ(h->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(h->x25519(), share.pub);
    HelloShape hybridOnly;
    hybridOnly.x25519 = false;
    auto hy = parseClientHello(buildHello(hybridOnly, random, Bytes(32, 0), share));
    ASSERT_TRUE(hy);
    EXPECT_EQ(hy->x25519(), share.pub);  // the X25519 half of the hybrid share

    // First flights that are no TLS hello.
    struct Case {
        const char* what;
        Bytes bytes;
    } notTls[] = {
        {"http", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}},
        {"alert record", Bytes{21, 3, 3, 0, 2, 2, 40}},
        {"oversized record", Bytes{22, 3, 1, 0x48, 0x01}},
        {"empty record", Bytes{22, 3, 1, 0, 0}},
        {"server hello", record(22, Bytes{2, 0, 0, 1, 0})},
        {"hello longer than allowed", record(22, Bytes{1, 1, 0, 1})},
        {"two messages in one record", record(22, Bytes{1, 0, 0, 1, 0, 2})},
    };
    // The collector must decide from these bytes alone, without waiting for more. The oversized
    // record is judged by its header: 0x4801 is 18433, one more than the 16384 + 2048 that TLS 1.2
    // allows. The hello that is too long announces 65537 bytes.
    for (const auto& c : notTls) {
        HelloCollector k;
        EXPECT_EQ(k.feed(c.bytes), HelloCollector::State::NotTls) << c.what;
    }

    // Every truncation of the body (with its length fixed up) is refused and
    // never read past, except the one that ends right after the compression
    // methods: that is a well-formed hello without extensions.
    const size_t extAt = 4 + 2 + 32 + 1 + 32 + 2 + 8 + 1 + 1;
    for (size_t cut = 4; cut < hello.size(); ++cut) {
        // extAt is 83, the offset of the extensions' length. A hello cut there has a body of 79
        // bytes and is complete.
        if (cut == extAt) {
            continue;
        }
        Bytes t(hello.begin(), hello.begin() + static_cast<long>(cut));
        // The header's length is corrected for each cut, so the refusal has to come from the
        // fields inside and not from a mismatch at the outside.
        size_t len = cut - 4;
        t[1] = static_cast<uint8_t>(len >> 16);
        t[2] = static_cast<uint8_t>(len >> 8);
        t[3] = static_cast<uint8_t>(len);
        EXPECT_FALSE(parseClientHello(t)) << cut;
    }
    // An extension given twice is refused (lengths fixed up so only that is wrong).
    Bytes dup = hello;
    // Two empty extensions of the same type, 4 bytes each, so both lengths around them grow by 8.
    const uint8_t twice[] = {0, 0x17, 0, 0, 0, 0x17, 0, 0};
    dup.insert(dup.end(), twice, twice + sizeof twice);
    // Adds those 8 bytes to a length stored highest byte first, carrying into the higher bytes
    // where needed.
    auto bump = [&](size_t at, int width) {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) v = v << 8 | dup[at + i];
        v += sizeof twice;
        for (int i = width - 1; i >= 0; --i, v >>= 8) dup[at + i] = static_cast<uint8_t>(v);
    };
    bump(1, 3);
    bump(extAt, 2);
    auto d = parseClientHello(dup);
    ASSERT_FALSE(d);
    // Looks for the word in the message, so that a refusal for another reason doesn't pass as this
    // one.
    EXPECT_NE(d.error().message().find("duplicate"), std::string::npos) << d.error().message();
}

// Hellos of Chromium 1xx (GREASE, ECH GREASE, the hybrid share) and Firefox
// parse, and their X25519 keys are found.
TEST(Hello, RealBrowsers) {
    struct Case {
        const char* file;
        std::string name;
        bool hybrid;
    } cases[] = {{"chromium-hello.bin", kName, true}, {"firefox-hello.bin", "", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        HelloCollector col;
        ASSERT_EQ(col.feed(fixture(c.file)), HelloCollector::State::Done);
        auto h = parseClientHello(col.flight().message);
        ASSERT_TRUE(h) << h.error().message();
        EXPECT_EQ(h->serverName, c.name);
        EXPECT_TRUE(h->offersTls13());
        EXPECT_EQ(h->sessionId.size(), 32u);
        EXPECT_EQ(h->share(kGroupX25519MLKEM768) != nullptr, c.hybrid);
        ASSERT_TRUE(h->x25519());
        // Both captures also send a plain X25519 share, and x25519() must return that key.
        const auto& plain = h->share(kGroupX25519)->key;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), h->x25519()->begin()));
        EXPECT_FALSE(h->alpn.empty());
    }
}

// Our TLS server against OpenSSL's client: every suite, with and without a
// HelloRetryRequest, a key update both ways, and close_notify.
TEST(Tls, InteropWithOpenSsl) {
    // In the last case the client prefers P-256 and sends a share for that group alone. The server
    // needs X25519, so it has to ask for a second hello.
    struct Case {
        const char* suite;
        const char* groups;
        bool retry;
    } cases[] = {
        {"TLS_AES_128_GCM_SHA256", "X25519", false},
        {"TLS_AES_256_GCM_SHA384", "X25519", false},
        {"TLS_CHACHA20_POLY1305_SHA256", "X25519", false},
        {"TLS_AES_256_GCM_SHA384", "P-256:X25519", true},
    };
    auto cert = CertTemplate::make("tls.test");
    ASSERT_TRUE(cert);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suite + std::string(" ") + c.groups);
        auto l = net::Listener::listen(loopback());
        ASSERT_TRUE(l);
        uint16_t port = (*l)->addr().port();
        // Written by the client thread and read by the test after join(), so no lock is needed.
        std::string clientGot, clientErr, clientCipher, clientAlpn;
        // 100000 bytes are more than one TLS record can hold (16384), so the data spans several.
        // The repeating alphabet makes lost or swapped parts visible, which a run of one letter
        // would hide.
        std::string payload(100000, 'x');
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
        std::thread client([&] {
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
            SSL_CTX_set_ciphersuites(ctx, c.suite);
            SSL_CTX_set1_groups_list(ctx, c.groups);
            SSL* ssl = SSL_new(ctx);
            // Each protocol name has its length in front. The 1 is subtracted to leave out the
            // string's closing zero byte.
            static const unsigned char alpn[] = "\x02h2\x08http/1.1";
            SSL_set_alpn_protos(ssl, alpn, sizeof alpn - 1);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) == 1) {
                clientCipher = SSL_get_cipher_name(ssl);
                const unsigned char* p = nullptr;
                unsigned n = 0;
                SSL_get0_alpn_selected(ssl, &p, &n);
                clientAlpn.assign(reinterpret_cast<const char*>(p), n);
                SSL_write(ssl, payload.data(), 50000);
                // Asks for new keys in both directions. The first half of the data travels under
                // the old client keys and the second half under the new ones, and the server has
                // to renew its own as well.
                SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
                SSL_write(ssl, payload.data() + 50000, 50000);
                char buf[16384];
                while (clientGot.size() < payload.size()) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    clientGot.append(buf, static_cast<size_t>(n));
                }
                SSL_shutdown(ssl);
            } else {
                clientErr = "handshake failed";
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ::close(fd);
        });
        auto conn = (*l)->accept();
        ASSERT_TRUE(conn);
        HelloCollector col;
        auto st = collectHello(**conn, col);
        ASSERT_TRUE(st && *st == HelloCollector::State::Done);
        auto hello = parseClientHello(col.flight().message);
        ASSERT_TRUE(hello) << hello.error().message();
        HandshakeConfig hc;
        hc.key = &cert->key();
        hc.certificate = cert->der();
        // The client lists h2 first and the server http/1.1. The result is http/1.1, so the
        // server's order decides.
        hc.alpn = {"http/1.1", "h2"};
        bool sawRetry = false;
        // Called with the second hello after a retry, so the flag shows whether a retry took
        // place. Returning an empty status accepts that hello.
        hc.checkRetry = [&](const ClientHello&) -> base::Status {
            sawRetry = true;
            return {};
        };
        auto tls = serverHandshake(*conn, std::move(col.flight()), *hello, hc);
        ASSERT_TRUE(tls) << tls.error().message();
        EXPECT_EQ(sawRetry, c.retry);
        EXPECT_EQ((*tls)->alpn(), "http/1.1");
        // Runs on this thread until the client shuts the connection down. It has to come before
        // the join, because the client waits for its data to be echoed.
        echoHandler()(base::Context(), **tls, Session{});
        client.join();
        EXPECT_EQ(clientErr, "");
        EXPECT_EQ(clientCipher, c.suite);
        EXPECT_EQ(clientAlpn, "http/1.1");
        EXPECT_TRUE(clientGot == payload) << clientGot.size();
    }
}

// A sealed hello gets the Ed25519 certificate signed with the HMAC; the
// handshake completes and the handler's stream carries data. Browser-like
// hellos offer no Ed25519 scheme; the server signs with it anyway.
TEST(Reality, GenuineClients) {
    auto key = X25519::generate();
    // The server needs a target even though no client in this test should get there; the count at
    // the end checks that none did.
    Recorder target;
    auto server = startServer(key, target.target());
    struct Case {
        const char* what;
        HelloShape shape;
        Seal seal;
        bool retry;
        bool coalesce = false;  // the client's Finished and its first data in one write
    } cases[] = {
        {"chrome-like, both shares", {}, {key.pub, *parseShortId("0123456789abcdef")}, false},
        {"finished and data together", {}, {key.pub, {}}, false, true},
        {"x25519 only, zero short id, 59 s late",
         {.hybrid = false},
         {key.pub, {}, kNow - 59},
         false},
        {"hybrid share only", {.x25519 = false}, {key.pub, {}, kNow + 30}, true},
        {"no alpn", {.alpn = {}}, {key.pub, {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new client for each case brings a new ephemeral key, so no case depends on keys from
        // an earlier one.
        TestClient cl{dial(server->addr().port())};
        auto o = handshake(cl, c.shape, c.seal, c.coalesce);
        ASSERT_FALSE(o.relayed);
        EXPECT_EQ(o.retried, c.retry);
        EXPECT_EQ(o.certPublic.size(), 32u);
        EXPECT_TRUE(o.hmacMatches);
        EXPECT_TRUE(o.certVerifyOk);
        EXPECT_TRUE(o.finishedOk);
        EXPECT_EQ(o.alpn, c.shape.alpn.empty() ? "" : "h2");
        EXPECT_EQ(roundTrip(cl, o, "hello through the tunnel"), "hello through the tunnel");
    }
    EXPECT_EQ(target.count(), 0u);
}

// Hellos that are not ours reach the target byte for byte, and the target's
// answer comes back unchanged.
TEST(Reality, OthersAreRelayed) {
    auto key = X25519::generate();
    auto other = X25519::generate();
    Recorder target;
    auto server = startServer(key, target.target());
    // This id is one the server accepts. Each case takes a hello that would be accepted and spoils
    // a single thing, so the relay can be traced to that one check.
    const auto id = *parseShortId("0123456789abcdef");
    struct Case {
        const char* what;
        HelloShape shape;
        Seal seal;
    } cases[] = {
        {"wrong short id", {}, {key.pub, *parseShortId("0123456789abcd00")}},
        {"stale time", {}, {key.pub, id, kNow - 61}},
        {"future time", {}, {key.pub, id, kNow + 61}},
        {"other server key", {}, {other.pub, id}},
        {"server name not allowed", {.serverName = "www.other.com"}, {key.pub, id}},
        {"hello changed after sealing", {}, {key.pub, id, kNow, true}},
    };
    // A real browser first.
    auto browser = fixture("chromium-hello.bin");
    auto b = dial(server->addr().port());
    ASSERT_TRUE(b->write(browser));
    // The recorder answers when its input ends, so the end of the client's sending has to travel
    // through the relay before an answer can come back.
    ASSERT_TRUE(b->closeWrite());
    EXPECT_EQ(base::asText(readAll(*b)), Recorder::kAnswer);
    EXPECT_EQ(target.received(0), browser);
    // The browser's connection was number 0. Each case reads to the end before the next one dials,
    // so the numbers follow the order of the loop.
    size_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestClient cl{dial(server->addr().port())};
        cl.send(record(22, cl.sealedHello(c.shape, c.seal)));
        cl.send(Bytes{1, 2, 3});  // whatever follows goes along
        ASSERT_TRUE(cl.conn->closeWrite());
        auto back = readAll(*cl.conn);
        EXPECT_EQ(base::asText(back), Recorder::kAnswer);
        EXPECT_EQ(target.received(n++), cl.sent);
    }
}

// Broken and truncated first flights are relayed as they are, or closed
// when nothing came; the server stays up.
TEST(Reality, MalformedFirstFlights) {
    auto key = X25519::generate();
    Recorder target;
    auto server = startServer(key, target.target());
    auto hello = buildHello({}, {}, Bytes(32, 0), X25519::generate());
    Bytes whole = record(22, hello);
    Bytes bad = hello;
    bad[43 + 32] = 0xff;  // cipher suites length runs past the end
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"garbage", base::randomBytes(300)},
        {"half a record header", Bytes{22, 3}},
        {"truncated hello", Bytes(whole.begin(), whole.begin() + 200)},
        {"bad inner length", record(22, bad)},
        {"tls 1.2 hello without extensions",
         record(22, Bytes{1, 0, 0, 42, 3, 3, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0,
                          0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0,
                          0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 2, 0xc0, 0x2f, 1, 0})},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = dial(server->addr().port());
        ASSERT_TRUE(conn->write(c.bytes));
        // Also ends the wait for the rest of a truncated hello, so these cases don't depend on the
        // hello timeout.
        ASSERT_TRUE(conn->closeWrite());
        EXPECT_EQ(base::asText(readAll(*conn)), Recorder::kAnswer);
        EXPECT_EQ(target.received(n++), c.bytes);
    }
    // A client that sends nothing and goes is closed without bothering the target.
    auto quiet = dial(server->addr().port());
    ASSERT_TRUE(quiet->closeWrite());
    EXPECT_TRUE(readAll(*quiet).empty());
    EXPECT_EQ(target.count(), n);
}

// A client that stalls before its hello is complete is handed to the target
// with what it sent, and hears the target at once.
TEST(Reality, StalledClientMeetsTarget) {
    // The target speaks first, so the client can hear it without having finished its own sending.
    Recorder target(true);
    auto server = startServer(X25519::generate(), target.target(), echoHandler(),
                              std::chrono::milliseconds(200));
    // Four of the five bytes of a record header, and nothing at all. Unlike a client that sends
    // nothing and closes, one that sends nothing and waits is connected to the target.
    const Bytes firsts[] = {Bytes{22, 3, 1, 0}, Bytes{}};
    for (size_t i = 0; i < std::size(firsts); ++i) {
        Bytes first = firsts[i];
        auto conn = dial(server->addr().port());
        if (!first.empty()) {
            ASSERT_TRUE(conn->write(first));
        }
        uint8_t buf[64];
        // Blocks until the 200 ms for the hello are over and the relay starts, well within the
        // client's own 5 second deadline.
        auto n = conn->read(buf);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(base::asText(std::span(buf, *n)), Recorder::kAnswer);
        ASSERT_TRUE(conn->write(Bytes{1, 2}));
        ASSERT_TRUE(conn->closeWrite());
        // The target must see one unbroken stream: the bytes collected before the handover,
        // followed by those sent after it.
        first.insert(first.end(), {1, 2});
        EXPECT_EQ(target.received(i), first);
    }
}

// Stopping the server ends relays and handlers in progress, on both sides.
TEST(Reality, StopEndsLiveConnections) {
    auto key = X25519::generate();
    Recorder target(true);
    auto server = startServer(key, target.target());
    auto relayed = dial(server->addr().port());
    ASSERT_TRUE(relayed->write(Bytes{'n', 'o', 't', ' ', 't', 'l', 's'}));
    uint8_t buf[64];
    ASSERT_TRUE(relayed->read(buf));  // the target's greeting: the relay is up
    TestClient ours{dial(server->addr().port())};
    auto o = handshake(ours, {}, {key.pub, {}});
    ASSERT_TRUE(o.finishedOk);
    EXPECT_EQ(roundTrip(ours, o, "ping"), "ping");
    server->stop();
    // Both connections have to end because the server closed them. A timeout would mean that they
    // stayed open until the client's own deadline passed, so that error doesn't count.
    for (auto* c : {relayed.get(), ours.conn.get()}) {
        auto n = c->read(buf);
        ASSERT_FALSE(n);
        EXPECT_FALSE(n.error().is(net::kIOTimeout)) << n.error().message();
    }
    EXPECT_TRUE(target.received());  // the target's connection ended too
}

// The program itself: real clients (openssl s_client, curl) meet the real
// target, an openssl s_server, and see its certificate; our client gets the
// echo handler.
TEST(Program, RealClientsAndOurs) {
    const auto& pki = net::testing::pki();
    uint16_t targetPort = net::testing::freePort();
    // With -www s_server answers HTTP requests with a status page, which is the text that the curl
    // check looks for.
    net::testing::Child target({"openssl", "s_server", "-accept", std::to_string(targetPort),
                                "-cert", pki.cert, "-key", pki.key, "-www", "-quiet"});
    ASSERT_TRUE(net::testing::waitForPort(targetPort));

    auto key = X25519::generate();
    uint16_t port = net::testing::freePort();
    std::string at = "127.0.0.1:" + std::to_string(port);
    std::string file = testing::TempDir() + "reality-prog-" + std::to_string(getpid()) + ".json";
    std::ofstream(file)
        << R"({"listen":")" << at << R"(","privateKey":")"
        << base::base64Encode(key.priv, base::Base64::UrlRaw)
        << R"(","shortIds":["0a0b"],"serverNames":["localhost"],"target":"127.0.0.1:)" << targetPort
        << R"(","maxTimeDiff":30000})";
    net::testing::Child server({REALITY_SERVER_BIN, "-config", file});
    ASSERT_TRUE(net::testing::waitForPort(port));
    // The program is already listening on the port named in the file, so it has read it. The file
    // holds the private key and is not left behind.
    std::remove(file.c_str());

    // Returns the command's exit status and its output. The commands themselves add 2>&1 so that
    // error messages show up in a failed check.
    auto run = [](const std::string& cmd) {
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        int rc = ::pclose(p);
        return std::make_pair(rc, out);
    };
    // s_client with the target's CA: verification succeeds only with the target's leaf.
    auto [rc, out] =
        run("echo | openssl s_client -connect " + at + " -servername localhost -CAfile " +
            pki.caCert + " -verify_return_error -showcerts 2>&1");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    std::ifstream leafFile(pki.cert);
    std::string leaf((std::istreambuf_iterator<char>(leafFile)), {});
    // The first line of the certificate's base64 text, 64 characters after the BEGIN line. Finding
    // it in the output shows that the client received the target's own certificate.
    EXPECT_NE(out.find(leaf.substr(leaf.find('\n') + 1, 64)), std::string::npos);

    // The --resolve option sends the name localhost to the server's port, so the name in the hello
    // and in the certificate check stays right without a name lookup.
    auto [crc, page] =
        run("curl -sS --cacert " + pki.caCert + " --resolve localhost:" + std::to_string(port) +
            ":127.0.0.1 https://localhost:" + std::to_string(port) + "/ 2>&1");
    EXPECT_EQ(crc, 0) << page;
    EXPECT_NE(page.find("s_server"), std::string::npos) << page;

    TestClient cl{dial(port)};
    // The program runs on the system clock, so the seal needs the real time; kNow would be outside
    // the 30 seconds that the file allows. The short id is the file's 0a0b.
    Seal seal{key.pub, {0x0a, 0x0b}, base::systemNow().unix};
    auto o = handshake(cl, {.serverName = "localhost"}, seal);
    ASSERT_FALSE(o.relayed);
    EXPECT_TRUE(o.hmacMatches && o.certVerifyOk && o.finishedOk);
    EXPECT_EQ(roundTrip(cl, o, "through the program"), "through the program");
}

// The "connect" handler reaches only what the policy allows.
TEST(Reality, ConnectHandlerPolicy) {
    auto key = X25519::generate();
    Recorder target, allowed, denied;
    // allowed and denied share an address and differ in the port, so the port is what the policy
    // decides on here.
    auto policy = Policy::parse({"127.0.0.1:" + std::to_string(allowed.port())});
    ASSERT_TRUE(policy);
    auto server = startServer(key, target.target(), connectHandler(*policy, net::Dialer{}));
    for (auto* dest : {&allowed, &denied}) {
        TestClient cl{dial(server->addr().port())};
        auto o = handshake(cl, {}, {key.pub, {}});
        ASSERT_TRUE(o.finishedOk);
        // The request is a line with the destination, and what follows the newline is data for it.
        // The allowed recorder must therefore see "payload" without the line.
        std::string req = "127.0.0.1:" + std::to_string(dest->port()) + "\npayload";
        ASSERT_TRUE(cl.conn->write(sealRecord(o.wr, 23, base::asBytes(req))));
        // Ends the client's sending while it can still read. The handler has to pass this end on,
        // because the destination answers when its input is finished.
        ASSERT_TRUE(cl.conn->write(sealRecord(o.wr, 21, Bytes{1, 0})));  // close_notify
        std::string got;
        // Collects data until the connection ends or another kind of record arrives, such as the
        // server's own closing alert. For the denied destination that happens before any data.
        while (auto rec = nextRecord(*o.reader)) {
            auto in = openRecord(o.rd, rec->body);
            if (!in || in->type != 23) break;
            got.append(in->data.begin(), in->data.end());
        }
        if (dest == &allowed) {
            EXPECT_EQ(got, Recorder::kAnswer);
            EXPECT_EQ(base::asText(*allowed.received()), "payload");
        } else {
            EXPECT_EQ(got, "");
        }
    }
    EXPECT_EQ(denied.count(), 0u);
    EXPECT_EQ(target.count(), 0u);
}
