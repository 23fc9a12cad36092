// TCP on the sans-IO core: the server side of every connection the system
// opens through the device. MSS, window scaling, SACK both ways, timestamps
// (with verify), delayed acknowledgements, slow start and congestion
// avoidance with SACK-based recovery, a retransmission timer in 100 ms ticks
// with back-off, zero-window probes, MSS reduction on ICMP reports, and a
// linger period after close. No urgent data, no keep-alive, no Nagle delay.
#include <algorithm>

#include "stack/core.hpp"
#include "stack/errors.hpp"

namespace ovrin::stack {

namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
// Floor for the MSS in synchronize and shrink, so that neither a tiny peer option nor a tiny
// reported MTU can bring it near zero.
constexpr uint32_t kMinMss = 48;

// Sequence numbers compare modulo 2^32.
bool before(uint32_t a, uint32_t b) {
    // The signed difference survives wrap-around: 0xfffffff0 against 0x10 gives -32, so it comes
    // before. This holds while the two are less than 2^31 apart.
    return int32_t(a - b) < 0;
}
uint32_t seqMax(uint32_t a, uint32_t b) {
    return before(a, b) ? b : a;
}
uint32_t seqMin(uint32_t a, uint32_t b) {
    return before(a, b) ? a : b;
}

}  // namespace

Tcb* Core::find(const Flow& f) {
    auto it = conns_.find(f);
    return it == conns_.end() ? nullptr : it->second;
}

void Core::tcpInput(const Packet& p) {
    auto s = p.payload;
    if (s.size() < kTcpHeader) {
        counters_.malformed++;
        return;
    }
    size_t hl = size_t(s[kTcpDataOffset] >> 4) * 4;
    if (hl < kTcpHeader || hl > s.size()) {
        counters_.malformed++;
        return;
    }
    counters_.tcpSegmentsIn++;
    uint8_t flags = s[kTcpFlags];
    Flow f{{p.src, be16(&s[kTcpSrcPort])}, {p.dst, be16(&s[kTcpDstPort])}};
    auto it = conns_.find(f);
    if (it != conns_.end() && segment(*it->second, p, s.data(), hl)) return;
    bool pureSyn = (flags & (kSyn | kAck | kRst)) == kSyn;
    if (!pureSyn || !o_.handler || closed_ || (o_.refuseIPv6 && p.dst.v6)) {
        if (!(flags & kRst)) refuse(p, s.data(), s.size() - hl);
        return;
    }
    if (opening_ >= kMaxOpening) {
        counters_.tcpSynDropped++;
        return;
    }
    accept(p, s.data(), hl);
}

void Core::refuse(const Packet& p, const uint8_t* t, size_t dataLen) {
    uint8_t head[60];
    size_t n = putIP(head, p.dst, p.src, kTcp);
    uint8_t* o = head + n;
    uint8_t flags = t[kTcpFlags];
    putBe16(o + kTcpSrcPort, be16(t + kTcpDstPort));
    putBe16(o + kTcpDstPort, be16(t + kTcpSrcPort));
    if (flags & kAck) {
        putBe32(o + kTcpSeq, be32(t + kTcpAck));
        putBe32(o + kTcpAck, 0);
        o[kTcpFlags] = kRst;
    } else {
        putBe32(o + kTcpSeq, 0);
        putBe32(o + kTcpAck,
                be32(t + kTcpSeq) + uint32_t(dataLen) + ((flags & (kSyn | kFin)) ? 1 : 0));
        o[kTcpFlags] = kRst | kAck;
    }
    o[kTcpDataOffset] = (kTcpHeader / 4) << 4;
    putBe16(o + kTcpWindow, 0);
    putBe16(o + kTcpChecksum, 0);
    putBe16(o + kTcpUrgent, 0);
    setIPLength(head, n + kTcpHeader);
    base::Checksum sum(pseudoSum(p.dst, p.src, kTcp, kTcpHeader));
    sum.add({o, kTcpHeader});
    putBe16(o + kTcpChecksum, sum.complement());
    counters_.tcpResetsSent++;
    emit({head, n + kTcpHeader}, Payload());
}

// In a Flow, src is the remote end and dst is this side, so the prepared IP header and all
// outgoing ports run from dst to src.
Tcb* Core::newTcb(const Flow& flow) {
    auto* c = new Tcb(pool_);
    c->flow = flow;
    c->ipSize = uint8_t(putIP(c->ip, flow.dst.ip, flow.src.ip, kTcp));
    c->window = kWindow;
    c->ssthresh = kWindow;
    c->timedAt = now_;
    c->retransmitTicks = 3;
    // An MTU of 1500 leaves 1460 bytes over IPv4 and 1440 over IPv6, before the peer's option and
    // timestamps lower it.
    c->mss = o_.mtu - c->ipSize - 20;
    c->sndUna = o_.random();
    // The SYN takes one sequence number but no buffer space. sndBase, the sequence number of the
    // first byte in snd, therefore starts one after it.
    c->sndNxt = c->sndUna + 1;
    c->sndBase = c->sndNxt;
    c->timed = c->sndNxt;
    c->stampBase = o_.random();
    return c;
}

void Core::accept(const Packet& p, const uint8_t* t, size_t hl) {
    Tcb* c = newTcb(Flow{{p.src, be16(t + kTcpSrcPort)}, {p.dst, be16(t + kTcpDstPort)}});
    synchronize(*c, t, hl);
    auto [it, fresh] = conns_.try_emplace(c->flow, c);
    if (!fresh) {
        Tcb* old = it->second;
        old->inTable = false;
        it->second = c;
        freeIfDone(*old);
    }
    opening_++;
    sendSyn(*c);
    arm(*c, 1);
}

base::Result<Tcb*> Core::tcpDial(const Endpoint& remote, Time now) {
    now_ = now;
    const IP* local = localFor(remote.ip);
    if (!local) return base::fail("no address to reach " + remote.addrPort().toString() + " from");
    if (closed_) return base::fail(kClosedPipe);
    uint32_t r = o_.random();
    std::optional<Flow> flow;
    // Tries each port from 32768 to 65535 once, starting at a random one: r = 40000 starts at port
    // 40000, r = 5 at 32773.
    for (uint32_t i = 0; i < 32768 && !flow; i++) {
        Flow f{remote, {*local, uint16_t((r + i) % 32768 + 32768)}};
        if (!conns_.count(f)) flow = f;
    }
    if (!flow) return base::fail("no port left to reach " + remote.addrPort().toString() + " from");
    Tcb* c = newTcb(*flow);
    // These are offers for the SYN. synchronize clears them when the SYN-ACK arrives and sets
    // again those the peer agreed to.
    c->sack = true;
    c->stamps = stamps_;
    c->rcvShift = 5;
    c->dialing = true;
    // The caller receives the pointer, so the Tcb outlives even a failed dial until tcpRelease.
    c->appHeld = true;
    conns_.emplace(c->flow, c);
    opening_++;
    sendSyn(*c);
    arm(*c, 1);
    return c;
}

void Core::synchronize(Tcb& c, const uint8_t* t, size_t hl) {
    c.rcvNxt = be32(t + kTcpSeq) + 1;
    c.rcvAcked = c.rcvNxt;
    c.sndWnd = be16(t + kTcpWindow);
    c.sndShift = c.rcvShift = 0;
    c.sack = c.stamps = false;
    const uint8_t* o = t + kTcpHeader;
    size_t n = hl - kTcpHeader;
    for (size_t i = 0; i < n;) {
        uint8_t kind = o[i];
        if (kind == 0) break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= n) break;
        uint8_t len = o[i + 1];
        if (len < 2 || i + len > n) break;
        if (kind == 2 && len == 4) {
            c.mss = std::min<uint32_t>(c.mss, be16(o + i + 2));
        } else if (kind == 3 && len == 3) {
            c.sndShift = std::min<uint8_t>(o[i + 2], 14);
            c.rcvShift = 5;
        } else if (kind == 4) {
            c.sack = true;
        } else if (kind == 8 && len == 10 && stamps_) {
            c.stamps = true;
            c.stamp = be32(o + i + 2);
        }
        i += len;
    }
    if (c.stamps) c.mss -= 12;
    c.mss = std::max(c.mss, kMinMss);
    c.cwnd = 10 * c.mss;
}

size_t Core::buildHeader(Tcb& c, uint8_t* out, uint32_t seq, uint8_t flags, const uint8_t* opts,
                         size_t optLen, bool syn) {
    std::memcpy(out, c.ip, c.ipSize);
    uint8_t* t = out + c.ipSize;
    putBe16(t + kTcpSrcPort, c.flow.dst.port);
    putBe16(t + kTcpDstPort, c.flow.src.port);
    putBe32(t + kTcpSeq, seq);
    putBe32(t + kTcpAck, c.rcvNxt);
    size_t ol = (c.stamps ? 12 : 0) + optLen;
    t[kTcpDataOffset] = uint8_t((kTcpHeader + ol) / 4) << 4;
    t[kTcpFlags] = flags;
    uint32_t free = c.window > c.rcvLen ? c.window - c.rcvLen : 0;
    uint32_t wnd =
        syn ? std::min<uint32_t>(free, 65535) : std::min<uint32_t>(free >> c.rcvShift, 65535);
    putBe16(t + kTcpWindow, uint16_t(wnd));
    putBe16(t + kTcpChecksum, 0);
    putBe16(t + kTcpUrgent, 0);
    uint8_t* o = t + kTcpHeader;
    if (c.stamps) {
        o[0] = 1;
        o[1] = 1;
        o[2] = 8;
        o[3] = 10;
        c.stampSent = uint32_t((now_ - start_) / Ms(1)) + c.stampBase;
        putBe32(o + 4, c.stampSent);
        putBe32(o + 8, c.stamp);
        o += 12;
    }
    if (optLen) std::memcpy(o, opts, optLen);
    c.rcvAcked = c.rcvNxt;
    c.rcvAdvertised = free;
    return c.ipSize + kTcpHeader + ol;
}

void Core::sendSegment(Tcb& c, uint8_t* head, size_t headLen, const Payload& payload,
                       uint16_t gsoSize) {
    setIPLength(head, headLen + payload.size);
    uint8_t* t = head + c.ipSize;
    size_t tcpLen = headLen - c.ipSize + payload.size;
    uint64_t pseudo = pseudoSum(c.flow.dst.ip, c.flow.src.ip, kTcp, tcpLen);
    if (gsoSize) {
        putBe16(t + kTcpChecksum, base::checksumFold(pseudo));
    } else {
        base::Checksum sum(pseudo);
        sum.add({t, headLen - c.ipSize});
        payload.sum(sum);
        putBe16(t + kTcpChecksum, sum.complement());
    }
    counters_.tcpSegmentsOut++;
    emit({head, headLen}, payload, gsoSize);
}

void Core::sendSyn(Tcb& c) {
    uint8_t opts[12];
    size_t n = 0;
    opts[n++] = 2;
    opts[n++] = 4;
    // This announces what we can receive, so it comes from the MTU and not from c.mss, which the
    // peer's option may have lowered for sending.
    putBe16(opts + n, uint16_t(o_.mtu - c.ipSize - 20));
    n += 2;
    if (c.sack) {
        opts[n++] = 1;
        opts[n++] = 1;
        opts[n++] = 4;
        opts[n++] = 2;
    }
    if (c.rcvShift) {
        opts[n++] = 1;
        opts[n++] = 3;
        opts[n++] = 3;
        opts[n++] = c.rcvShift;
    }
    uint8_t head[100];
    // Until the SYN is acknowledged sndUna is its own sequence number, so a repeated SYN is
    // identical in sequence.
    size_t hl = buildHeader(c, head, c.sndUna, c.dialing ? kSyn : kSyn | kAck, opts, n, true);
    sendSegment(c, head, hl, Payload());
}

void Core::sendAck(Tcb& c) {
    uint8_t opts[4 + 8 * 4];
    size_t n = 0;
    if (c.sack && !c.rcvHeld.empty()) {
        // TCP options are limited to 40 bytes: timestamps 12, padding and block header 4, and
        // three blocks of 8 fill them exactly. Without timestamps four blocks take 36.
        size_t limit = c.stamps ? 3 : 4, blocks = 0;
        uint8_t* b = opts + 4;
        auto put = [&](const std::pair<uint32_t, uint32_t>& r) {
            putBe32(b + 8 * blocks, r.first);
            putBe32(b + 8 * blocks + 4, r.second);
            blocks++;
        };
        // The range holding the latest segment first, then the others in order.
        const std::pair<uint32_t, uint32_t>* latest = nullptr;
        for (auto& r : c.rcvHeld)
            if (!before(c.rcvLast, r.first) && before(c.rcvLast, r.second)) latest = &r;
        if (latest) put(*latest);
        for (auto& r : c.rcvHeld) {
            if (blocks == limit) break;
            if (&r != latest) put(r);
        }
        opts[0] = 1;
        opts[1] = 1;
        opts[2] = 5;
        opts[3] = uint8_t(2 + 8 * blocks);
        n = 4 + 8 * blocks;
        counters_.tcpSackBlocksOut += blocks;
    }
    uint8_t head[100];
    size_t hl = buildHeader(c, head, c.sndNxt, kAck, opts, n, false);
    sendSegment(c, head, hl, Payload());
}

// Leaves sndNxt alone; a caller sending a FIN for the first time must advance it.
void Core::sendControl(Tcb& c, uint32_t seq, uint8_t flags) {
    uint8_t head[100];
    size_t hl = buildHeader(c, head, seq, flags, nullptr, 0, false);
    sendSegment(c, head, hl, Payload());
}

// The bytes from seq on must still be in snd, which starts at sndBase. A length above one MSS
// makes it a packet for the device to segment, so callers may ask for that only within gsoMax.
void Core::sendData(Tcb& c, uint32_t seq, uint32_t len, uint8_t flags) {
    uint8_t head[72];
    size_t hl = buildHeader(c, head, seq, flags, nullptr, 0, false);
    Payload pl;
    c.snd.view(seq - c.sndBase, len, pl);
    sendSegment(c, head, hl, pl, len > c.mss ? uint16_t(c.mss) : 0);
}

bool Core::segment(Tcb& c, const Packet& p, const uint8_t* t, size_t hl) {
    uint8_t flags = t[kTcpFlags];
    uint32_t seq = be32(t + kTcpSeq), ack = be32(t + kTcpAck);
    uint32_t wnd = be16(t + kTcpWindow);
    auto data = p.payload.subspan(hl);
    bool pureSyn = (flags & (kSyn | kAck | kRst)) == kSyn;
    if (c.dead()) return !pureSyn;
    if (c.dialing) {
        if (!(flags & kAck)) return true;
        if (ack != c.sndNxt) {
            if (!(flags & kRst)) refuse(p, t, data.size());
            return true;
        }
        if (flags & kRst) {
            abort(c, kRefused);
        } else if (flags & kSyn) {
            synchronize(c, t, hl);
            c.established = true;
            c.dialing = false;
            c.sndUna = c.sndBase = ack;
            c.stalled = c.retransmits = 0;
            if (c.timedAt) rttSample(c);
            opening_--;
            counters_.tcpAccepted++;
            sendAck(c);
            events_.tcpWritable(c);
        }
        return true;
    }
    if (flags & kRst) {
        bool inWindow = !before(seq, c.rcvNxt) && !before(c.rcvNxt + c.window, seq);
        if (inWindow || (c.rcvFin && seq == c.rcvNxt - 1)) {
            counters_.tcpResetsIn++;
            abort(c, kReset);
        } else {
            counters_.tcpResetsIgnored++;
        }
        return true;
    }
    if (flags & kSyn) {
        if (!c.established && seq == c.rcvNxt - 1) {
            sendSyn(c);
            c.timedAt.reset();
            return true;
        }
        if (!c.closed || (flags & kAck) || o_.verify) {
            sendAck(c);
            return true;
        }
        abort(c, kReset);
        return false;
    }
    if (!(flags & kAck)) return true;
    const uint8_t* opts = t + 20;
    size_t optLen = hl - 20;
    if (c.stamps && !before(c.rcvAcked, seq)) {
        for (size_t i = 0; i < optLen;) {
            uint8_t kind = opts[i];
            if (kind == 0) break;
            if (kind == 1) {
                i++;
                continue;
            }
            if (i + 1 >= optLen || opts[i + 1] < 2 || i + opts[i + 1] > optLen) break;
            if (kind == 8 && opts[i + 1] == 10) {
                uint32_t v = be32(opts + i + 2);
                if (before(c.stamp, v)) c.stamp = v;
            }
            i += opts[i + 1];
        }
    }
    if (c.established) {
        processAck(c, ack, wnd, opts, optLen, !data.empty() || (flags & kFin));
    } else {
        if (ack != c.sndNxt) return true;
        c.established = true;
        c.sndUna = c.sndBase = ack;
        c.sndWnd = wnd << c.sndShift;
        c.stalled = c.retransmits = 0;
        if (c.timedAt) rttSample(c);
        opening_--;
        disarm(c);
        counters_.tcpAccepted++;
        c.appHeld = true;
        events_.tcpAccepted(c);
    }
    receive(c, seq, data, flags & kFin);
    if (c.dead()) return true;
    output(c);
    maybeEnd(c);
    return true;
}

// Ends the connection once both FINs have passed and ours is acknowledged. It leaves the table at
// once, with no waiting state afterwards.
void Core::maybeEnd(Tcb& c) {
    if (!c.dead() && c.sndFin && c.rcvFin && c.sndUna == c.sndNxt) abort(c, kClosedPipe);
}

// Smooths the round-trip time and derives the time-out from it, which also replaces any backed-off
// value. A first sample of 80 ms gives srtt 80 and rttvar 40, so (80 + 160) / 100 + 2 = 4 ticks.
// The difference must be taken before srtt changes.
void Core::rttSample(Tcb& c) {
    auto sample = std::chrono::duration_cast<Ms>(now_ - *c.timedAt);
    c.timedAt.reset();
    if (!c.rttKnown) {
        c.srtt = sample;
        c.rttvar = sample / 2;
        c.rttKnown = true;
    } else {
        Ms diff = c.srtt > sample ? c.srtt - sample : sample - c.srtt;
        c.rttvar += (diff - c.rttvar) / 4;
        c.srtt += (sample - c.srtt) / 8;
    }
    c.retransmitTicks = std::max<uint32_t>(3, uint32_t((c.srtt + 4 * c.rttvar) / kTick) + 2);
}

// Estimates the bytes still in the network. In recovery it subtracts what was SACKed and what
// counts as lost but is not yet resent. With sndUna 1000, sndNxt 11000, resent and lost 2000 and
// 5000 to 7000 SACKed, that is 10000 - 2000 - 3000 = 5000.
uint32_t Core::pipe(const Tcb& c) const {
    uint32_t out = c.sndNxt - c.sndUna;
    if (!c.recovering) return out;
    int64_t p = out;
    uint32_t pos = c.sndUna;
    for (auto [s, e] : c.sacked) {
        p -= e - s;
        uint32_t hs = seqMax(pos, c.resent);
        if (before(hs, s)) p -= s - hs;
        pos = e;
    }
    uint32_t hs = seqMax(pos, c.resent);
    if (before(hs, c.lost)) p -= c.lost - hs;
    return p < 0 ? 0 : uint32_t(p);
}

uint32_t Core::room(const Tcb& c) const {
    uint32_t wnd = std::min(c.window, c.sndWnd);
    uint32_t out = c.sndNxt - c.sndUna;
    uint32_t pp = pipe(c);
    // This test also keeps the unsigned subtractions below from wrapping after either window has
    // shrunk.
    if (out >= wnd || pp >= c.cwnd) return 0;
    return std::min(c.cwnd - pp, wnd - out);
}

void Core::releaseAcked(Tcb& c) {
    uint32_t acked = c.sndUna - c.sndBase;
    // A FIN takes a sequence number but no byte in snd: with 500 bytes and a FIN acknowledged, 501
    // is covered and 500 are dropped.
    size_t n = std::min<size_t>(acked, c.sndLen);
    if (n == 0) return;
    c.snd.drop(n);
    c.sndLen -= n;
    c.sndBase += uint32_t(n);
    if (c.sndLen == 0) c.snd.clear();
}

void Core::wakeWriter(Tcb& c) {
    // Waiting until the buffer is half empty avoids a wake-up for every ACK. The flag is cleared
    // before the event because a write in the handler may set it again.
    if (c.writerWaiting && (c.dead() || c.sndLen <= kSendBuffer / 2)) {
        c.writerWaiting = false;
        events_.tcpWritable(c);
    }
}

// Keeps the ranges sorted and apart, joining those that overlap or touch: 200 to 300 added to 100
// to 200 and 300 to 400 leaves one range, 100 to 400. Beyond kMaxSacked a separate range is left
// out, which costs at most a needless retransmission.
void Core::mergeSack(Tcb& c, uint32_t a, uint32_t b) {
    auto& v = c.sacked;
    auto it = v.begin();
    while (it != v.end() && before(it->second, a)) ++it;
    auto first = it;
    while (it != v.end() && !before(b, it->first)) {
        a = seqMin(a, it->first);
        b = seqMax(b, it->second);
        ++it;
    }
    if (first == it) {
        if (v.size() >= kMaxSacked) return;
        v.insert(first, {a, b});
        return;
    }
    *first = {a, b};
    v.erase(first + 1, it);
}

// Starts resending from sndUna, with everything up to lostEnd taken as lost, and lasts until all
// data sent so far is acknowledged. With 20000 bytes out, a congestion window of 15000 and an MSS
// of 1000, the new threshold is 7500.
void Core::enterRecovery(Tcb& c, uint32_t lostEnd, bool timeout) {
    uint32_t out = c.sndNxt - c.sndUna;
    uint32_t half = std::max(std::min(out, c.cwnd) / 2, 2 * c.mss);
    // A time-out during recovery belongs to the same loss, so it does not halve the threshold
    // again.
    if (!(timeout && c.recovering)) c.ssthresh = half;
    c.cwnd = timeout ? c.mss : half;
    c.recovering = true;
    c.recover = c.sndNxt;
    c.resent = c.sndUna;
    c.lost = lostEnd;
    c.timedAt.reset();
    c.headAt.reset();
}

void Core::processAck(Tcb& c, uint32_t a, uint32_t w, const uint8_t* opts, size_t optLen,
                      bool hasData) {
    // The unsigned comparison rejects both old ACKs and ACKs of data not yet sent; their window
    // and SACK blocks are ignored as well.
    if (a - c.sndUna > c.sndNxt - c.sndUna) return;
    uint32_t newWnd = w << c.sndShift;
    uint32_t outBefore = c.sndNxt - c.sndUna;
    bool progress = a != c.sndUna;
    if (progress) {
        uint32_t acked = a - c.sndUna;
        bool inRecovery = c.recovering;
        c.sndUna = a;
        c.dupAcks = c.stalled = c.retransmits = 0;
        releaseAcked(c);
        auto& v = c.sacked;
        // Drops the ranges the cumulative ACK has reached, so that those left start above sndUna,
        // as the hole search expects.
        auto keep =
            std::find_if(v.begin(), v.end(), [&](auto& r) { return before(c.sndUna, r.first); });
        v.erase(v.begin(), keep);
        c.resent = seqMax(c.resent, c.sndUna);
        if (c.timedAt && !before(c.sndUna, c.timed)) rttSample(c);
        if (c.recovering) {
            if (!before(c.sndUna, c.recover)) {
                c.recovering = false;
                c.headAt.reset();
            } else {
                // An ACK that moves forward but stops short of recover shows that the next segment
                // is missing too, so the lost area grows by one segment.
                c.lost = seqMax(c.lost, c.sndUna + std::min(c.recover - c.sndUna, c.mss));
                c.headAt = now_;
            }
        }
        // The window grows only if at least half of it was in use; otherwise the ACK says nothing
        // about a larger one.
        if (outBefore >= c.cwnd / 2) {
            if (c.cwnd < c.ssthresh) {
                uint32_t inc = inRecovery ? std::min(acked, 2 * c.mss) : acked;
                c.cwnd = std::min(c.ssthresh, c.cwnd + inc);
            } else if (!c.recovering) {
                // Adds about one MSS per window of acknowledged data: 1000 bytes at an MSS of 1000
                // and a window of 20000 add 50.
                uint64_t inc = std::max<uint64_t>(1, uint64_t(acked) * c.mss / c.cwnd);
                c.cwnd = uint32_t(std::min<uint64_t>(c.window, c.cwnd + inc));
            }
        }
    } else if (c.sndNxt != c.sndUna && newWnd == c.sndWnd && !hasData) {
        c.dupAcks++;
    }
    if (c.sack) {
        for (size_t i = 0; i < optLen;) {
            uint8_t kind = opts[i];
            if (kind == 0) break;
            if (kind == 1) {
                i++;
                continue;
            }
            if (i + 1 >= optLen) break;
            uint8_t len = opts[i + 1];
            if (len < 2 || i + len > optLen) break;
            if (kind == 5) {
                for (size_t b = i + 2; b + 8 <= i + len; b += 8) {
                    uint32_t s = be32(opts + b), e = be32(opts + b + 4);
                    uint32_t out = c.sndNxt - c.sndUna;
                    // Accepts only blocks above sndUna and within what was sent. Measured from
                    // sndUna, a block below it wraps to a huge offset and fails the test.
                    if (s != c.sndUna && s - c.sndUna > 0 && s - c.sndUna < e - c.sndUna &&
                        e - c.sndUna <= out) {
                        counters_.tcpSackBlocksIn++;
                        mergeSack(c, s, e);
                    }
                }
            }
            i += len;
        }
    }
    uint32_t out = c.sndNxt - c.sndUna;
    // With SACK the first reported gap starts recovery; without it, the third duplicate ACK does.
    if (!c.recovering && out > 0 && (!c.sacked.empty() || (!c.sack && c.dupAcks > 2))) {
        counters_.tcpRecoveries++;
        enterRecovery(c, c.sndUna + std::min(out, c.mss), false);
    }
    if (c.recovering) {
        if (!progress && c.rttKnown && c.headAt) {
            // If ACKs keep coming without progress for longer than this, the resent first segment
            // was probably lost again. With srtt 40 and rttvar 5 the limit is 60 ms. Clearing
            // headAt afterwards keeps later ACKs from repeating it.
            Ms limit = std::max(Ms(25), c.srtt + std::max(c.srtt / 4, 4 * c.rttvar));
            if (now_ - *c.headAt > limit) {
                uint32_t end = c.lost;
                for (auto& r : c.sacked)
                    if (before(c.sndUna, r.first)) {
                        end = r.first;
                        break;
                    }
                if (before(c.sndUna, end)) {
                    retransmitRange(c, c.sndUna, c.sndUna + std::min(end - c.sndUna, c.mss));
                    c.headAt.reset();
                    c.stalled = 0;
                }
            }
        }
        retransmitLost(c);
    }
    // Stored last, since the duplicate test above needs the previous window.
    c.sndWnd = newWnd;
    wakeWriter(c);
}

// Walks the holes from resent upward. A hole below a SACKed range counts as lost, and above the
// last range only what lies below c.lost. With sndUna and resent 1000, lost 2000, 3000 to 4000
// SACKed and an MSS of 1000, it sends 1000 and 2000, then stops.
void Core::retransmitLost(Tcb& c) {
    for (;;) {
        uint32_t pos = c.resent, end = c.lost;
        bool bounded = false;
        for (auto& r : c.sacked) {
            if (!before(pos, r.second)) continue;  // range ends at or before pos
            if (!before(pos, r.first)) {
                pos = r.second;
                continue;
            }
            end = r.first;
            bounded = true;
            break;
        }
        if (!bounded && !before(pos, c.lost)) return;
        if (!before(pos, end)) return;
        uint32_t len = end - pos;
        // The segment at sndUna goes out whatever the congestion window says, or recovery could
        // stall. Later holes need room for a full segment.
        if (pos != c.sndUna) {
            uint32_t pp = pipe(c);
            if (c.cwnd < pp + c.mss) return;
            len = std::min(len, c.cwnd - pp);
        }
        len = std::min(len, c.mss);
        if (pos == c.sndUna) {
            c.headAt = now_;
            c.stalled = 0;
        }
        retransmitRange(c, pos, pos + len);
        // Moving resent makes pipe() count these bytes as in flight again, which limits the next
        // round.
        c.resent = pos + len;
    }
}

void Core::retransmitRange(Tcb& c, uint32_t a, uint32_t b) {
    bool fin = false;
    uint32_t dataEnd = c.sndBase + uint32_t(c.sndLen);
    // The last sequence number belongs to the FIN, which has no byte in snd, so it is cut from the
    // range and sent separately.
    if (c.sndFin && !before(b, c.sndNxt)) {
        fin = true;
        b = c.sndNxt - 1;
    }
    b = seqMin(b, dataEnd);
    a = seqMax(a, c.sndBase);
    while (before(a, b)) {
        uint32_t n = std::min(b - a, c.mss);
        counters_.tcpRetransmits++;
        sendData(c, a, n, kAck);
        a += n;
    }
    if (fin) {
        counters_.tcpRetransmits++;
        sendControl(c, c.sndNxt - 1, kFin | kAck);
    }
}

void Core::output(Tcb& c) {
    if (c.dead() || !c.established || c.sndFin) return;
    for (;;) {
        uint32_t sent = c.sndNxt - c.sndBase;
        size_t unsent = c.sndLen - sent;
        if (unsent == 0) {
            // The FIN waits until all queued data has been sent. It ignores the send window and
            // takes one sequence number.
            if (c.finQueued) {
                sendControl(c, c.sndNxt, kFin | kAck);
                c.sndFin = true;
                c.sndNxt++;
                if (!c.timedAt) {
                    c.timed = c.sndNxt;
                    c.timedAt = now_;
                }
                arm(c, 1);
            }
            return;
        }
        uint32_t r = room(c);
        bool idle = c.sndNxt == c.sndUna;
        // A piece smaller than the MSS and the remaining data waits while something is in flight,
        // so a slowly opening window does not cause tiny segments. When idle it goes out, as no
        // ACK would come to restart sending.
        if (r == 0 || (r < std::min<size_t>(c.mss, unsent) && !idle)) {
            arm(c, 1);  // the zero-window probe or the retransmission time-out
            return;
        }
        // With a segmenting device, as many whole segments as fit in one packet.
        uint32_t most = c.mss;
        // The 32 bytes are the TCP header and timestamps. With gsoMax 65535, IPv4 and an MSS of
        // 1448, 45 segments fit, or 65160 bytes.
        if (o_.gsoMax > c.ipSize + 32u + c.mss)
            most = std::max(c.mss, (o_.gsoMax - c.ipSize - 32) / c.mss * c.mss);
        uint32_t n = uint32_t(std::min<size_t>({r, most, unsent}));
        // Cuts to whole segments unless this empties the queue: 5000 bytes at an MSS of 1448
        // become 4344, and the rest can join later data.
        if (n > c.mss && n < unsent) n -= n % c.mss;
        uint8_t flags = n == unsent ? (kPsh | kAck) : kAck;
        if (idle) c.stalled = 0;
        sendData(c, c.sndNxt, n, flags);
        c.sndNxt += n;
        if (!c.timedAt) {
            c.timed = c.sndNxt;
            c.timedAt = now_;
        }
        arm(c, 1);
    }
}

void Core::receive(Tcb& c, uint32_t seq, std::span<const uint8_t> data, bool fin) {
    if (data.empty() && !fin) {
        // An empty segment with an old number is a probe such as tick sends, and it wants an ACK
        // with our current window.
        if (before(seq, c.rcvNxt)) sendAck(c);
        return;
    }
    if (before(seq, c.rcvNxt)) {
        // Drops the part already received: with rcvNxt 1500, 700 bytes at 1000 leave 200. A wholly
        // old segment is acknowledged again, since our ACK may have been lost.
        uint32_t cut = c.rcvNxt - seq;
        if (cut > data.size() || (cut == data.size() && !fin)) {
            sendAck(c);
            return;
        }
        data = data.subspan(cut);
        seq = c.rcvNxt;
    }
    if (c.rcvFin) {
        sendAck(c);
        return;
    }
    if (c.closed) {
        resetConn(c);
        return;
    }
    // Space left in the window from seq onward, after unread bytes and any gap. It is signed
    // because a segment beyond the window makes it negative.
    int64_t free = int64_t(c.window) - c.rcvLen - int64_t(uint32_t(seq - c.rcvNxt));
    if (free < 0) free = 0;
    bool cut = false;
    if (data.size() > size_t(free)) {
        data = data.subspan(0, size_t(free));
        // The FIN lies after the bytes just cut off, so it cannot be taken yet.
        fin = false;
        cut = true;
    }
    if (seq != c.rcvNxt) {
        if (!data.empty()) hold(c, seq, data);
        // A FIN ahead of a gap is only noted by its position and takes effect once rcvNxt gets
        // there.
        if (fin) {
            c.rcvEnd = seq + uint32_t(data.size());
            c.rcvEnds = true;
        }
        sendAck(c);
        return;
    }
    // Offset rcvLen in rcv stands for rcvNxt. hold writes early data at its final place behind it,
    // so closing a gap only moves the counters: if rcvNxt reaches 2000 and 2000 to 3000 is held,
    // it goes on to 3000.
    c.rcv.write(c.rcvLen, data);
    c.rcvLen += uint32_t(data.size());
    c.rcvNxt += uint32_t(data.size());
    bool pulled = false;
    if (!fin) {
        auto& h = c.rcvHeld;
        size_t k = 0;
        while (k < h.size() && !before(c.rcvNxt, h[k].first)) {
            if (before(c.rcvNxt, h[k].second)) {
                c.rcvLen += h[k].second - c.rcvNxt;
                c.rcvNxt = h[k].second;
            }
            k++;
        }
        if (k) {
            h.erase(h.begin(), h.begin() + ptrdiff_t(k));
            pulled = true;
        }
    } else {
        c.rcvHeld.clear();
    }
    bool finTaken = false;
    if (fin || (c.rcvEnds && c.rcvNxt == c.rcvEnd)) {
        c.rcvFin = true;
        c.rcvNxt++;
        finTaken = true;
    }
    events_.tcpReadable(c);
    // A FIN, a closed gap, cut data or enough unacknowledged bytes get an ACK now; otherwise it
    // waits for the next tick or an outgoing segment.
    if (finTaken || pulled || cut || c.rcvNxt - c.rcvAcked >= kAckBytes)
        sendAck(c);
    else
        arm(c, 1);
}

// Merges ranges as mergeSack does, but stores the bytes too. At the limit a separate range is
// dropped, while one that joins a held range is still taken.
void Core::hold(Tcb& c, uint32_t seq, std::span<const uint8_t> data) {
    uint32_t a = seq, b = seq + uint32_t(data.size());
    auto& v = c.rcvHeld;
    auto it = v.begin();
    while (it != v.end() && before(it->second, a)) ++it;
    auto first = it;
    uint32_t na = a, nb = b;
    while (it != v.end() && !before(b, it->first)) {
        na = seqMin(na, it->first);
        nb = seqMax(nb, it->second);
        ++it;
    }
    if (first == it && v.size() >= kMaxHeld) {
        counters_.tcpHeldDropped++;
        return;
    }
    counters_.tcpOutOfOrder++;
    c.rcv.write(c.rcvLen + (a - c.rcvNxt), data);
    if (first == it) {
        v.insert(first, {a, b});
    } else {
        *first = {na, nb};
        v.erase(first + 1, it);
    }
    c.rcvLast = seq;
}

size_t Core::tcpRead(Tcb& c, std::span<uint8_t> out, Time now) {
    now_ = now;
    size_t n = std::min<size_t>(out.size(), c.rcvLen);
    if (n == 0) return 0;
    c.rcv.copy(0, out.subspan(0, n));
    c.rcv.drop(n);
    c.rcvLen -= uint32_t(n);
    // Held bytes lie in the same buffer beyond rcvLen, so it may be cleared only when none are
    // left.
    if (c.rcvLen == 0 && c.rcvHeld.empty()) c.rcv.clear();
    // Besides settling an owed ACK, this tells a peer that last saw less than half the window that
    // there is room again.
    if (!c.dead() && (c.rcvAcked != c.rcvNxt || c.rcvAdvertised < c.window / 2)) sendAck(c);
    return n;
}

size_t Core::tcpRoom(const Tcb& c) const {
    return c.dead() || c.closed || c.finQueued ? 0 : kSendBuffer - c.sndLen;
}

size_t Core::tcpWrite(Tcb& c, std::span<const uint8_t> data, Time now) {
    now_ = now;
    if (c.dead() || c.closed || c.finQueued) return 0;
    size_t n = std::min(data.size(), kSendBuffer - c.sndLen);
    if (n) {
        c.snd.write(c.sndLen, data.subspan(0, n));
        c.sndLen += n;
        output(c);
    }
    // The caller may write the rest after tcpWritable, which wakeWriter raises once enough is
    // acknowledged.
    if (n < data.size()) c.writerWaiting = true;
    return n;
}

void Core::tcpShutdown(Tcb& c, Time now) {
    now_ = now;
    if (c.dead() || c.finQueued) return;
    c.finQueued = true;
    output(c);
    maybeEnd(c);
}

void Core::tcpClose(Tcb& c, bool writerBlocked, Time now) {
    now_ = now;
    if (c.closed) return;
    c.closed = true;
    bool unread = c.rcvLen > 0;
    if (c.rcvLen) {
        c.rcv.drop(c.rcvLen);
        c.rcvLen = 0;
    }
    if (c.dead()) return;
    events_.tcpReadable(c);
    // Unread data or a blocked writer means bytes are lost, so the peer gets a reset instead of an
    // orderly FIN.
    if (unread || writerBlocked) {
        resetConn(c);
        return;
    }
    c.finQueued = true;
    output(c);
    arm(c, 1);
    maybeEnd(c);
}

void Core::tcpReset(Tcb& c, Time now) {
    now_ = now;
    c.closed = true;
    if (!c.dead()) resetConn(c);
}

// The pointer must not be used afterwards. An ended connection is freed right here; a live one
// stays in the table until it ends.
void Core::tcpRelease(Tcb& c) {
    c.appHeld = false;
    c.user = nullptr;
    freeIfDone(c);
    reap();
}

void Core::resetConn(Tcb& c) {
    counters_.tcpResetsSent++;
    sendControl(c, c.sndNxt, kRst | kAck);
    abort(c, kClosedPipe);
}

// Drops unsent and out-of-order data but leaves rcv alone, so bytes already received in order can
// still be read.
void Core::abort(Tcb& c, const base::Error& e) {
    if (c.dead()) return;
    c.err = e;
    disarm(c);
    c.rcvHeld.clear();
    c.snd.clear();
    c.sndLen = 0;
    c.sacked.clear();
    if (c.appHeld) {
        events_.tcpReadable(c);
        events_.tcpWritable(c);
    }
    remove(c);
}

void Core::remove(Tcb& c) {
    // opening_ counts connections that have not finished their handshake, so one that ends before
    // that must be taken off here.
    if (!c.established) opening_--;
    if (c.inTable) {
        auto it = conns_.find(c.flow);
        // A newer connection may have taken over this flow in accept; its entry must stay.
        if (it != conns_.end() && it->second == &c) conns_.erase(it);
        c.inTable = false;
    }
    freeIfDone(c);
}

// Connections end in the middle of processing a segment or a tick, so they
// are freed once the call that ended them returns.
void Core::freeIfDone(Tcb& c) {
    // Freeing needs both the table and the application to have let go. doomed keeps a connection
    // from entering the list twice and being deleted twice.
    if (c.inTable || c.appHeld || c.doomed) return;
    disarm(c);
    c.doomed = true;
    graveyard_.push_back(&c);
}

// Call this only where no caller still uses a connection that may have ended.
void Core::reap() {
    for (Tcb* c : graveyard_) delete c;
    graveyard_.clear();
}

void Core::tick(Tcb& c) {
    if (c.dead()) return;
    if (c.rcvAcked != c.rcvNxt && c.established) sendAck(c);
    uint32_t out = c.sndNxt - c.sndUna;
    if (out > 0) {
        c.stalled++;
        bool timeout = c.stalled >= c.retransmitTicks;
        if (!timeout && c.established && c.retransmits > 0) {
            uint32_t rto = c.rttKnown ? uint32_t((c.srtt + 4 * c.rttvar) / kTick) + 2 : 0;
            // After a first retransmission this caps the back-off at 20 ticks (2 s) or the
            // measured time-out if longer, doubling for every 600 ticks without progress: after
            // 700 it is 40.
            uint64_t limit = std::max<uint32_t>({3, rto, 20});
            limit <<= std::min<uint32_t>(c.lostTicks / 600, 30);
            timeout = c.stalled >= limit;
        }
        if (timeout) {
            counters_.tcpTimeouts++;
            c.retransmits++;
            c.lostTicks = c.retransmits == 1 ? 0 : c.lostTicks + c.stalled;
            // An established connection is given up after more than 2400 ticks, about four
            // minutes, since its first retransmission; a handshake at its sixth time-out.
            if ((c.established && c.lostTicks > 2400) || (!c.established && c.retransmits > 5)) {
                counters_.tcpGaveUp++;
                abort(c, kTimedOut);
                return;
            }
            c.stalled = 0;
            c.retransmitTicks = std::min<uint32_t>(2 * c.retransmitTicks, 600);
            if (c.established) {
                // After a time-out everything outstanding counts as lost. The congestion window is
                // one segment, and the first goes out regardless of it.
                enterRecovery(c, c.sndNxt, true);
                retransmitLost(c);
            } else {
                sendSyn(c);
                c.timedAt.reset();
            }
        }
        arm(c, 1);
        return;
    }
    size_t unsent = c.sndLen - (c.sndNxt - c.sndBase);
    // After our FIN the subtraction above wraps, as the FIN has a number but no byte, so sndFin
    // must be tested as well.
    if (unsent > 0 && !c.sndFin) {
        c.stalled++;
        if (c.stalled % 10 == 0) {
            counters_.tcpZeroWindowProbes++;
            // Once a second, a segment with an already acknowledged number makes the peer answer
            // with its current window.
            sendControl(c, c.sndUna - 1, kAck);
        }
        arm(c, 1);
        return;
    }
    if (c.closed) {
        // After a close with everything acknowledged, the connection gets 300 ticks, or 30
        // seconds, before the next tick resets it.
        if (!c.lingered) {
            c.lingered = true;
            arm(c, 300);
        } else {
            resetConn(c);
        }
    }
}

void Core::shrink(Tcb& c, uint32_t seq, uint32_t mtu) {
    if (c.dead() || !c.established) return;
    // The report must quote a segment still in flight; a late or unrelated one does not lower the
    // MSS.
    if (before(seq, c.sndUna) || !before(seq, c.sndNxt)) return;
    // An MTU of 1400 over IPv4 with timestamps gives 1400 - 20 - 20 - 12 = 1348.
    uint32_t size = mtu > c.ipSize + 20u + (c.stamps ? 12u : 0u)
                        ? mtu - c.ipSize - 20 - (c.stamps ? 12 : 0)
                        : 0;
    size = std::max(size, kMinMss);
    if (size >= c.mss) return;
    c.mss = size;
    uint32_t out = c.sndNxt - c.sndUna;
    // What is in flight was cut for the old size, so all of it is marked lost. The congestion
    // window stays, since this is no sign of congestion. The first segment is resent now and the
    // rest by retransmitLost as ACKs arrive.
    c.recovering = true;
    c.recover = c.lost = c.sndNxt;
    c.timedAt.reset();
    c.resent = c.sndUna + std::min(out, size);
    c.headAt = now_;
    retransmitRange(c, c.sndUna, c.resent);
}

}  // namespace ovrin::stack
