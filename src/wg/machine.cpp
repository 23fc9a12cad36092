/*
 * Runs the WireGuard protocol for a set of peers: handshakes, session keys, routing by allowed
 * address and timers. It sends nothing itself; callers pass in packets and the time, and datagrams
 * to send are appended to Actions. Outgoing packets go through sealBatch, which seals with the
 * peer's current keypair or stages them and starts a handshake; incoming ones go through
 * openBatch, which separates data runs from handshake messages. Receiver indexes tie a datagram to
 * its peer and keypair. Locks nest in the order mu_, a peer's mu, indexMu_, rngMu_; configuration
 * holds mu_ exclusively, while packets and ticks share it.
 */
#include "wg/machine.hpp"

#include <algorithm>
#include <cstring>

#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/sync.hpp"

namespace ovrin::wg {
namespace {

// These strings are hashed into the handshake, so both ends need them byte for byte; changing one
// character makes every handshake fail.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
// How many times tickPeer repeats an initiation before it gives up.
constexpr int kMaxTimerHandshakes = int(kRekeyAttemptTime / kRekeyTimeout);
constexpr int kLoadThreshold = 512;  // handshake messages per second before cookies are required
constexpr int64_t kHandshakesPerSource = 20;  // per second under load, after a burst of
constexpr int64_t kHandshakeBurst = 5;

std::span<const uint8_t> sv(std::string_view s) {
    return base::asBytes(s);
}

// Starting chaining key of both roles, computed once on first use.
const Key& initialChain() {
    static const Key k = hash({sv(kConstruction)});
    return k;
}
const Hash& initialHash0() {
    static const Hash h = hash({initialChain(), sv(kIdentifier)});
    return h;
}

using base::le32;
using base::le64;
using base::putLe32;
using base::putLe64;

// Seconds and nanoseconds are written big-endian, so memcmp on two stamps orders them by time;
// onInitiation depends on this. A wall time of 1.5 s adds 1 to the seconds base and stores
// 500000000 as nanoseconds. Expects a time that is not negative.
std::array<uint8_t, 12> tai64n(int64_t wallNs) {
    std::array<uint8_t, 12> t{};
    uint64_t sec = 0x400000000000000aULL + uint64_t(wallNs / kSecond);
    uint32_t ns = uint32_t(wallNs % kSecond);
    for (int i = 0; i < 8; ++i) t[i] = uint8_t(sec >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) t[8 + i] = uint8_t(ns >> (24 - 8 * i));
    return t;
}

// Folds data into the running transcript hash. Both sides must mix the same bytes in the same
// order, or the next sealed field does not open.
void mixHash(Hash& h, std::span<const uint8_t> data) {
    h = hash({h, data});
}

// Destination (or source) address of an IP packet, as a pointer into it.
const uint8_t* ipAddr(std::span<const uint8_t> pkt, bool dst, int& len) {
    if (pkt.empty()) return nullptr;
    int version = pkt[0] >> 4;
    // The length test guarantees that both addresses lie inside the packet. A truncated packet or
    // another version gives null and leaves len alone.
    if (version == 4 && pkt.size() >= 20) {
        len = 4;
        return pkt.data() + (dst ? 16 : 12);
    }
    if (version == 6 && pkt.size() >= 40) {
        len = 16;
        return pkt.data() + (dst ? 24 : 8);
    }
    return nullptr;
}

// The length an IP packet claims, or 0 when it does not fit in n bytes.
size_t ipLength(const uint8_t* p, size_t n) {
    // The result can be smaller than n, which is how padding is removed: a 45-byte IPv4 packet
    // padded to 48 gives 45. IPv6 states its length without the 40-byte header, so a stated 60
    // means 100.
    if (n == 0) return 0;
    int version = p[0] >> 4;
    if (version == 4 && n >= 20) {
        size_t l = base::be16(p + 2);
        return l >= 20 && l <= n ? l : 0;
    }
    if (version == 6 && n >= 40) {
        size_t l = 40 + size_t(base::be16(p + 4));
        return l <= n ? l : 0;
    }
    return 0;
}

}  // namespace

Endpoint Endpoint::from(const base::AddrPort& ap) {
    Endpoint e;
    base::Addr a = ap.addr().unmap();
    if (!a.valid()) return e;
    e.port = ap.port();
    if (a.is4()) {
        e.family = 4;
        auto b = a.as4();
        std::copy(b.begin(), b.end(), e.addr.begin());
    } else {
        e.family = 6;
        e.addr = a.as16();
    }
    return e;
}

base::AddrPort Endpoint::toAddrPort() const {
    if (family == 4)
        return base::AddrPort(base::Addr::v4({addr[0], addr[1], addr[2], addr[3]}), port);
    if (family == 6) return base::AddrPort(base::Addr::v6(addr), port);
    return {};
}

// The generator seeded here picks receiver indexes and timer jitter. Private keys do not come from
// it but from generatePrivate().
Machine::Machine() {
    std::array<uint8_t, 8> seed{};
    base::randomFill(seed);
    uint64_t s = 0;
    std::memcpy(&s, seed.data(), sizeof s);
    rng_.seed(s);
}

Machine::~Machine() {
    base::WriterLock lk(mu_);
    for (auto& [k, p] : peers_) {
        base::Lock pl(p->mu);
        p->dropKeys(*this);
    }
    if (privateKey_) wipe(*privateKey_);
}

// Between 0 and just under a third of a second, added to timers so that two peers do not keep
// starting handshakes at the same moment.
int64_t Machine::jitter() {
    base::Lock lk(rngMu_);
    return int64_t(rng_() % uint64_t(kSecond / 3));
}

// The caller holds mu_, and the pointer is good only as long as it does, since a configuration
// change may erase the peer.
Machine::Peer* Machine::peerFor(const Key& pub) const {
    auto it = peers_.find(pub);
    return it == peers_.end() ? nullptr : it->second.get();
}

// Reserves a random index that is not 0 and not in use. indexMu_ is held exclusively from the
// check to the insertion, so two handshakes cannot get the same one. The entry starts without a
// keypair, which marks a handshake still under way.
uint32_t Machine::newIndex(Peer* peer) {
    base::WriterLock lk(indexMu_);
    for (;;) {
        uint32_t i;
        {
            base::Lock r(rngMu_);
            i = uint32_t(rng_());
        }
        if (i == 0 || indexes_.count(i)) continue;
        indexes_[i] = IndexEntry{peer, nullptr};
        return i;
    }
}

void Machine::dropIndex(uint32_t index) {
    base::WriterLock lk(indexMu_);
    indexes_.erase(index);
}

void Machine::setIndexKeypair(uint32_t index, std::shared_ptr<Keypair> kp) {
    base::WriterLock lk(indexMu_);
    auto it = indexes_.find(index);
    // An index dropped in the meantime is not brought back.
    if (it != indexes_.end()) it->second.keypair = std::move(kp);
}

// Returns a copy, whose shared pointer keeps the keypair alive even if the index is dropped while
// a run is being opened.
Machine::IndexEntry Machine::lookupIndex(uint32_t index) const {
    base::ReaderLock lk(indexMu_);
    auto it = indexes_.find(index);
    return it == indexes_.end() ? IndexEntry{} : it->second;
}

// ---- configuration ----

void Machine::removePeerLocked(Peer* p) {
    // Routes hold raw peer pointers, so they go before the peer does. mu_ must be held
    // exclusively.
    routes_.removeValue(p);
    // The key is copied out because erase destroys the peer that holds it, and the inner block
    // ends first so that the peer's mutex is unlocked before it is destroyed.
    Key pub{};
    {
        base::Lock pl(p->mu);
        p->dropKeys(*this);
        pub = p->remoteStatic;
    }
    peers_.erase(pub);
}

void Machine::apply(const DeviceConfig& cfg, Now now, Actions& out) {
    // Peers whose persistent keepalive was just switched on. They are served at the end, once the
    // exclusive lock is gone.
    std::vector<Peer*> kick;
    {
        base::WriterLock lk(mu_);
        if (cfg.privateKey && isZero(*cfg.privateKey)) {
            // An all-zero key removes ours: no handshakes until a new one is set.
            if (privateKey_) wipe(*privateKey_);
            privateKey_.reset();
            for (auto& [k, p] : peers_) {
                base::Lock pl(p->mu);
                // Without a usable static secret, initiate and onInitiation both refuse this peer.
                p->ssOk = false;
                p->dropKeys(*this);
            }
        } else if (cfg.privateKey && (!privateKey_ || !equal(*privateKey_, *cfg.privateKey))) {
            // Everything derived from our key changes with it: the MAC keys, the first transcript
            // hash and each peer's static secret. Existing sessions belong to the old identity and
            // are dropped. Setting the same key again does not come here, so sessions survive it.
            privateKey_ = *cfg.privateKey;
            publicKey_ = publicOf(*privateKey_);
            mac1Key_ = hash({sv(kLabelMac1), publicKey_});
            cookieKey_ = hash({sv(kLabelCookie), publicKey_});
            initialHash_ = hash({initialHash0(), publicKey_});
            // A peer that has our new public key would be ourselves.
            if (Peer* self = peerFor(publicKey_)) removePeerLocked(self);
            for (auto& [k, p] : peers_) {
                base::Lock pl(p->mu);
                p->ssOk = dh(*privateKey_, p->remoteStatic, p->ss);
                p->dropKeys(*this);
            }
        }
        if (cfg.replacePeers)
            while (!peers_.empty()) removePeerLocked(peers_.begin()->second.get());
        for (const auto& pc : cfg.peers) {
            Peer* p = peerFor(pc.publicKey);
            if (pc.remove) {
                if (p) removePeerLocked(p);
                continue;
            }
            if (!p) {
                if (pc.updateOnly) continue;
                if (privateKey_ && pc.publicKey == publicKey_)
                    continue;  // never a peer of ourselves
                auto np = std::make_unique<Peer>();
                {
                    base::Lock nl(np->mu);
                    np->remoteStatic = pc.publicKey;
                    np->mac1Key = hash({sv(kLabelMac1), pc.publicKey});
                    np->cookieKey = hash({sv(kLabelCookie), pc.publicKey});
                    // With no private key yet, the secret is computed later, when a key is set.
                    if (privateKey_) np->ssOk = dh(*privateKey_, pc.publicKey, np->ss);
                }
                p = np.get();
                peers_.emplace(pc.publicKey, std::move(np));
            }
            base::Lock pl(p->mu);
            if (pc.presharedKey) p->psk = *pc.presharedKey;
            if (pc.endpoint) p->endpoint = *pc.endpoint;
            if (pc.persistentKeepalive) {
                bool was = p->keepalive > 0;
                p->keepalive = *pc.persistentKeepalive;
                // Only the change from off to on sends a keepalive at once; going from 25 to 10
                // does not.
                if (!was && p->keepalive > 0) kick.push_back(p);
                if (p->keepalive == 0) p->tPersistent = 0;
            }
            // Old routes go before the new ones are added, so a list in the same request replaces
            // them. Without the flag the prefixes are added to those present.
            if (pc.replaceAllowedIps) routes_.removeValue(p);
            for (const auto& pre : pc.allowedIps) routes_.insert(pre.masked(), p);
        }
    }
    // Between the two locks another thread may have removed a peer in kick. The loop compares
    // addresses with the peers still present and does not touch the pointer until it is found.
    base::ReaderLock lk(mu_);
    for (Peer* p : kick) {
        bool alive = false;
        for (auto& [k, q] : peers_) alive |= q.get() == p;
        if (!alive) continue;
        base::Lock pl(p->mu);
        sendKeepalive(*p, now, out);
    }
}

DeviceStatus Machine::status() const {
    base::ReaderLock lk(mu_);
    DeviceStatus st;
    st.privateKey = privateKey_;
    std::map<Peer*, std::vector<base::Prefix>> ips;
    // One pass over the routes groups the prefixes by peer; a peer without any gets an empty list
    // below.
    routes_.forEach([&](const base::Prefix& pre, Peer* p) { ips[p].push_back(pre); });
    for (const auto& [k, p] : peers_) {
        base::Lock pl(p->mu);
        PeerStatus ps;
        ps.publicKey = p->remoteStatic;
        ps.presharedKey = p->psk;
        ps.endpoint = p->endpoint;
        ps.lastHandshakeWall = p->lastHandshakeWall;
        ps.txBytes = p->tx.load();
        ps.rxBytes = p->rx.load();
        ps.persistentKeepalive = p->keepalive;
        ps.allowedIps = std::move(ips[p.get()]);
        st.peers.push_back(std::move(ps));
    }
    return st;
}

// ---- handshake ----

void Machine::addMacs(Peer& p, uint8_t* msg, size_t size, Now now) {
    // mac1 covers all but the last 32 bytes and mac2 all but the last 16, so mac2 includes mac1
    // and has to come second. In a 148-byte message they cover bytes 0 to 115 and 0 to 131. Every
    // other field must be written before this call.
    Mac m1 = mac(p.mac1Key, {std::span<const uint8_t>(msg, size - 32)});
    std::memcpy(msg + size - kMac1FromEnd, m1.data(), 16);
    // Kept because a cookie reply is sealed with the mac1 it answers as associated data; onCookie
    // needs it to open the reply.
    p.lastMac1 = m1;
    p.haveLastMac1 = true;
    // The cookie is given up a little before its full lifetime, so that it does not expire at the
    // other end while a message is on its way.
    if (now.mono - p.cookieAt < kCookieRefreshTime - kRekeyTimeout) {
        Mac m2 = mac(p.cookie, {std::span<const uint8_t>(msg, size - 16)});
        std::memcpy(msg + size - kMac2FromEnd, m2.data(), 16);
    } else {
        std::memset(msg + size - kMac2FromEnd, 0, 16);
    }
}

// Builds and queues the first handshake message, keeping what onResponse needs to finish. The
// caller holds the peer's mutex. It may return without sending: too soon after the last one, no
// private key, no static secret or no endpoint.
void Machine::initiate(Peer& p, Now now, Actions& out, bool retry) {
    // A fresh cause gets the full number of retries again, even when the rate limit below stops
    // this call.
    if (!retry) p.attempts = 0;
    if (now.mono - p.lastInitSent < kRekeyTimeout) return;
    if (!privateKey_ || !p.ssOk || !p.endpoint.valid()) return;
    // A newer attempt replaces the pending one; a late response to the old index then finds no
    // entry and is dropped.
    if (p.hs != Peer::Hs::None) dropIndex(p.hsLocal);
    p.hs = Peer::Hs::None;

    std::vector<uint8_t> msg(kInitiationSize, 0);
    msg[0] = kTypeInitiation;
    Key ck = initialChain();
    // Starts from the responder's public key, and so equals the initialHash_ the responder
    // computed for itself.
    Hash h = hash({initialHash0(), p.remoteStatic});
    Key eph = generatePrivate();
    Key ephPub = publicOf(eph);
    std::memcpy(&msg[kInitEphemeral], ephPub.data(), 32);
    kdf(ck, ephPub, &ck);
    mixHash(h, ephPub);
    Key shared{}, k{};
    if (!dh(eph, p.remoteStatic, shared)) return;
    // Each sealed field gets a new k from the chain, so the fixed counter 0 is used once per key.
    kdf(ck, shared, &ck, &k);
    aeadSeal(k, 0, publicKey_, h, &msg[kInitStatic]);
    mixHash(h, std::span(&msg[kInitStatic], kStaticSealed));
    // Mixing in the secret of both static keys means that the timestamp opens only if the sender
    // holds the private key it claims.
    kdf(ck, p.ss, &ck, &k);
    auto ts = tai64n(now.wall);
    aeadSeal(k, 0, ts, h, &msg[kInitTimestamp]);
    mixHash(h, std::span(&msg[kInitTimestamp], kTimestampSealed));
    wipe(shared);
    wipe(k);

    // Taken after the last step that can fail, so an early return leaves no unused index behind.
    p.hsLocal = newIndex(&p);
    putLe32(&msg[kInitSender], p.hsLocal);
    p.hs = Peer::Hs::InitSent;
    // The chain, hash and ephemeral key as of this message; the response continues from them.
    p.hsCk = ck;
    p.hsH = h;
    p.hsEph = eph;
    wipe(eph);
    addMacs(p, msg.data(), msg.size(), now);
    p.lastInitSent = now.mono;
    p.tx += msg.size();
    p.anyAuthSent(now);
    p.tRetransmit = now.mono + kRekeyTimeout + jitter();
    out.send.push_back({p.endpoint, std::move(msg)});
}

bool Machine::underLoad(Now now) {
    if (forcedLoad_.load()) return true;
    base::Lock lk(loadMu_);
    // Counts messages in windows of one second. The 513th in a window turns load on for a second,
    // and each one after it in that window extends this.
    if (now.mono - loadWindowStart_ >= kSecond) {
        loadWindowStart_ = now.mono;
        loadCount_ = 0;
    }
    if (++loadCount_ > kLoadThreshold) loadUntil_ = now.mono + kSecond;
    return now.mono < loadUntil_;
}

Mac Machine::cookieFor(const Endpoint& from, Now now) {
    base::Lock lk(loadMu_);
    // A new secret makes all cookies given out under the old one invalid. The cookie is a MAC of
    // the sender's address and port, so nothing has to be stored for each sender.
    if (cookieSecretAt_ < 0 || now.mono - cookieSecretAt_ >= kCookieRefreshTime) {
        base::randomFill(cookieSecret_);
        cookieSecretAt_ = now.mono;
    }
    // Big-endian: port 51820 becomes 0xCA 0x6C.
    uint8_t port[2] = {uint8_t(from.port >> 8), uint8_t(from.port)};
    return mac(cookieSecret_,
               {std::span(from.addr.data(), from.family == 4 ? 4 : 16), std::span(port, 2)});
}

bool Machine::allowSource(const Endpoint& from, Now now) {
    // Tokens are nanoseconds. A message costs 50 ms and a bucket holds 250 ms, so a new source may
    // send 5 at once and then one every 50 ms.
    constexpr int64_t kCost = kSecond / kHandshakesPerSource;
    constexpr int64_t kMax = kCost * kHandshakeBurst;
    std::array<uint8_t, 9> key{};
    key[0] = from.family;
    // IPv6 sources are grouped by their first 8 bytes, so changing the lower half of an address
    // does not give a new bucket.
    std::copy_n(from.addr.begin(), from.family == 4 ? 4 : 8, key.begin() + 1);
    base::Lock lk(loadMu_);
    // A bucket refills completely in 250 ms, so forgetting one that was idle for a second changes
    // no decision and keeps the map small.
    if (now.mono - bucketsSweptAt_ >= kSecond) {
        for (auto it = buckets_.begin(); it != buckets_.end();)
            it = now.mono - it->second.at >= kSecond ? buckets_.erase(it) : std::next(it);
        bucketsSweptAt_ = now.mono;
    }
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{kMax, now.mono});
    Bucket& b = it->second;
    if (!fresh) b.tokens = std::min(kMax, b.tokens + (now.mono - b.at));
    b.at = now.mono;
    if (b.tokens < kCost) return false;
    b.tokens -= kCost;
    return true;
}

// Decides whether a handshake message deserves the costly key exchange. A wrong mac1 is dropped
// silently. Without load a right mac1 is enough; under load mac2 must also prove the sender's
// address, and the source must be within its rate. False may also mean that a cookie reply was
// queued.
bool Machine::checkMacs(const uint8_t* msg, size_t size, const Endpoint& from, Now now,
                        Actions& out, uint32_t sender) {
    Mac m1 = mac(mac1Key_, {std::span(msg, size - 32)});
    if (!equal(m1, std::span(msg + size - kMac1FromEnd, 16))) return false;
    if (!underLoad(now)) return true;
    Mac cookie = cookieFor(from, now);
    Mac m2 = mac(cookie, {std::span(msg, size - 16)});
    if (equal(m2, std::span(msg + size - kMac2FromEnd, 16))) return allowSource(from, now);
    std::vector<uint8_t> reply(kCookieSize, 0);
    reply[0] = kTypeCookie;
    putLe32(&reply[kCookieReceiver], sender);
    base::randomFill(std::span(&reply[kCookieNonce], 24));
    // Sealing with the received mac1 as associated data ties the reply to that one message.
    xseal(cookieKey_, std::span<const uint8_t, 24>(&reply[kCookieNonce], 24), cookie,
          std::span(msg + size - kMac1FromEnd, 16), &reply[kCookieBody]);
    out.send.push_back({from, std::move(reply)});
    return false;
}

// Rotates the peer's previous, current and next keypairs. The initiator may use its pair at once,
// because the response proved that the other side has the keys. The responder's pair waits in next
// until openRun sees data sealed with it. The caller holds the peer's mutex.
void Machine::installKeypair(Peer& p, Now now, bool initiator, const Key& send, const Key& recv,
                             uint32_t local, uint32_t remote) {
    auto kp = std::make_shared<Keypair>();
    kp->send = send;
    kp->recv = recv;
    kp->local = local;
    kp->remote = remote;
    kp->created = now.mono;
    kp->initiator = initiator;
    if (initiator) {
        if (p.next) {
            // Each pair pushed out also loses its index, so datagrams that still name it are
            // dropped. Here an unconfirmed next becomes prev and the older current pair goes.
            if (p.prev) dropIndex(p.prev->local);
            p.prev = std::move(p.next);
            if (p.cur) dropIndex(p.cur->local);
        } else {
            if (p.prev) dropIndex(p.prev->local);
            p.prev = std::move(p.cur);
        }
        p.next.reset();
        p.cur = kp;
    } else {
        // The current pair stays, since the responder goes on sending with it until the new one is
        // confirmed.
        if (p.next) dropIndex(p.next->local);
        if (p.prev) dropIndex(p.prev->local);
        p.prev.reset();
        p.next = kp;
    }
    // From here on, data messages naming this index find their keys.
    setIndexKeypair(local, kp);
    p.tZeroKeys = now.mono + 3 * kRejectAfterTime;
}

// Responder side: repeats the steps of initiate to learn who is calling, then answers. Nothing in
// the peer changes until both sealed fields have opened and the timestamp is newer than the last,
// so a forged or repeated message leaves it as it was.
OpenResult Machine::onInitiation(Packet& pk, Now now, Actions& out) {
    if (pk.len != kInitiationSize || !privateKey_) return OpenResult::Drop;
    const uint8_t* msg = pk.buf + pk.off;
    uint32_t sender = le32(msg + kInitSender);
    // The MAC check comes before the first X25519 operation, which costs far more.
    if (!checkMacs(msg, pk.len, pk.ep, now, out, sender)) return OpenResult::Drop;

    Key ck = initialChain();
    Hash h = initialHash_;
    Key e{};
    std::memcpy(e.data(), msg + kInitEphemeral, 32);
    kdf(ck, e, &ck);
    mixHash(h, e);
    Key shared{}, k{};
    if (!dh(*privateKey_, e, shared)) return OpenResult::Drop;
    kdf(ck, shared, &ck, &k);
    Key remoteStatic{};
    if (!aeadOpen(k, 0, std::span(msg + kInitStatic, kStaticSealed), h, remoteStatic.data()))
        return OpenResult::Drop;
    mixHash(h, std::span(msg + kInitStatic, kStaticSealed));
    // The message names its sender only inside the sealed field, so the peer cannot be looked up
    // earlier.
    Peer* p = peerFor(remoteStatic);
    if (!p) return OpenResult::Drop;
    base::Lock pl(p->mu);
    if (!p->ssOk) return OpenResult::Drop;
    kdf(ck, p->ss, &ck, &k);
    std::array<uint8_t, 12> ts{};
    if (!aeadOpen(k, 0, std::span(msg + kInitTimestamp, kTimestampSealed), h, ts.data()))
        return OpenResult::Drop;
    mixHash(h, std::span(msg + kInitTimestamp, kTimestampSealed));
    if (std::memcmp(ts.data(), p->latestTs.data(), 12) <= 0) return OpenResult::Drop;  // replayed
    if (now.mono - p->lastInitConsumed < kHandshakeInitiationRate)
        return OpenResult::Drop;  // flood
    p->latestTs = ts;
    p->lastInitConsumed = now.mono;

    // The response.
    std::vector<uint8_t> msgOut(kResponseSize, 0);
    msgOut[0] = kTypeResponse;
    putLe32(&msgOut[kRespReceiver], sender);
    Key eph = generatePrivate();
    Key ephPub = publicOf(eph);
    std::memcpy(&msgOut[kRespEphemeral], ephPub.data(), 32);
    kdf(ck, ephPub, &ck);
    mixHash(h, ephPub);
    if (!dh(eph, e, shared)) return OpenResult::Drop;
    kdf(ck, shared, &ck);
    if (!dh(eph, remoteStatic, shared)) return OpenResult::Drop;
    kdf(ck, shared, &ck);
    Key t{};
    kdf(ck, p->psk, &ck, &t, &k);
    mixHash(h, t);
    // Nothing but a tag is sealed: it proves to the initiator that we derived the same chain,
    // including the preshared key.
    aeadSeal(k, 0, {}, h, &msgOut[kRespEmpty]);
    Key recv{}, send{};
    // The first output is our receiving key and the second our sending key; onResponse takes them
    // the other way round.
    kdf(ck, {}, &recv, &send);
    wipe(eph);
    wipe(shared);
    wipe(k);
    wipe(ck);

    // If we had an initiation of our own pending, it is abandoned in favour of this handshake.
    if (p->hs != Peer::Hs::None) dropIndex(p->hsLocal);
    p->hs = Peer::Hs::None;
    uint32_t local = newIndex(p);
    putLe32(&msgOut[kRespSender], local);
    addMacs(*p, msgOut.data(), msgOut.size(), now);
    installKeypair(*p, now, false, send, recv, local, sender);
    wipe(send);
    wipe(recv);
    // The peer's address follows its authenticated messages, so it may change networks.
    p->endpoint = pk.ep;
    p->rx += pk.len;
    p->tx += msgOut.size();
    p->anyAuthSent(now);
    out.send.push_back({p->endpoint, std::move(msgOut)});
    return OpenResult::Consumed;
}

// Initiator side: completes the handshake that initiate began, found by the index we chose, and
// then sends what was waiting.
OpenResult Machine::onResponse(Packet& pk, Now now, Actions& out) {
    if (pk.len != kResponseSize || !privateKey_) return OpenResult::Drop;
    const uint8_t* msg = pk.buf + pk.off;
    uint32_t sender = le32(msg + kRespSender), receiver = le32(msg + kRespReceiver);
    if (!checkMacs(msg, pk.len, pk.ep, now, out, sender)) return OpenResult::Drop;
    IndexEntry entry = lookupIndex(receiver);
    // An entry that already has a keypair belongs to a finished handshake, so a repeated response
    // ends here.
    if (!entry.peer || entry.keypair) return OpenResult::Drop;
    Peer& p = *entry.peer;
    base::Lock pl(p.mu);
    // Checked again under the peer's mutex, because the handshake may have been replaced after the
    // lookup.
    if (p.hs != Peer::Hs::InitSent || p.hsLocal != receiver) return OpenResult::Drop;
    // Works on copies, so a response that fails below leaves the pending handshake as it was and
    // the genuine one can still complete it.
    Key ck = p.hsCk;
    Hash h = p.hsH;
    Key e{};
    std::memcpy(e.data(), msg + kRespEphemeral, 32);
    kdf(ck, e, &ck);
    mixHash(h, e);
    Key shared{};
    if (!dh(p.hsEph, e, shared)) return OpenResult::Drop;
    kdf(ck, shared, &ck);
    if (!dh(*privateKey_, e, shared)) return OpenResult::Drop;
    kdf(ck, shared, &ck);
    Key t{}, k{};
    kdf(ck, p.psk, &ck, &t, &k);
    mixHash(h, t);
    // The sealed field has no plaintext; the buffer only provides a valid pointer.
    uint8_t empty[1];
    if (!aeadOpen(k, 0, std::span(msg + kRespEmpty, 16), h, empty)) return OpenResult::Drop;
    Key send{}, recv{};
    kdf(ck, {}, &send, &recv);
    wipe(shared);
    wipe(k);
    wipe(ck);

    p.hs = Peer::Hs::None;
    wipe(p.hsEph);
    installKeypair(p, now, true, send, recv, receiver, sender);
    wipe(send);
    wipe(recv);
    p.endpoint = pk.ep;
    p.rx += pk.len;
    p.handshakeComplete(now);
    p.anyAuthReceived(now);
    // The responder cannot use its new keypair until it receives data sealed with it, so something
    // must be sent even when nothing waits.
    if (p.staged.empty()) p.staged.emplace_back();  // a keepalive confirms the session
    flushStaged(p, now, out);
    return OpenResult::Consumed;
}

OpenResult Machine::onCookie(Packet& pk, Now now) {
    if (pk.len != kCookieSize) return OpenResult::Drop;
    const uint8_t* msg = pk.buf + pk.off;
    IndexEntry entry = lookupIndex(le32(msg + kCookieReceiver));
    if (!entry.peer) return OpenResult::Drop;
    Peer& p = *entry.peer;
    base::Lock pl(p.mu);
    if (!p.haveLastMac1) return OpenResult::Drop;
    Mac cookie{};
    // This message carries no MACs. It is accepted because it opens with the peer's cookie key and
    // the mac1 we last sent.
    if (!xopen(p.cookieKey, std::span<const uint8_t, 24>(msg + kCookieNonce, 24),
               std::span(msg + kCookieBody, 32), p.lastMac1, cookie.data()))
        return OpenResult::Drop;
    p.cookie = cookie;
    p.cookieAt = now.mono;
    // One reply is taken per message sent; a second for the same mac1 is dropped.
    p.haveLastMac1 = false;
    // Without this, the next try would wait a whole retransmit period.
    p.lastInitSent = INT64_MIN / 2;
    return OpenResult::Consumed;
}

// ---- transport ----

namespace {
size_t paddedLength(size_t len, int mtu) {
    // Rounds up to a multiple of 16 but not past the MTU: with 1420, a length of 1401 becomes
    // 1408, and 1415 becomes 1420 instead of 1424. An empty keepalive stays at 0.
    size_t padded = (len + 15) & ~size_t(15);
    if (mtu > 0 && len <= size_t(mtu) && padded > size_t(mtu)) padded = size_t(mtu);
    return padded;
}

// Pads, encrypts and frames one packet in place: the header goes into the
// headroom in front of it, the tag into the tailroom behind.
void sealInPlace(Packet& pk, const Key& send, uint32_t remote, uint64_t counter, size_t padded,
                 const Endpoint& ep) {
    uint8_t* body = pk.buf + pk.off;
    // Zeroes the padding, which would otherwise send out old contents of the buffer.
    std::memset(body + pk.len, 0, padded - pk.len);
    aeadSeal(send, counter, std::span(body, padded), {}, body);
    uint8_t* hdr = body - kDataHeader;
    hdr[0] = kTypeData;
    hdr[1] = hdr[2] = hdr[3] = 0;
    putLe32(hdr + kDataReceiver, remote);
    putLe64(hdr + kDataCounter, counter);
    // The packet now describes the whole datagram, header and tag included, ready for the binding.
    pk.off -= kDataHeader;
    pk.len = kDataHeader + padded + kTagSize;
    pk.ep = ep;
}
}  // namespace

void Machine::sendKeepalive(Peer& p, Now now, Actions& out) {
    // An empty entry is sealed to a message without plaintext, which is a keepalive. If packets
    // are already waiting, they do the same job.
    if (p.staged.empty()) p.staged.emplace_back();
    flushStaged(p, now, out);
}

// Seals every staged packet with the current keypair, or starts a handshake
// when there is none that may be used.
void Machine::flushStaged(Peer& p, Now now, Actions& out) {
    if (p.staged.empty()) return;
    auto& kp = p.cur;
    bool usable = kp && now.mono - kp->created < kRejectAfterTime && p.endpoint.valid();
    // The packets stay staged; this function is called again once a keypair is installed or
    // confirmed.
    if (!usable) {
        initiate(p, now, out, false);
        return;
    }
    bool data = false;
    while (!p.staged.empty()) {
        // Taking the counter atomically gives each message under this key its own nonce. At the
        // limit the packet stays staged for the next session.
        uint64_t counter = kp->sendCounter.fetch_add(1);
        if (counter >= kRejectAfterMessages) {
            initiate(p, now, out, false);
            return;
        }
        auto& plain = p.staged.front();
        size_t padded = paddedLength(plain.size(), mtu_.load(std::memory_order_relaxed));
        std::vector<uint8_t> d(kDataHeader + padded + kTagSize, 0);
        d[0] = kTypeData;
        putLe32(&d[kDataReceiver], kp->remote);
        putLe64(&d[kDataCounter], counter);
        std::copy(plain.begin(), plain.end(), d.begin() + kDataHeader);
        aeadSeal(kp->send, counter, std::span(&d[kDataHeader], padded), {}, &d[kDataHeader]);
        data |= !plain.empty();
        p.tx += d.size();
        out.send.push_back({p.endpoint, std::move(d)});
        p.staged.pop_front();
    }
    p.anyAuthSent(now);
    // Armed by real data only, since a keepalive expects no answer. An earlier due time is kept.
    if (data && !p.tNewHandshake)
        p.tNewHandshake = now.mono + kKeepaliveTimeout + kRekeyTimeout + jitter();
    // Only the initiator renews by age, so the two sides do not both start a handshake.
    if (kp->initiator && now.mono - kp->created >= kRekeyAfterTime) initiate(p, now, out, false);
}

// One packet is a batch of one: every protocol step has one code path.
SealResult Machine::seal(Packet& pk, Now now, Actions& out) {
    SealResult r = SealResult::Drop;
    sealBatch({&pk, 1}, now, out, {&r, 1});
    return r;
}

OpenResult Machine::open(Packet& pk, Now now, Actions& out) {
    OpenResult r = OpenResult::Drop;
    openBatch({&pk, 1}, now, out, {&r, 1});
    return r;
}

// Everything but a data message that can hold a tag (those go by runs).
OpenResult Machine::openControl(Packet& pk, Now now, Actions& out) {
    // The type and three zero bytes must be present before they are read. A data message too short
    // for its tag falls to the default case.
    if (pk.len < 4) return OpenResult::Drop;
    const uint8_t* msg = pk.buf + pk.off;
    if (msg[1] | msg[2] | msg[3]) return OpenResult::Drop;
    switch (msg[0]) {
        case kTypeInitiation:
            return onInitiation(pk, now, out);
        case kTypeResponse:
            return onResponse(pk, now, out);
        case kTypeCookie:
            return onCookie(pk, now);
        default:
            return OpenResult::Drop;
    }
}

// ---- batches ----

namespace {
constexpr size_t kRun = 64;  // packets handled under one lock at most

bool isData(const Packet& p) {
    const uint8_t* m = p.buf + p.off;
    // The length is tested first, so a short datagram is never read past its end.
    return p.len >= kDataHeader + kTagSize && m[0] == kTypeData && !(m[1] | m[2] | m[3]);
}
}  // namespace

void Machine::sealBatch(std::span<Packet> pkts, Now now, Actions& out, std::span<SealResult> res) {
    // Held for the whole batch, which keeps the raw peer pointers in route valid.
    base::ReaderLock lk(mu_);
    int mtu = mtu_.load(std::memory_order_relaxed);
    for (size_t base = 0; base < pkts.size(); base += kRun) {
        size_t m = std::min(kRun, pkts.size() - base);
        Peer* route[kRun];
        for (size_t k = 0; k < m; ++k) {
            Packet& pk = pkts[base + k];
            int alen = 0;
            const uint8_t* dst = ipAddr(pk.bytes(), true, alen);
            route[k] = nullptr;
            // Sealing in place needs room for the header in front and for padding and tag behind.
            if (!dst || pk.off < kHeadroom || pk.cap - pk.off - pk.len < kTailroom) {
                res[base + k] = SealResult::Drop;
                continue;
            }
            route[k] = routes_.lookup(dst, alen);
            // Sent is provisional; the second pass may change it to NoEndpoint or Staged.
            res[base + k] = route[k] ? SealResult::Sent : SealResult::NoRoute;
        }
        for (size_t k = 0; k < m;) {
            Peer* p = route[k];
            if (!p) {
                ++k;
                continue;
            }
            // Neighbouring packets to one peer form a run: routes A A B A give runs of 2, 1 and 1.
            // The peer is locked once per run and the packets keep their order.
            size_t e = k + 1;
            while (e < m && route[e] == p) ++e;
            size_t count = e - k;
            std::shared_ptr<Keypair> kp;
            uint64_t c0 = 0;
            Endpoint ep;
            {
                base::Lock pl(p->mu);
                bool usable = p->endpoint.valid();
                if (!usable) {
                    for (size_t i = k; i < e; ++i) res[base + i] = SealResult::NoEndpoint;
                    k = e;
                    continue;
                }
                kp = p->cur;
                // Packets already waiting must go first, so a peer with staged packets does not
                // take the direct path.
                usable = kp && now.mono - kp->created < kRejectAfterTime && p->staged.empty();
                if (usable) {
                    // Reserves a block of counters: starting at 100, three packets get 100, 101
                    // and 102. Other threads get later blocks, so the sealing itself needs no
                    // lock.
                    c0 = kp->sendCounter.fetch_add(count);
                    usable = c0 + count <= kRejectAfterMessages;
                }
                if (!usable) {
                    for (size_t i = k; i < e; ++i) {
                        Packet& pk = pkts[base + i];
                        // A full queue loses its oldest packet to make room for the newest.
                        if (p->staged.size() >= size_t(kMaxStagedPackets)) p->staged.pop_front();
                        // Copied, because the buffer belongs to the caller and is reused after the
                        // batch.
                        p->staged.emplace_back(pk.buf + pk.off, pk.buf + pk.off + pk.len);
                        res[base + i] = SealResult::Staged;
                    }
                    flushStaged(*p, now, out);
                    k = e;
                    continue;
                }
                ep = p->endpoint;
                uint64_t bytes = 0;
                // Uses the same MTU value as the sealing below, so the count matches the bytes
                // produced.
                for (size_t i = k; i < e; ++i)
                    bytes += kDataHeader + paddedLength(pkts[base + i].len, mtu) + kTagSize;
                p->tx += bytes;
                p->anyAuthSent(now);
                if (!p->tNewHandshake)
                    p->tNewHandshake = now.mono + kKeepaliveTimeout + kRekeyTimeout + jitter();
                if (kp->initiator &&
                    (c0 + count > kRekeyAfterMessages || now.mono - kp->created >= kRekeyAfterTime))
                    initiate(*p, now, out, false);
            }
            // The peer is unlocked here; the shared pointer and the copied endpoint keep what is
            // needed even if the session changes meanwhile.
            for (size_t i = k; i < e; ++i) {
                Packet& pk = pkts[base + i];
                uint64_t counter = c0 + (i - k);
                sealInPlace(pk, kp->send, kp->remote, counter, paddedLength(pk.len, mtu), ep);
            }
            k = e;
        }
    }
}

void Machine::openBatch(std::span<Packet> pkts, Now now, Actions& out, std::span<OpenResult> res) {
    base::ReaderLock lk(mu_);
    for (size_t k = 0; k < pkts.size();) {
        if (!isData(pkts[k])) {
            res[k] = openControl(pkts[k], now, out);
            ++k;
            continue;
        }
        uint32_t receiver = le32(pkts[k].buf + pkts[k].off + kDataReceiver);
        // Consecutive data messages to one index are opened together, up to 64. A handshake
        // message between them ends the run and is handled in its place, so arrival order is kept.
        size_t e = k + 1;
        while (e < pkts.size() && e - k < kRun && isData(pkts[e]) &&
               le32(pkts[e].buf + pkts[e].off + kDataReceiver) == receiver)
            ++e;
        openRun(pkts.subspan(k, e - k), now, out, res.subspan(k, e - k));
        k = e;
    }
}

// One run of data messages to the same receiver index; mu_ held shared.
void Machine::openRun(std::span<Packet> pkts, Now now, Actions& out, std::span<OpenResult> res) {
    // Set first, so each early return below leaves the whole run dropped.
    for (auto& r : res) r = OpenResult::Drop;
    IndexEntry entry = lookupIndex(le32(pkts[0].buf + pkts[0].off + kDataReceiver));
    // An index without a keypair belongs to a handshake still under way, which accepts no data.
    if (!entry.keypair) return;
    Keypair& kp = *entry.keypair;
    Peer& p = *entry.peer;
    if (now.mono - kp.created >= kRejectAfterTime) return;
    bool ok[kRun];
    for (size_t i = 0; i < pkts.size(); ++i) {
        uint8_t* msg = pkts[i].buf + pkts[i].off;
        size_t clen = pkts[i].len - kDataHeader;
        // Decrypts over the ciphertext without the peer's mutex, so several threads can open
        // packets of one peer at the same time.
        ok[i] = aeadOpen(kp.recv, le64(msg + kDataCounter), std::span(msg + kDataHeader, clen), {},
                         msg + kDataHeader);
    }
    {
        // Counters enter the replay window only after the packet has authenticated; otherwise
        // forged counters could push genuine ones out of it.
        base::Lock rl(kp.replayMu);
        for (size_t i = 0; i < pkts.size(); ++i)
            if (ok[i]) ok[i] = kp.replay.accept(le64(pkts[i].buf + pkts[i].off + kDataCounter));
    }
    size_t last = pkts.size();
    uint64_t bytes = 0;
    bool data = false;
    for (size_t i = 0; i < pkts.size(); ++i) {
        if (!ok[i]) continue;
        last = i;
        bytes += pkts[i].len;
        data |= pkts[i].len > kDataHeader + kTagSize;
    }
    if (last == pkts.size()) return;  // nothing authentic
    {
        base::Lock pl(p.mu);
        // The first authentic message under the waiting keypair proves that the initiator has the
        // keys. The pair becomes current, the old current one stays as prev for packets still on
        // their way, and staged packets are sent.
        if (p.next == entry.keypair) {
            if (p.prev) dropIndex(p.prev->local);
            p.prev = std::move(p.cur);
            p.cur = std::move(p.next);
            p.handshakeComplete(now);
            flushStaged(p, now, out);
        }
        // Taken from the last authentic packet, so a failed one cannot redirect our traffic.
        p.endpoint = pkts[last].ep;
        p.rx += bytes;
        p.anyAuthReceived(now);
        if (data) {
            if (!p.tSendKeepalive) p.tSendKeepalive = now.mono + kKeepaliveTimeout;
            // A side that mostly receives may never reach the renewal in the sending path. The
            // initiator therefore renews once here, shortly before the keypair expires.
            if (p.cur == entry.keypair && kp.initiator && !p.sentLastMinuteHandshake &&
                now.mono - kp.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
                p.sentLastMinuteHandshake = true;
                initiate(p, now, out, false);
            }
        }
    }
    for (size_t i = 0; i < pkts.size(); ++i) {
        if (!ok[i]) continue;
        Packet& pk = pkts[i];
        size_t plainLen = pk.len - kDataHeader - kTagSize;
        if (plainLen == 0) {
            res[i] = OpenResult::Consumed;
            continue;
        }
        // An offset still counted from the datagram header; pk itself is changed only when the
        // packet is delivered.
        uint8_t* inner = pk.buf + pk.off + kDataHeader;
        size_t ilen = ipLength(inner, plainLen);
        int alen = 0;
        const uint8_t* src = ilen ? ipAddr(std::span(inner, ilen), false, alen) : nullptr;
        if (!src || routes_.lookup(src, alen) != &p) continue;
        pk.off += kDataHeader;
        // The length the IP header claims, which leaves out the padding.
        pk.len = ilen;
        res[i] = OpenResult::Deliver;
    }
}

// ---- timers ----

void Machine::tickPeer(Peer& p, Now now, Actions& out) {
    // Zero means the timer is off. A due timer is cleared before its action runs, so the action
    // can set it again.
    auto due = [&](int64_t& t) {
        if (t && t <= now.mono) {
            t = 0;
            return true;
        }
        return false;
    };
    if (due(p.tRetransmit)) {
        if (p.attempts >= kMaxTimerHandshakes) {
            // Give up; packets waiting for this handshake are dropped.
            p.staged.clear();
            if (p.hs != Peer::Hs::None) dropIndex(p.hsLocal);
            p.hs = Peer::Hs::None;
            if (!p.tZeroKeys) p.tZeroKeys = now.mono + 3 * kRejectAfterTime;
        } else {
            ++p.attempts;
            // Lifts the rate limit in initiate. Half of the minimum is used because subtracting
            // the full minimum from the time would overflow.
            p.lastInitSent = INT64_MIN / 2;
            // Passing true keeps the count of attempts, without which the retries would never end.
            initiate(p, now, out, true);
        }
    }
    if (due(p.tSendKeepalive)) sendKeepalive(p, now, out);
    if (due(p.tNewHandshake)) initiate(p, now, out, false);
    if (due(p.tZeroKeys)) p.dropKeys(*this);
    if (due(p.tPersistent)) sendKeepalive(p, now, out);
}

void Machine::tick(Now now, Actions& out) {
    // Shared, so packets keep flowing during a tick; each peer is locked only for its own turn.
    base::ReaderLock lk(mu_);
    for (auto& [k, p] : peers_) {
        base::Lock pl(p->mu);
        tickPeer(*p, now, out);
    }
}

}  // namespace ovrin::wg
