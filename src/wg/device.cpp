/*
 * Moves packets between the tunnel adapter and the UDP sockets, with the protocol machine in the
 * middle. Each reader loop fills a slot of buffers and submits it to its Pipeline, whose work step
 * calls sealBatch or openBatch and whose last step hands the result to the other side. Datagrams
 * the machine itself wants sent collect in Actions and leave through sendActions. A timer loop
 * drives the machine's timeouts and refreshes the offset that now() adds. The loops never take
 * cfgMu_, so close and stopBind can join them while holding it.
 */
#include "wg/device.hpp"

#include <algorithm>
#include <chrono>

#include "base/sync.hpp"
#include "wg/pipeline.hpp"
#include "wg/uapi.hpp"

namespace ovrin::wg {

const base::Error kClosed = base::Error::sentinel("wg: closed");

namespace {
constexpr size_t kBatch = 64;      // packets per read of the packet device
constexpr size_t kUdpBuffers = 4;  // datagram buffers per receive (each may hold 64 coalesced)
constexpr size_t kUdpBufSize = 65536 + kTailroom + 64;
constexpr size_t kSlots = 8;       // batches in flight per direction
constexpr size_t kSmallBatch = 8;  // fewer packets than this are sealed or opened by the reader

// One allocation cut into equal pieces: with size 2048, packet 3 starts at byte 6144. The
// descriptors are raw pointers into mem, and sealing or opening moves off and len, so reset() has
// to run before a slot is read into again.
struct Buffers {
    std::vector<uint8_t> mem;
    std::vector<Packet> pkts;
    size_t size;
    Buffers(size_t n, size_t bufSize) : mem(n * bufSize), pkts(n), size(bufSize) {}
    void reset(size_t off) {
        for (size_t i = 0; i < pkts.size(); ++i) {
            pkts[i] = Packet{};
            pkts[i].buf = mem.data() + i * size;
            pkts[i].cap = size;
            pkts[i].off = off;
        }
    }
};

// Room for the packet plus the space sealing needs around it: an MTU of 1420 gives 2048 bytes, one
// of 9000 gives 9256, each plus headroom and tailroom.
size_t tunBufSize(int mtu) {
    return std::max<size_t>(2048, size_t(mtu) + 256) + kHeadroom + kTailroom;
}

// The adapter queue for a received packet: one per flow (addresses, and the
// ports of TCP and UDP), so a flow's packets keep their order while flows
// are written to the queues in parallel.
size_t flowLane(std::span<const uint8_t> p, size_t lanes) {
    // Lane 0 also takes empty packets, since the code below reads p[0].
    if (lanes == 1 || p.empty()) return 0;
    uint32_t h = 2166136261u;  // FNV-1a
    auto mix = [&](std::span<const uint8_t> b) {
        for (uint8_t c : b) h = (h ^ c) * 16777619u;
    };
    size_t ports = 0;
    uint8_t proto = 0;
    if (p[0] >> 4 == 4 && p.size() >= 20) {
        mix(p.subspan(12, 8));
        proto = p[9];
        // The mask leaves out the don't-fragment bit, so 0x40 0x00 is not a fragment. Later
        // fragments carry no ports; hashing fragments by address alone keeps the pieces of one
        // packet on one lane.
        bool fragment = (p[6] & 0x3f) != 0 || p[7] != 0;
        // The header length counts 4-byte words: a first byte of 0x45 puts the ports at offset 20.
        if (!fragment) ports = size_t(p[0] & 0x0f) * 4;
    } else if (p[0] >> 4 == 6 && p.size() >= 40) {
        mix(p.subspan(8, 32));
        proto = p[6];
        // Holds when TCP or UDP follows the fixed header directly. With an extension header, proto
        // is neither 6 nor 17 and the addresses alone decide.
        ports = 40;
    }
    if ((proto == 6 || proto == 17) && ports && p.size() >= ports + 4) mix(p.subspan(ports, 4));
    // FNV's low bits follow the parity of the input's; Linux gives connections
    // even ports. The finaliser spreads every bit.
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h % lanes;
}
}  // namespace

// One batch on its way from the adapter to the binding. The descriptors in out are copies that
// still point into bufs, so the buffers must stay untouched until the batch is sent.
struct Device::TunSlot {
    Buffers bufs;
    size_t n = 0;
    std::vector<SealResult> res = std::vector<SealResult>(kBatch);
    std::vector<Packet> out;
    Actions actions;
};

struct Device::UdpSlot {
    Buffers bufs;
    // Has 64 descriptors per buffer, 256 in all, because one coalesced receive can describe many
    // datagrams inside a single buffer.
    std::vector<Packet> got;
    std::vector<std::vector<Packet>> deliver;  // per adapter queue
    std::vector<OpenResult> res = std::vector<OpenResult>(kUdpBuffers * 64);
    size_t n = 0;
    Actions actions;
};

namespace {
// The steady clock in nanoseconds. Its starting point is arbitrary, so the value serves for
// differences and due times.
int64_t monoNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

Device::Device(PacketDevice& tun, std::unique_ptr<Bind> bind, base::Clock wall, Options opt)
    : tun_(tun), bind_(std::move(bind)), wall_(std::move(wall)), opt_(opt) {
    // Eight processors give 2 workers, two or three give 1. One processor, or an unknown number
    // (reported as 0), leaves the work on the readers.
    if (opt_.workers < 0) {
        unsigned hc = std::thread::hardware_concurrency();
        opt_.workers = hc >= 4 ? 2 : hc >= 2 ? 1 : 0;
    }
    machine_.setMtu(tun_.mtu());
    base::Time t = wall_();
    // Set here so that now() gives a proper wall time before the timer loop has run. With the wall
    // at 1000 s and the steady clock at 40 s, the offset is 960 s.
    wallOffset_ = t.unix * kSecond + t.nanos - monoNow();
}

Device::~Device() {
    close();
}

Now Device::now() const {
    // The wall clock is read by the timer loop only: reading it per packet
    // batch costs more than the packets.
    Now n;
    n.mono = monoNow();
    n.wall = n.mono + wallOffset_.load(std::memory_order_relaxed);
    return n;
}

base::Status Device::openBind(uint16_t port) {
    auto p = bind_->open(port);
    if (!p) return std::unexpected(p.error());
    // The port actually in use replaces the requested one, so asking for 0 ends with the chosen
    // port here and in ipcGet.
    listenPort_ = *p;
    if (fwmark_) {
        if (auto st = bind_->setMark(fwmark_); !st) return st;
    }
    // Must be set before the threads start: udpLoop runs only while it is true.
    bindOpen_ = true;
    for (int i = 0; i < bind_->receivers(); ++i)
        udpThreads_.emplace_back([this, i] { udpLoop(i); });
    return {};
}

void Device::stopBind() {
    if (!bindOpen_) return;
    // Cleared before the sockets close, so a loop woken with some other error also ends instead of
    // receiving again. The joins then wait for it.
    bindOpen_ = false;
    bind_->close();
    for (auto& t : udpThreads_) t.join();
    udpThreads_.clear();
}

base::Status Device::up() {
    base::Lock lk(cfgMu_);
    if (closed_) return std::unexpected(kClosed);
    if (up_) return {};
    // The binding comes first: if it fails, no adapter or timer thread has been started.
    if (auto st = openBind(listenPort_); !st) return st;
    up_ = true;
    for (size_t q = 0; q < tun_.queues(); ++q) tunThreads_.emplace_back([this, q] { tunLoop(q); });
    timerThread_ = std::thread([this] { timerLoop(); });
    return {};
}

base::Status Device::ipcSet(std::string_view text) {
    auto cfg = parseSet(text);
    if (!cfg) return std::unexpected(cfg.error());
    Actions out;
    {
        base::Lock lk(cfgMu_);
        if (closed_) return std::unexpected(kClosed);
        if (cfg->fwmark && *cfg->fwmark != fwmark_) {
            fwmark_ = *cfg->fwmark;
            // With the sockets closed the mark is only remembered; openBind applies it later.
            if (bindOpen_) {
                if (auto st = bind_->setMark(fwmark_); !st) return st;
            }
        }
        if (cfg->listenPort && *cfg->listenPort != listenPort_) {
            // A running device has to close its sockets and open new ones; a device not yet up
            // just notes the port for up().
            if (up_) {
                uint16_t old = listenPort_;
                stopBind();
                if (auto st = openBind(*cfg->listenPort); !st) {
                    // Keep the device reachable on the port it had.
                    (void)openBind(old);
                    return st;
                }
            } else {
                listenPort_ = *cfg->listenPort;
            }
        }
        machine_.apply(*cfg, now(), out);
    }
    // Sent after cfgMu_ is released, so socket work does not hold up other configuration calls.
    sendActions(out);
    return {};
}

base::Result<std::string> Device::ipcGet() {
    base::Lock lk(cfgMu_);
    if (closed_) return std::unexpected(kClosed);
    return formatGet(machine_.status(), listenPort_, fwmark_);
}

base::Status Device::bindToInterface(int family, uint32_t index, bool blackhole) {
    return bind_->bindToInterface(family, index, blackhole);
}

void Device::close() {
    base::Lock lk(cfgMu_);
    if (closed_) return;
    closed_ = true;
    // Set before anything is woken, so each loop finds it on its next check. A timer loop that
    // misses the notification still sees it when its 100 ms wait ends.
    stop_ = true;
    timerCv_.notify_all();
    tun_.close();
    stopBind();
    for (auto& t : tunThreads_) t.join();
    tunThreads_.clear();
    if (timerThread_.joinable()) timerThread_.join();
}

void Device::sendActions(Actions& a) {
    if (a.send.empty()) return;
    std::vector<Packet> pkts(a.send.size());
    // The packets borrow the bytes owned by a.send, which is why the list is cleared only after
    // the send. Clearing it also readies the Actions for reuse.
    for (size_t i = 0; i < a.send.size(); ++i) {
        pkts[i].buf = a.send[i].bytes.data();
        pkts[i].cap = pkts[i].len = a.send[i].bytes.size();
        pkts[i].ep = a.send[i].to;
    }
    (void)bind_->send(pkts);
    a.send.clear();
}

void Device::tunLoop(size_t q) {
    base::nameThread("wg-tun" + std::to_string(q));
    size_t bufSize = tunBufSize(tun_.mtu());
    Pipeline<TunSlot> pipe(
        kSlots, opt_.workers,
        [&] {
            TunSlot s{Buffers(kBatch, bufSize)};
            s.out.reserve(kBatch);
            return s;
        },
        [this](TunSlot& s) {
            Now t = now();
            s.out.clear();
            std::span<Packet> in(s.bufs.pkts.data(), s.n);
            machine_.sealBatch(in, t, s.actions, s.res);
            // Only sealed packets go on. Staged ones were copied by the machine, so their buffers
            // can be reused with the slot.
            for (size_t i = 0; i < s.n; ++i)
                if (s.res[i] == SealResult::Sent) s.out.push_back(in[i]);
        },
        [this](TunSlot& s, size_t) {
            if (!s.out.empty()) (void)bind_->send(s.out);
            sendActions(s.actions);
        },
        "wg-seal" + std::to_string(q));
    while (!stop_) {
        TunSlot* s = pipe.acquire();
        if (!s) return;
        // Leaves free bytes before each packet, where sealing writes the message header without
        // moving the payload.
        s->bufs.reset(kHeadroom);
        auto n = tun_.read(q, s->bufs.pkts);
        if (!n) {
            // A slot that was acquired but not filled goes back before the loop retries or ends.
            pipe.release();
            if (stop_ || n.error().is(kClosed)) return;
            continue;
        }
        s->n = *n;
        pipe.submit(s, s->n < kSmallBatch);
    }
}

void Device::udpLoop(int which) {
    base::nameThread("wg-udp" + std::to_string(which));
    const size_t queues = tun_.queues();
    Pipeline<UdpSlot> pipe(
        kSlots, opt_.workers,
        [queues] {
            UdpSlot s{Buffers(kUdpBuffers, kUdpBufSize)};
            s.got.resize(kUdpBuffers * 64);
            s.deliver.resize(queues);
            // A whole batch may belong to one flow, so each lane has room for all of it.
            for (auto& d : s.deliver) d.reserve(s.got.size());
            return s;
        },
        [this, queues](UdpSlot& s) {
            Now t = now();
            for (auto& d : s.deliver) d.clear();
            std::span<Packet> in(s.got.data(), s.n);
            machine_.openBatch(in, t, s.actions, s.res);
            for (size_t i = 0; i < s.n; ++i)
                if (s.res[i] == OpenResult::Deliver)
                    s.deliver[flowLane(in[i].bytes(), queues)].push_back(in[i]);
        },
        [this](UdpSlot& s, size_t q) {
            if (!s.deliver[q].empty()) (void)tun_.write(q, s.deliver[q]);
            // This step runs once per adapter queue; tying the actions to queue 0 sends them once
            // per batch.
            if (q == 0) sendActions(s.actions);
        },
        "wg-open" + std::to_string(which), queues);
    while (!stop_ && bindOpen_) {
        UdpSlot* s = pipe.acquire();
        if (!s) return;
        // A datagram arrives with its header, so no headroom is set aside; opening moves off past
        // the header.
        s->bufs.reset(0);
        auto n = bind_->receive(which, s->bufs.pkts, s->got);
        if (!n) {
            pipe.release();
            if (n.error().is(kClosed)) return;
            continue;
        }
        s->n = *n;
        pipe.submit(s, s->n < kSmallBatch);
    }
}

void Device::timerLoop() {
    base::nameThread("wg-timer");
    Actions actions;
    base::UniqueLock lk(timerMu_);
    while (!stop_) {
        // Timeouts are thus noticed up to about 100 ms late. An early wakeup does no harm, because
        // tick compares each timer with the time.
        lk.waitFor(timerCv_, std::chrono::milliseconds(100));
        if (stop_) break;
        base::Time w = wall_();
        // Carries changes of the system clock into the timestamps of later handshakes.
        wallOffset_ = w.unix * kSecond + w.nanos - monoNow();
        machine_.tick(now(), actions);
        sendActions(actions);
    }
}

}  // namespace ovrin::wg
