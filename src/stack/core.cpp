/*
 * Turns received IP packets into ICMP replies, UDP deliveries and calls into the TCP code, and
 * builds outgoing UDP and ICMP packets. Input is validated and reassembled first, then dispatched
 * by protocol; output leaves through emit, either directly or by way of write, which fragments
 * what exceeds the MTU. UDP goes to per-source flows when a handler is set and otherwise to client
 * sockets. Connection timers hang in a wheel that advance turns. Packet input, timer runs and
 * closing call reap once their work is done, so a connection doomed midway stays valid until then.
 */
#include "stack/core.hpp"

#include <algorithm>
#include <random>
#include <string>

#include "stack/errors.hpp"

namespace ovrin::stack {

namespace {

// The part of payload at [off, off + len).
Payload slice(const Payload& p, size_t off, size_t len) {
    Payload out;
    for (uint8_t i = 0; i < p.n && len > 0; i++) {
        auto part = p.part[i];
        // Parts wholly before off are skipped and shorten it; once the first overlapping part is
        // cut, later parts are taken from their start.
        if (off >= part.size()) {
            off -= part.size();
            continue;
        }
        size_t n = std::min(len, part.size() - off);
        out.add(part.subspan(off, n));
        off = 0;
        len -= n;
    }
    return out;
}

}  // namespace

Core::Core(const Options& o, Sink& sink, Events& events, Time start)
    : o_(o), sink_(sink), events_(events), start_(start), now_(start), wheel_(kSlots, nullptr) {
    if (!o_.random) {
        // std::function needs a copyable callable and std::random_device cannot be copied, so the
        // lambda shares ownership of one.
        auto dev = std::make_shared<std::random_device>();
        o_.random = [dev] { return uint32_t((*dev)()); };
    }
    stamps_ = o_.verify;
    for (auto& id : ids_) id = o_.random();
}

Core::~Core() {
    reap();
    for (auto& [_, c] : conns_) {
        c->inTable = false;
        if (!c->appHeld) delete c;
    }
    for (auto& [_, f] : flows_) {
        f->inTable = false;
        if (!f->appHeld) delete f;
    }
}

const IP* Core::localFor(const IP& remote) const {
    for (const IP& a : o_.addresses)
        if (a.v6 == remote.v6) return &a;
    return nullptr;
}

bool Core::ours(const IP& a) const {
    return std::find(o_.addresses.begin(), o_.addresses.end(), a) != o_.addresses.end();
}

std::string Core::addressList() const {
    std::string s = "[";
    for (size_t i = 0; i < o_.addresses.size(); i++)
        s += (i ? " " : "") + o_.addresses[i].addr().toString();
    return s + "]";
}

// Rounds down to whole ticks: 250 ms after the start is tick 2. Times before the start count as
// tick 0, which keeps the unsigned result from wrapping.
uint64_t Core::tickOf(Time t) const {
    if (t <= start_) return 0;
    return uint64_t((t - start_) / kTick);
}

void Core::input(std::span<const uint8_t> bytes, Time now) {
    now_ = now;
    counters_.packetsIn++;
    counters_.bytesIn += bytes.size();
    auto parsed = parse(bytes);
    if (!parsed) {
        counters_.malformed++;
        return;
    }
    Packet& p = *parsed;
    if (p.src.mapped() || p.dst.mapped() || p.src.loopback() || p.dst.loopback() ||
        p.dst.unspecified() || p.src.multicast()) {
        counters_.martian++;
        return;
    }
    if (o_.verify && !p.src.v6 && !ip4HeaderValid(p.header)) {
        counters_.badChecksum++;
        return;
    }
    bool whole = false;
    if (p.fragment) {
        counters_.fragments++;
        auto r = fragments_.add(p, now);
        if (r.evicted) counters_.fragmentEvicted++;
        if (r.expired) counters_.fragmentExpired++;
        if (r.outcome == Reassembly::Outcome::Dropped) counters_.fragmentDropped++;
        if (r.outcome != Reassembly::Outcome::Complete) return;
        counters_.reassembled++;
        whole = true;
    }
    // A reassembled packet has its transport checksum verified even when verify is off, since only
    // the complete message can show that its pieces belong together.
    if ((o_.verify || whole) && !transportChecksumValid(p)) {
        counters_.badChecksum++;
        return;
    }
    ip(p);
    reap();
}

void Core::ip(const Packet& p) {
    switch (p.proto) {
        case kIcmp4:
        case kIcmp6:
            icmp(p);
            return;
        case kTcp:
            tcpInput(p);
            return;
        case kUdp:
            udp(p);
            return;
        default:
            counters_.unsupported++;
    }
}

// Picks one of 64 randomly seeded counters from the last two address bytes, so destinations that
// share a slot share a sequence. An address ending in 1.5 uses slot (1 * 8) ^ 5 = 13.
uint32_t Core::nextId(const IP& dst) {
    size_t n = dst.size();
    size_t idx = ((size_t(dst.b[n - 2]) * 8) ^ dst.b[n - 1]) % 64;
    return ++ids_[idx];
}

void Core::emit(std::span<const uint8_t> head, const Payload& payload, uint16_t gsoSize) {
    counters_.packetsOut++;
    counters_.bytesOut += head.size() + payload.size;
    sink_.send(head, payload, gsoSize);
}

// head must hold the IP header in its first ipLen bytes and the transport header in the rest. The
// transport checksum must already be filled in, as nothing here computes it.
base::Status Core::write(std::span<uint8_t> head, size_t ipLen, const Payload& payload) {
    uint8_t* ip = head.data();
    bool v6 = (ip[0] >> 4) == 6;
    IP dst = v6 ? IP::from6(ip + 24) : IP::from4(ip + 16);
    uint32_t id = nextId(dst);
    if (!v6) putBe16(ip + 4, uint16_t(id));
    size_t total = head.size() + payload.size;
    if (total <= o_.mtu) {
        setIPLength(ip, total);
        emit(head, payload);
        return {};
    }
    // Fragments: the IP header (plus IPv6's fragment header), then pieces of
    // the transport message.
    uint8_t frag[56];
    size_t fragHead = v6 ? kIp6Header + 8 : kIp4Header;
    size_t transportHead = head.size() - ipLen;
    // After the 48 bytes of IPv6 and fragment headers, 8 bytes of the buffer remain for the
    // transport header, enough for UDP or ICMP. IPv4 leaves 36.
    if (fragHead + transportHead > sizeof(frag))
        return base::fail("no room for a header of " + std::to_string(transportHead) +
                          " bytes in a fragment");
    if (o_.mtu <= fragHead || (o_.mtu - fragHead) / 8 * 8 == 0)
        return base::fail("no room for a fragment in an MTU of " + std::to_string(o_.mtu));
    // Fragment offsets count units of 8 bytes, so every piece but the last must be a multiple of
    // 8. An MTU of 1500 gives 1480 for IPv4 and 1448 for IPv6.
    size_t piece = (o_.mtu - fragHead) / 8 * 8;
    std::memcpy(frag, ip, ipLen);
    uint8_t next = v6 ? ip[6] : 0;
    if (v6) {
        // 44 announces a fragment header; the protocol it displaces moves into that header's own
        // next-header field. Every piece carries the same id, by which the receiver groups them.
        frag[6] = 44;
        frag[kIp6Header] = next;
        frag[kIp6Header + 1] = 0;
        putBe32(frag + kIp6Header + 4, id);
    }
    size_t message = transportHead + payload.size;
    // off counts from the start of the transport header, not of the payload. Over IPv4 with an MTU
    // of 1500, an 8-byte header and 3000 bytes of payload make pieces of 1480, 1480 and 48; the
    // second starts at payload byte 1472.
    for (size_t off = 0; off < message; off += piece) {
        size_t len = std::min(piece, message - off);
        bool more = off + len < message;
        size_t hlen = fragHead;
        Payload part;
        if (off == 0) {
            // The first piece carries the transport header, copied in after the IP header.
            std::memcpy(frag + fragHead, ip + ipLen, transportHead);
            hlen += transportHead;
            part = slice(payload, 0, len - transportHead);
        } else {
            part = slice(payload, off - transportHead, len);
        }
        if (v6) {
            // IPv6 keeps the offset in the upper 13 bits, so a byte offset that is a multiple of 8
            // fits unshifted, with the more flag in bit 0. IPv4 stores the offset divided by 8:
            // 1480 with more to follow becomes 0x20b9.
            putBe16(frag + kIp6Header + 2, uint16_t(off | (more ? 1 : 0)));
        } else {
            putBe16(frag + 6, uint16_t((off / 8) | (more ? 0x2000 : 0)));
        }
        setIPLength(frag, fragHead + len);
        counters_.fragmentsSent++;
        emit({frag, hlen}, part);
    }
    return {};
}

void Core::icmp(const Packet& p) {
    auto m = p.payload;
    if (m.size() < 8) {
        counters_.malformed++;
        return;
    }
    uint8_t type = m[0], code = m[1];
    bool v4 = p.proto == kIcmp4;
    if (v4 && type == 3) {
        std::optional<uint32_t> mtu;
        // Only code 4, fragmentation needed, carries an MTU. The floor of 576 keeps a zero or tiny
        // value from shrinking segments to almost nothing; IPv6 below uses 1280, its minimum link
        // MTU.
        if (code == 4) mtu = std::max<uint32_t>(be16(&m[6]), 576);
        icmpToTcp(m.subspan(8), mtu);
        return;
    }
    if (!v4 && type == 2) {
        icmpToTcp(m.subspan(8), std::max<uint32_t>(be32(&m[4]), 1280));
        return;
    }
    if (!v4 && type == 1) {
        icmpToTcp(m.subspan(8), std::nullopt);
        return;
    }
    bool echo = (v4 && type == 8 && code == 0) || (!v4 && type == 128 && code == 0);
    // With a handler, echo requests to any destination are answered in that destination's name;
    // without one, only those to the stack's own addresses.
    if (!echo || (!o_.handler && !ours(p.dst))) return;
    if (!v4 && o_.refuseIPv6) return;
    uint8_t head[kIp6Header + 8];
    size_t n = putIP(head, p.dst, p.src, p.proto);
    // Copying the request's first 8 bytes returns its identifier and sequence number unchanged.
    // Type and checksum are then replaced, and the checksum field must be zero while the sum is
    // taken.
    std::memcpy(head + n, m.data(), 8);
    head[n] = v4 ? 0 : 129;
    putBe16(head + n + 2, 0);
    auto rest = m.subspan(8);
    base::Checksum sum(v4 ? 0 : pseudoSum(p.dst, p.src, kIcmp6, m.size()));
    sum.add({head + n, 8});
    sum.add(rest);
    putBe16(head + n + 2, sum.complement());
    counters_.echoReplies++;
    (void)write({head, n + 8}, n, Payload(rest));
}

void Core::icmpToTcp(std::span<const uint8_t> inner, std::optional<uint32_t> mtu) {
    if (inner.empty()) return;
    Endpoint from, to;
    const uint8_t* t;
    if ((inner[0] >> 4) == 4) {
        if (inner.size() < kIp4Header) return;
        size_t hl = size_t(inner[0] & 15) * 4;
        // ICMP errors may quote only 8 bytes beyond the IP header, which is just enough for the
        // ports and the sequence number read below.
        if (hl < kIp4Header || inner.size() < hl + 8 || inner[9] != kTcp) return;
        from.ip = IP::from4(&inner[12]);
        to.ip = IP::from4(&inner[16]);
        t = inner.data() + hl;
    } else if ((inner[0] >> 4) == 6) {
        if (inner.size() < kIp6Header + 8 || inner[6] != kTcp) return;
        from.ip = IP::from6(&inner[8]);
        to.ip = IP::from6(&inner[24]);
        t = inner.data() + kIp6Header;
    } else {
        return;
    }
    from.port = be16(t);
    to.port = be16(t + 2);
    // The embedded packet is one the stack sent: its destination is the
    // connection's device-side endpoint.
    auto it = conns_.find(Flow{to, from});
    if (it == conns_.end()) return;
    counters_.icmpReports++;
    uint32_t seq = be32(t + 4);
    Tcb& c = *it->second;
    if (mtu) {
        shrink(c, seq, *mtu);
    } else if (!c.dead() && c.dialing && c.sndUna == seq) {
        abort(c, kUnreachable);
    }
}

void Core::udp(const Packet& p) {
    auto m = p.payload;
    if (m.size() < 8) {
        counters_.malformed++;
        return;
    }
    size_t len = be16(&m[4]);
    // The UDP length may be smaller than the IP payload, and the excess is ignored; a length
    // beyond the payload is malformed.
    if (len < 8 || len > m.size()) {
        counters_.malformed++;
        return;
    }
    if (o_.refuseIPv6 && p.dst.v6) {
        portUnreachable(p);
        return;
    }
    if (closed_) return;
    counters_.udpIn++;
    Endpoint src{p.src, be16(&m[0])}, dst{p.dst, be16(&m[2])};
    auto body = m.subspan(8, len - 8);
    if (!o_.handler) {
        auto sit = sockets_.find(dst);
        if (sit == sockets_.end()) return;
        Socket& sock = *sit->second;
        if (sock.queue.size() >= kFlowQueue) {
            counters_.udpQueueFull++;
            return;
        }
        sock.queue.push_back({src, {body.begin(), body.end()}});
        events_.socketReadable(sock);
        return;
    }
    UdpFlow* f;
    // Flows are keyed by source alone, so one application socket talking to several destinations
    // shares one flow. Each queued item therefore keeps its own destination, while f->dst stays
    // that of the first datagram.
    auto it = flows_.find(src);
    bool fresh = it == flows_.end();
    if (fresh) {
        f = new UdpFlow;
        f->src = src;
        f->dst = dst;
        flows_.emplace(src, f);
        counters_.udpFlows++;
    } else {
        f = it->second;
    }
    if (f->queue.size() >= kFlowQueue) {
        counters_.udpQueueFull++;
        if (o_.debug)
            o_.debug("drop udp with size " + std::to_string(body.size()) + " to " +
                     dst.addrPort().toString() + " original " + f->dst.addrPort().toString() +
                     " > queue full");
        return;
    }
    std::vector<uint8_t> buf;
    if (!spare_.empty()) {
        buf = std::move(spare_.back());
        spare_.pop_back();
    }
    // assign reuses the capacity of a recycled buffer, so a steady stream of datagrams needs few
    // allocations.
    buf.assign(body.begin(), body.end());
    f->queue.push_back({dst, std::move(buf)});
    // The datagram is queued before either event is raised, so a new flow already has something to
    // pop. A new flow gets udpFlow alone, without a udpReadable.
    if (fresh)
        events_.udpFlow(*f);
    else
        events_.udpReadable(*f);
}

// Expects a datagram whose UDP length udp has already checked. Multicast destinations and
// unspecified sources get no answer, as ICMPv6 forbids errors for them.
void Core::portUnreachable(const Packet& p) {
    if (p.dst.multicast() || p.src.unspecified()) return;
    // 40 bytes of IPv6 header, 8 of ICMPv6 and 40 of the quoted IPv6 header. With at most 1192
    // bytes of the datagram, the error stays within 1280 bytes.
    uint8_t head[88];
    size_t n = putIP(head, p.dst, p.src, kIcmp6);
    uint8_t* icmp = head + n;
    icmp[0] = 1;
    icmp[1] = 4;
    putBe16(icmp + 2, 0);
    putBe32(icmp + 4, 0);
    // The refused datagram's IPv6 header, rebuilt without extension headers.
    uint8_t* inner = icmp + 8;
    putIP(inner, p.src, p.dst, kUdp);
    size_t udpLen = be16(&p.payload[4]);
    putBe16(inner + 4, uint16_t(udpLen));
    auto part = p.payload.subspan(0, std::min<size_t>(udpLen, 1192));
    base::Checksum sum(pseudoSum(p.dst, p.src, kIcmp6, 8 + kIp6Header + part.size()));
    sum.add({icmp, 8 + kIp6Header});
    sum.add(part);
    putBe16(icmp + 2, sum.complement());
    setIPLength(head, sizeof(head) + part.size());
    counters_.udpRefused++;
    emit({head, sizeof(head)}, Payload(part));
}

base::Status Core::sendUdp(const Endpoint& from, const Endpoint& to,
                           std::span<const uint8_t> payload) {
    // 65527 plus the 8-byte UDP header is 65535, the most the 16-bit length field can hold.
    if (from.ip.v6 != to.ip.v6 || payload.size() > 65527)
        return base::fail("failed to write udp packet of " + std::to_string(payload.size()) +
                          " bytes from " + from.addrPort().toString() + " to " +
                          to.addrPort().toString());
    uint8_t head[48];
    size_t n = putIP(head, from.ip, to.ip, kUdp);
    uint8_t* u = head + n;
    putBe16(u, from.port);
    putBe16(u + 2, to.port);
    putBe16(u + 4, uint16_t(payload.size() + 8));
    putBe16(u + 6, 0);
    base::Checksum sum(pseudoSum(from.ip, to.ip, kUdp, payload.size() + 8));
    sum.add({u, 8});
    sum.add(payload);
    uint16_t c = sum.complement();
    // A zero checksum field means that none was computed, so a sum of zero is sent as 0xffff, its
    // equal in ones' complement.
    putBe16(u + 6, c == 0 ? 0xffff : c);
    counters_.udpOut++;
    return write({head, n + 8}, n, Payload(payload));
}

bool Core::udpPop(UdpFlow& f, UdpFlow::Item& out) {
    if (f.queue.empty()) return false;
    out = std::move(f.queue.front());
    f.queue.pop_front();
    return true;
}

void Core::udpRecycle(std::vector<uint8_t>&& buf) {
    // Both limits bound the memory kept idle: at most 256 buffers of up to 64 KiB, or 16 MiB.
    // Other buffers are simply freed by their owner.
    if (spare_.size() < 256 && buf.capacity() <= 65536) spare_.push_back(std::move(buf));
}

base::Status Core::udpSend(UdpFlow& f, std::span<const uint8_t> payload,
                           const std::optional<Endpoint>& from) {
    if (closed_ || f.closed) return base::fail(kClosedPipe);
    Endpoint src = from ? *from : f.dst;
    return sendUdp(src, f.src, payload);
}

// Ends the flow without freeing it: the application still holds it until udpRelease. Repeated
// calls do nothing, and the last event wakes a reader so that it can notice the end.
void Core::udpClose(UdpFlow& f) {
    if (f.closed) return;
    f.closed = true;
    for (auto& item : f.queue) udpRecycle(std::move(item.data));
    f.queue.clear();
    if (f.inTable) {
        auto it = flows_.find(f.src);
        if (it != flows_.end() && it->second == &f) flows_.erase(it);
        f.inTable = false;
    }
    events_.udpReadable(f);
}

void Core::udpRelease(UdpFlow& f) {
    udpClose(f);
    f.appHeld = false;
    delete &f;
}

base::Result<Socket*> Core::udpOpen() {
    if (closed_) return base::fail(kClosedPipe);
    uint32_t r = o_.random();
    for (uint32_t i = 0; i < 32768 && !o_.addresses.empty(); i++) {
        // Starts at a random port and tries each of 32768 to 65535 once, wrapping at the top: if r
        // is 32767, the first try is 65535 and the second 32768. The port must be free on every
        // address, because the same Socket is registered under all of them.
        uint16_t port = uint16_t((r + i) % 32768 + 32768);
        bool used = false;
        for (const IP& a : o_.addresses) used = used || sockets_.count(Endpoint{a, port});
        if (used) continue;
        auto* s = new Socket;
        s->port = port;
        for (const IP& a : o_.addresses) sockets_[Endpoint{a, port}] = s;
        return s;
    }
    return base::fail("no port left on " + addressList());
}

base::Status Core::socketSend(Socket& s, std::span<const uint8_t> payload, const Endpoint& to) {
    if (s.closed || closed_) return base::fail(kClosedPipe);
    const IP* from = localFor(to.ip);
    if (!from) return base::fail("no address to reach " + to.addrPort().toString() + " from");
    return sendUdp(Endpoint{*from, s.port}, to, payload);
}

bool Core::socketPop(Socket& s, Socket::Item& out) {
    if (s.queue.empty()) return false;
    out = std::move(s.queue.front());
    s.queue.pop_front();
    return true;
}

// After close the table is already empty, so the loop finds nothing and only the delete remains.
// The caller must not use s afterwards.
void Core::socketClose(Socket& s) {
    for (const IP& a : o_.addresses) {
        auto it = sockets_.find(Endpoint{a, s.port});
        if (it != sockets_.end() && it->second == &s) sockets_.erase(it);
    }
    delete &s;
}

void Core::close(Time now) {
    now_ = now;
    if (closed_) return;
    closed_ = true;
    // Works on copies of the tables, because ending a flow or connection can erase its entry and
    // invalidate the iterator.
    std::vector<Tcb*> all;
    for (auto& [_, c] : conns_) all.push_back(c);
    for (Tcb* c : all)
        if (!c->dead()) resetConn(*c);
    std::vector<UdpFlow*> flows;
    for (auto& [_, f] : flows_) flows.push_back(f);
    for (UdpFlow* f : flows) udpClose(*f);
    std::vector<Socket*> socks;
    for (auto& [_, k] : sockets_)
        if (std::find(socks.begin(), socks.end(), k) == socks.end()) socks.push_back(k);
    sockets_.clear();
    for (Socket* k : socks) {
        k->closed = true;
        events_.socketReadable(*k);
    }
    reap();
}

// Timers: a wheel of 100 ms slots; arming and firing touch only the
// connections concerned.

void Core::arm(Tcb& c, uint32_t ticks) {
    // A timer already running keeps its deadline; to change it, disarm first.
    if (c.armed) return;
    c.armed = true;
    // The slot of the current tick has already been visited, so the earliest possible deadline is
    // the next one. With tick_ at 1020, 10 ticks give due 1030, which hangs in slot 1030 % 1024 =
    // 6.
    c.due = tick_ + std::max<uint32_t>(ticks, 1);
    Tcb*& head = wheel_[c.due % kSlots];
    c.prev = nullptr;
    c.next = head;
    if (head) head->prev = &c;
    head = &c;
    armedCount_++;
}

void Core::disarm(Tcb& c) {
    if (!c.armed) return;
    c.armed = false;
    if (c.prev)
        c.prev->next = c.next;
    else
        wheel_[c.due % kSlots] = c.next;
    if (c.next) c.next->prev = c.prev;
    c.prev = c.next = nullptr;
    armedCount_--;
}

std::optional<Time> Core::nextDeadline() const {
    if (armedCount_ == 0) return std::nullopt;
    // Asks for the very next tick while anything is armed, however far off the earliest timer is.
    // With tick_ at 41 that is 4.2 s after the start.
    return start_ + kTick * (tick_ + 1);
}

void Core::advance(Time now) {
    now_ = now;
    uint64_t target = tickOf(now);
    if (target <= tick_) return;
    // After a long stall every slot is visited once.
    uint64_t from = target - tick_ > kSlots ? target - kSlots : tick_;
    for (uint64_t t = from + 1; t <= target; t++) {
        tick_ = t;
        dueList_.clear();
        // Comparing with target rather than t also catches timers whose own tick was skipped by a
        // stall; those due on a later lap of the wheel stay. They are collected first because
        // disarm clears the links this loop follows.
        for (Tcb* c = wheel_[t % kSlots]; c; c = c->next)
            if (c->due <= target) dueList_.push_back(c);
        for (Tcb* c : dueList_) disarm(*c);
        // tick runs with its timer already disarmed, so it can arm the connection again. A new
        // deadline counts from t and, if it is not past target, still fires within this call.
        for (Tcb* c : dueList_) tick(*c);
    }
    tick_ = target;
    reap();
}

}  // namespace ovrin::stack
