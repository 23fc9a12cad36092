/*
 * Converts between one large TCP packet and a series of segments, in both directions, and codes
 * the virtio header that describes the large form. For splitting, TcpSplitter::start keeps views
 * into the packet, so its buffer must stay alive and unchanged until done() is true. For joining,
 * findRuns groups neighbouring packets and prepareRun then rewrites the first header of a group;
 * prepareRun does not check again that the packets match, so it depends on runs from findRuns over
 * the same packets.
 */
#include "tun/offload.hpp"

#include <bit>
#include <cstring>

#include "base/bytes.hpp"

namespace ovrin::tun {
namespace {

using base::be16;
using base::be32;
using base::putBe16;
using base::putBe32;

constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// Pseudo-header sum for TCP over IPv4 or IPv6 of the given TCP length.
uint64_t pseudoSum(const uint8_t* ip, bool v6, size_t tcpLen) {
    // The two addresses fill bytes 8 to 39 in IPv6 and 12 to 19 in IPv4. The sum is returned
    // unfolded so that the TCP bytes can be added to it; 6 is the TCP protocol number.
    uint64_t acc = v6 ? checksumAdd({ip + 8, 32}) : checksumAdd({ip + 12, 8});
    return acc + 6 + tcpLen;
}

void ipv4Checksum(uint8_t* ip) {
    size_t ihl = size_t(ip[0] & 15) * 4;
    // The sum covers the checksum field itself, so the field must be zero first.
    ip[10] = ip[11] = 0;
    putBe16(ip + 10, uint16_t(~checksumFold(checksumAdd({ip, ihl}))));
}

// The lengths are meaningful only when ok is true. tcpLen is the TCP header with its options,
// without the payload.
struct Tcp {
    bool ok = false;
    bool v6 = false;
    size_t ipLen = 0, tcpLen = 0, payload = 0;
};

// Accepts a whole, unfragmented TCP packet whose IP length equals the span, so no trailing bytes
// can be mistaken for payload. IPv4 options and IPv6 extension headers are turned down, which lets
// callers use fixed offsets.
Tcp parseTcp(std::span<const uint8_t> p) {
    Tcp t;
    if (p.size() < 20) return t;
    int version = p[0] >> 4;
    if (version == 4) {
        size_t ihl = size_t(p[0] & 15) * 4;
        if (ihl != 20 || p[9] != 6 || be16(&p[2]) != p.size()) return t;
        // The mask covers the more-fragments bit and the fragment offset but not the
        // don't-fragment bit 0x4000, so ordinary packets with that bit pass.
        if (be16(&p[6]) & 0x3fff) return t;  // fragments
        t.ipLen = 20;
    } else if (version == 6) {
        if (p.size() < 40 || p[6] != 6 || size_t(be16(&p[4])) + 40 != p.size()) return t;
        t.ipLen = 40;
        t.v6 = true;
    } else {
        return t;
    }
    if (p.size() < t.ipLen + 20) return t;
    // The data offset counts 32-bit words: a value of 8 means a 32-byte header.
    size_t doff = size_t(p[t.ipLen + 12] >> 4) * 4;
    if (doff < 20 || p.size() < t.ipLen + doff) return t;
    t.tcpLen = doff;
    t.payload = p.size() - t.ipLen - doff;
    t.ok = true;
    return t;
}

}  // namespace

VirtioHdr VirtioHdr::decode(const uint8_t* p) {
    VirtioHdr h;
    h.flags = p[0];
    h.gsoType = p[1];
    // Copied bytewise because p need not be aligned; the fields are in host order, so nothing is
    // swapped.
    std::memcpy(&h.hdrLen, p + 2, 2);
    std::memcpy(&h.gsoSize, p + 4, 2);
    std::memcpy(&h.csumStart, p + 6, 2);
    std::memcpy(&h.csumOffset, p + 8, 2);
    return h;
}

void VirtioHdr::encode(uint8_t* p) const {
    p[0] = flags;
    p[1] = gsoType;
    std::memcpy(p + 2, &hdrLen, 2);
    std::memcpy(p + 4, &gsoSize, 2);
    std::memcpy(p + 6, &csumStart, 2);
    std::memcpy(p + 8, &csumOffset, 2);
}

// The field must already hold the pseudo-header sum. It is summed along with the data, so the
// result covers both without the addresses being read here. False means the field lies outside the
// packet, which is then unchanged.
bool completeChecksum(std::span<uint8_t> pkt, size_t start, size_t offset) {
    if (start + offset + 2 > pkt.size()) return false;
    uint16_t sum = uint16_t(~checksumFold(checksumAdd(pkt.subspan(start))));
    // Offset 6 is the UDP checksum field, where zero would mean that no checksum was sent; TCP
    // uses offset 16 and is not affected.
    if (sum == 0 && offset == 6) sum = 0xffff;  // UDP sends zero as all ones
    putBe16(&pkt[start + offset], sum);
    return true;
}

bool TcpSplitter::start(std::span<const uint8_t> pkt, const VirtioHdr& h) {
    // Cleared before the checks, so that after an early failure done() is true and next() gives
    // nothing.
    off_ = 0;
    index_ = 0;
    payload_ = {};
    if (pkt.size() < 40) return false;
    v6_ = (pkt[0] >> 4) == 6;
    ipLen_ = v6_ ? 40 : size_t(pkt[0] & 15) * 4;
    if (h.csumStart != ipLen_ || pkt.size() < ipLen_ + 20) return false;
    if ((v6_ ? pkt[6] : pkt[9]) != 6) return false;
    tcpLen_ = size_t(pkt[ipLen_ + 12] >> 4) * 4;
    // A segment size of zero would make next() produce empty segments without ever advancing.
    if (tcpLen_ < 20 || pkt.size() < ipLen_ + tcpLen_ || h.gsoSize == 0) return false;
    mss_ = h.gsoSize;
    hdr_ = pkt.subspan(0, ipLen_ + tcpLen_);
    payload_ = pkt.subspan(ipLen_ + tcpLen_);
    return !payload_.empty();
}

size_t TcpSplitter::next(uint8_t* out, size_t cap) {
    if (done()) return 0;
    size_t chunk = std::min(mss_, payload_.size() - off_);
    size_t total = hdr_.size() + chunk;
    // Nothing is consumed when the segment does not fit: done() stays false, so a caller must not
    // loop on a result of 0 with the same room.
    if (total > cap) return 0;
    std::memcpy(out, hdr_.data(), hdr_.size());
    std::memcpy(out + hdr_.size(), payload_.data() + off_, chunk);
    bool first = index_ == 0, last = off_ + chunk == payload_.size();
    uint8_t* tcp = out + ipLen_;
    if (v6_) {
        putBe16(out + 4, uint16_t(tcpLen_ + chunk));
    } else {
        putBe16(out + 2, uint16_t(total));
        // Each segment needs its own IPv4 id: from 0x1200 the fourth one gets 0x1203. It must be
        // set before the header checksum is computed.
        putBe16(out + 4, uint16_t(be16(out + 4) + index_));
        ipv4Checksum(out);
    }
    // The header was copied afresh from the large packet, so the full offset is added each time:
    // 2800 for the third segment at 1400 bytes each. The addition wraps as sequence numbers do.
    putBe32(tcp + 4, be32(tcp + 4) + uint32_t(off_));
    // FIN and PSH refer to the end of the data, so only the last segment keeps them.
    if (!last) tcp[13] &= uint8_t(~(kFin | kPsh));
    if (!first) tcp[13] &= uint8_t(~kCwr);
    tcp[16] = tcp[17] = 0;
    uint64_t acc = pseudoSum(out, v6_, tcpLen_ + chunk);
    putBe16(tcp + 16, uint16_t(~checksumFold(checksumAdd({tcp, tcpLen_ + chunk}, acc))));
    off_ += chunk;
    ++index_;
    return total;
}

size_t tcpPayloadOffset(std::span<const uint8_t> pkt) {
    Tcp t = parseTcp(pkt);
    return t.ipLen + t.tcpLen;
}

void findRuns(std::span<const std::span<uint8_t>> pkts, std::vector<TcpRun>& runs) {
    runs.clear();
    size_t i = 0;
    while (i < pkts.size()) {
        TcpRun run{i, 1, 0};
        Tcp a = parseTcp(pkts[i]);
        const uint8_t* p = pkts[i].data();
        uint8_t flagsA = a.ok ? p[a.ipLen + 13] : 0;
        // Only a plain ACK with data can open a run. A pushed packet would end its run at once, so
        // it stands alone.
        if (!a.ok || a.payload == 0 || (flagsA != kAck && flagsA != (kAck | kPsh)) ||
            flagsA & kPsh) {
            runs.push_back(run);
            ++i;
            continue;
        }
        run.gsoSize = uint16_t(a.payload);
        size_t total = pkts[i].size();
        uint32_t nextSeq = be32(p + a.ipLen + 4) + uint32_t(a.payload);
        size_t j = i + 1;
        // The limit of 64 also bounds the iovec array that writeRuns fills from a run.
        for (; j < pkts.size() && run.count < 64; ++j) {
            const auto& q = pkts[j];
            Tcp b = parseTcp(q);
            if (!b.ok || b.v6 != a.v6 || b.tcpLen != a.tcpLen || b.payload == 0 ||
                b.payload > run.gsoSize)
                break;
            // The joined length must still fit the 16-bit IP length field.
            if (total + b.payload > 65535) break;
            const uint8_t* qp = q.data();
            uint8_t flagsB = qp[b.ipLen + 13];
            if (flagsB != kAck && flagsB != (kAck | kPsh)) break;
            if (a.v6) {
                // Same traffic class and flow label, hop limit and addresses.
                if (std::memcmp(p, qp, 4) || p[7] != qp[7] || std::memcmp(p + 8, qp + 8, 32)) break;
            } else {
                if (p[1] != qp[1] || p[8] != qp[8] || (p[6] & 0x40) != (qp[6] & 0x40) ||
                    std::memcmp(p + 12, qp + 12, 8))
                    break;
            }
            const uint8_t* ta = p + a.ipLen;
            const uint8_t* tb = qp + b.ipLen;
            // Ports, ack, data offset and window equal; options equal.
            if (std::memcmp(ta, tb, 4) || std::memcmp(ta + 8, tb + 8, 5) ||
                std::memcmp(ta + 14, tb + 14, 2) || std::memcmp(ta + 20, tb + 20, a.tcpLen - 20))
                break;
            if (be32(tb + 4) != nextSeq) break;
            nextSeq += uint32_t(b.payload);
            total += b.payload;
            ++run.count;
            // The joined payload is cut again at multiples of gsoSize, so only the last segment
            // may be shorter: payloads of 100, 50 and 100 give runs of two and one.
            if (b.payload < run.gsoSize || (flagsB & kPsh)) {
                ++j;
                break;  // a short or pushed segment ends a run
            }
        }
        runs.push_back(run);
        i = run.first + run.count;
    }
}

VirtioHdr prepareRun(std::span<const std::span<uint8_t>> pkts, const TcpRun& run) {
    VirtioHdr h;
    // A lone packet gets an all-zero header and keeps its bytes, so its checksums must already be
    // complete.
    if (run.count == 1) return h;
    uint8_t* p = pkts[run.first].data();
    Tcp a = parseTcp(pkts[run.first]);
    size_t total = pkts[run.first].size();
    // Later packets add only their payload: 1452, 1452, 1452 and 852 bytes with 52 header bytes
    // each make 5052.
    for (size_t k = 1; k < run.count; ++k) total += pkts[run.first + k].size() - a.ipLen - a.tcpLen;
    const auto& last = pkts[run.first + run.count - 1];
    uint8_t* tcp = p + a.ipLen;
    // Only the last segment of a run can carry PSH, and its header is not sent, so the flag moves
    // to the first.
    tcp[13] |= last[a.ipLen + 13] & kPsh;
    if (a.v6) {
        putBe16(p + 4, uint16_t(total - 40));
    } else {
        putBe16(p + 2, uint16_t(total));
        ipv4Checksum(p);
    }
    // The partial checksum over the pseudo header, as for a device that
    // finishes it.
    putBe16(tcp + 16, checksumFold(pseudoSum(p, a.v6, total - a.ipLen)));
    h.flags = VirtioHdr::kNeedsCsum;
    h.gsoType = a.v6 ? VirtioHdr::kGsoTcp6 : VirtioHdr::kGsoTcp4;
    h.hdrLen = uint16_t(a.ipLen + a.tcpLen);
    h.gsoSize = run.gsoSize;
    h.csumStart = uint16_t(a.ipLen);
    h.csumOffset = 16;
    return h;
}

}  // namespace ovrin::tun
