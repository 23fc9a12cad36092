// The WireGuard protocol for one interface, sans-IO: datagrams, IP packets and
// the current time go in; datagrams to send and packets to deliver come out.
// No sockets, threads or clock reads happen here; the caller owns all of them.
//
// Thread safety: every public operation may be called from any thread. Data
// packets are sealed and opened in the caller's buffer without allocation; the
// handshake paths allocate.
//
// Locks: mu_ (configuration, peers, routing) before Peer::mu before indexMu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/netip.hpp"
#include "base/sync.hpp"
#include "wg/allowed_ips.hpp"
#include "wg/crypto.hpp"
#include "wg/replay.hpp"

namespace ovrin::wg {

// Times in nanoseconds. `mono` drives every timer; `wall` (Unix time) only goes
// into handshake timestamps and the last-handshake figure.
struct Now {
    int64_t mono = 0;
    int64_t wall = 0;
};

inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kRekeyAfterTime = 120 * kSecond;
inline constexpr int64_t kRejectAfterTime = 180 * kSecond;
inline constexpr int64_t kRekeyAttemptTime = 90 * kSecond;
inline constexpr int64_t kRekeyTimeout = 5 * kSecond;
inline constexpr int64_t kKeepaliveTimeout = 10 * kSecond;
inline constexpr int64_t kCookieRefreshTime = 120 * kSecond;
inline constexpr int64_t kHandshakeInitiationRate = kSecond / 50;
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr int kMaxStagedPackets = 128;

// Message layout.
inline constexpr uint8_t kTypeInitiation = 1, kTypeResponse = 2, kTypeCookie = 3, kTypeData = 4;
inline constexpr size_t kInitiationSize = 148, kResponseSize = 92, kCookieSize = 64;
inline constexpr size_t kDataHeader = 16;
// Field offsets: every message starts with its type and three zero bytes;
// initiation and response end in mac1 and mac2.
inline constexpr size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88;
inline constexpr size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44;
inline constexpr size_t kCookieReceiver = 4, kCookieNonce = 8, kCookieBody = 32;
inline constexpr size_t kDataReceiver = 4, kDataCounter = 8;
inline constexpr size_t kMac1FromEnd = 32, kMac2FromEnd = 16;
inline constexpr size_t kStaticSealed = 32 + 16, kTimestampSealed = 12 + 16;
// Room the caller leaves around a plaintext packet for sealing in place.
inline constexpr size_t kHeadroom = kDataHeader;
inline constexpr size_t kTailroom = 15 + kTagSize;

// A UDP endpoint as plain bytes (no allocation on copy).
struct Endpoint {
    uint8_t family = 0;  // 0 none, 4, 6
    uint16_t port = 0;
    std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes

    bool valid() const { return family != 0; }
    static Endpoint from(const base::AddrPort& ap);
    base::AddrPort toAddrPort() const;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Datagram {
    Endpoint to;
    std::vector<uint8_t> bytes;
};

// What an operation asks the caller to do besides its return value.
struct Actions {
    std::vector<Datagram> send;
};

// A packet in the caller's buffer: data[off, off + len) is the content, and
// buf is the whole buffer. Sealing needs off >= kHeadroom and kTailroom spare
// bytes after the content; the result starts kHeadroom earlier.
struct Packet {
    uint8_t* buf = nullptr;
    size_t cap = 0;
    size_t off = 0;
    size_t len = 0;
    Endpoint ep;  // destination after seal, source for open
    std::span<uint8_t> bytes() const { return {buf + off, len}; }
};

struct PeerConfig {
    Key publicKey{};
    bool remove = false;
    bool updateOnly = false;
    std::optional<Key> presharedKey;
    std::optional<Endpoint> endpoint;
    std::optional<int> persistentKeepalive;
    bool replaceAllowedIps = false;
    std::vector<base::Prefix> allowedIps;
};

struct DeviceConfig {
    std::optional<Key> privateKey;
    std::optional<int> listenPort;
    std::optional<uint32_t> fwmark;
    bool replacePeers = false;
    std::vector<PeerConfig> peers;
};

struct PeerStatus {
    Key publicKey{};
    Key presharedKey{};
    Endpoint endpoint;
    int64_t lastHandshakeWall = 0;  // ns since the Unix epoch, 0 for never
    uint64_t txBytes = 0, rxBytes = 0;
    int persistentKeepalive = 0;
    std::vector<base::Prefix> allowedIps;
};

struct DeviceStatus {
    std::optional<Key> privateKey;
    std::vector<PeerStatus> peers;
};

enum class SealResult { Sent, Staged, NoRoute, NoEndpoint, Drop };
enum class OpenResult { Deliver, Consumed, Drop };

class Machine {
  public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Applies the protocol parts of a configuration (keys, peers, endpoints,
    // keepalives, allowed IPs). Peers whose keepalive is set get one at once,
    // which starts a handshake.
    void apply(const DeviceConfig& cfg, Now now, Actions& out);
    DeviceStatus status() const;

    // Seals one IP packet (p.data at p.off) routed by its destination; a
    // batch of one. On Sent,
    // p now holds the datagram and p.ep its destination. Staged packets wait for
    // a handshake whose initiation is in `out`.
    SealResult seal(Packet& p, Now now, Actions& out);

    // Takes one datagram from p.ep (a batch of one). On Deliver, p holds the
    // inner IP packet.
    OpenResult open(Packet& p, Now now, Actions& out);

    // The same for a batch, with results in res (res.size() >= pkts.size()).
    // Locks, counters and timers are taken once per run of packets of one
    // peer (sealing) or one session (opening) instead of once per packet.
    void sealBatch(std::span<Packet> pkts, Now now, Actions& out, std::span<SealResult> res);
    void openBatch(std::span<Packet> pkts, Now now, Actions& out, std::span<OpenResult> res);

    // Runs the timers: retransmits, keepalives, rekeys, key expiry.
    void tick(Now now, Actions& out);

    // The tunnel MTU: padding never makes a packet of at most this size
    // longer than it (0: pad every packet to 16 bytes).
    void setMtu(int mtu) { mtu_.store(mtu); }

    // Forces cookie replies for every handshake (as if under load); for tests
    // and for a caller that sees its queues fill.
    void setUnderLoad(bool on) { forcedLoad_.store(on); }

    // Defined here, not in the source, so that the lock annotations below
    // can name a peer's mutex.
    struct Keypair {
        Key send{}, recv{};
        uint32_t local = 0, remote = 0;
        int64_t created = 0;
        bool initiator = false;
        std::atomic<uint64_t> sendCounter{0};
        base::Mutex replayMu;
        ReplayWindow replay OVRIN_GUARDED_BY(replayMu);
        ~Keypair() {
            wipe(send);
            wipe(recv);
        }
    };

    struct Peer {
        base::Mutex mu;
        Key remoteStatic OVRIN_GUARDED_BY(mu){};
        Key psk OVRIN_GUARDED_BY(mu){};
        Key ss OVRIN_GUARDED_BY(mu){};
        bool ssOk OVRIN_GUARDED_BY(mu) = false;
        Hash mac1Key OVRIN_GUARDED_BY(mu){};
        Key cookieKey OVRIN_GUARDED_BY(mu){};
        Endpoint endpoint OVRIN_GUARDED_BY(mu);
        int keepalive OVRIN_GUARDED_BY(mu) = 0;

        enum class Hs { None, InitSent };
        Hs hs OVRIN_GUARDED_BY(mu) = Hs::None;
        Key hsCk OVRIN_GUARDED_BY(mu){};
        Hash hsH OVRIN_GUARDED_BY(mu){};
        Key hsEph OVRIN_GUARDED_BY(mu){};
        uint32_t hsLocal OVRIN_GUARDED_BY(mu) = 0;
        std::array<uint8_t, 12> latestTs OVRIN_GUARDED_BY(mu){};
        int64_t lastInitConsumed OVRIN_GUARDED_BY(mu) = INT64_MIN / 2;

        std::shared_ptr<Keypair> prev OVRIN_GUARDED_BY(mu);
        std::shared_ptr<Keypair> cur OVRIN_GUARDED_BY(mu);
        std::shared_ptr<Keypair> next OVRIN_GUARDED_BY(mu);

        Mac cookie OVRIN_GUARDED_BY(mu){};
        int64_t cookieAt OVRIN_GUARDED_BY(mu) = INT64_MIN / 2;
        Mac lastMac1 OVRIN_GUARDED_BY(mu){};
        bool haveLastMac1 OVRIN_GUARDED_BY(mu) = false;

        int64_t lastInitSent OVRIN_GUARDED_BY(mu) = INT64_MIN / 2;
        int attempts OVRIN_GUARDED_BY(mu) = 0;
        int64_t tRetransmit OVRIN_GUARDED_BY(mu) = 0;
        int64_t tSendKeepalive OVRIN_GUARDED_BY(mu) = 0;
        int64_t tNewHandshake OVRIN_GUARDED_BY(mu) = 0;
        int64_t tZeroKeys OVRIN_GUARDED_BY(mu) = 0;
        int64_t tPersistent OVRIN_GUARDED_BY(mu) = 0;
        bool sentLastMinuteHandshake OVRIN_GUARDED_BY(mu) = false;

        std::atomic<uint64_t> tx{0}, rx{0};
        int64_t lastHandshakeWall OVRIN_GUARDED_BY(mu) = 0;
        std::deque<std::vector<uint8_t>> staged OVRIN_GUARDED_BY(mu);

        // Timer events.
        void anyAuthTraversal(Now now) OVRIN_REQUIRES(mu) {
            if (keepalive > 0) tPersistent = now.mono + int64_t(keepalive) * kSecond;
        }
        void anyAuthSent(Now now) OVRIN_REQUIRES(mu) {
            tSendKeepalive = 0;
            anyAuthTraversal(now);
        }
        void anyAuthReceived(Now now) OVRIN_REQUIRES(mu) {
            tNewHandshake = 0;
            anyAuthTraversal(now);
        }
        void handshakeComplete(Now now) OVRIN_REQUIRES(mu) {
            tRetransmit = 0;
            attempts = 0;
            sentLastMinuteHandshake = false;
            lastHandshakeWall = now.wall;
        }
        void dropKeys(Machine& m) OVRIN_REQUIRES(mu) {
            for (auto* kp : {&prev, &cur, &next}) {
                if (*kp) m.dropIndex((*kp)->local);
                kp->reset();
            }
            if (hs != Hs::None) m.dropIndex(hsLocal);
            hs = Hs::None;
            wipe(hsEph);
            wipe(hsCk);
        }
    };

  private:
    struct IndexEntry {
        Peer* peer = nullptr;
        std::shared_ptr<Keypair> keypair;  // none while only a handshake holds the index
    };

    Peer* peerFor(const Key& pub) const OVRIN_REQUIRES_SHARED(mu_);
    uint32_t newIndex(Peer* peer);
    void dropIndex(uint32_t index);
    void setIndexKeypair(uint32_t index, std::shared_ptr<Keypair> kp);
    IndexEntry lookupIndex(uint32_t index) const;

    void initiate(Peer& p, Now now, Actions& out, bool retry) OVRIN_REQUIRES(p.mu)
        OVRIN_REQUIRES_SHARED(mu_);
    void sendKeepalive(Peer& p, Now now, Actions& out) OVRIN_REQUIRES(p.mu)
        OVRIN_REQUIRES_SHARED(mu_);
    void flushStaged(Peer& p, Now now, Actions& out) OVRIN_REQUIRES(p.mu)
        OVRIN_REQUIRES_SHARED(mu_);
    void addMacs(Peer& p, uint8_t* msg, size_t size, Now now) OVRIN_REQUIRES(p.mu);
    bool checkMacs(const uint8_t* msg, size_t size, const Endpoint& from, Now now, Actions& out,
                   uint32_t sender) OVRIN_REQUIRES_SHARED(mu_);
    bool underLoad(Now now);
    Mac cookieFor(const Endpoint& from, Now now);

    OpenResult onInitiation(Packet& pk, Now now, Actions& out) OVRIN_REQUIRES_SHARED(mu_);
    OpenResult onResponse(Packet& pk, Now now, Actions& out) OVRIN_REQUIRES_SHARED(mu_);
    OpenResult onCookie(Packet& pk, Now now);
    OpenResult openControl(Packet& pk, Now now, Actions& out) OVRIN_REQUIRES_SHARED(mu_);
    void openRun(std::span<Packet> pkts, Now now, Actions& out, std::span<OpenResult> res)
        OVRIN_REQUIRES_SHARED(mu_);
    void installKeypair(Peer& p, Now now, bool initiator, const Key& send, const Key& recv,
                        uint32_t local, uint32_t remote) OVRIN_REQUIRES(p.mu);
    void removePeerLocked(Peer* p) OVRIN_REQUIRES(mu_);
    void tickPeer(Peer& p, Now now, Actions& out) OVRIN_REQUIRES(p.mu) OVRIN_REQUIRES_SHARED(mu_);
    int64_t jitter();

    mutable base::SharedMutex mu_;
    std::optional<Key> privateKey_ OVRIN_GUARDED_BY(mu_);
    Key publicKey_ OVRIN_GUARDED_BY(mu_){};
    Hash mac1Key_ OVRIN_GUARDED_BY(mu_){};      // HASH("mac1----" || our public key)
    Key cookieKey_ OVRIN_GUARDED_BY(mu_){};     // HASH("cookie--" || our public key)
    Hash initialHash_ OVRIN_GUARDED_BY(mu_){};  // protocol hash with our public key mixed in
    std::map<Key, std::unique_ptr<Peer>> peers_ OVRIN_GUARDED_BY(mu_);
    AllowedIps<Peer*> routes_ OVRIN_GUARDED_BY(mu_);

    mutable base::SharedMutex indexMu_;
    std::unordered_map<uint32_t, IndexEntry> indexes_ OVRIN_GUARDED_BY(indexMu_);

    base::Mutex loadMu_;
    std::atomic<bool> forcedLoad_{false};
    std::atomic<int> mtu_{0};
    int64_t loadWindowStart_ OVRIN_GUARDED_BY(loadMu_) = 0;
    int loadCount_ OVRIN_GUARDED_BY(loadMu_) = 0;
    int64_t loadUntil_ OVRIN_GUARDED_BY(loadMu_) = 0;
    Key cookieSecret_ OVRIN_GUARDED_BY(loadMu_){};
    int64_t cookieSecretAt_ OVRIN_GUARDED_BY(loadMu_) = -1;
    // Handshakes per source while under load: a token bucket per IPv4
    // address or IPv6 /64, in nanoseconds of credit.
    struct Bucket {
        int64_t tokens = 0;
        int64_t at = 0;
    };
    std::map<std::array<uint8_t, 9>, Bucket> buckets_ OVRIN_GUARDED_BY(loadMu_);
    int64_t bucketsSweptAt_ OVRIN_GUARDED_BY(loadMu_) = 0;
    bool allowSource(const Endpoint& from, Now now) OVRIN_EXCLUDES(loadMu_);

    base::Mutex rngMu_;
    std::mt19937_64 rng_ OVRIN_GUARDED_BY(rngMu_);
};

}  // namespace ovrin::wg
