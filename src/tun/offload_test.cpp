/*
 * Checks splitting, joining and checksum completion on packets built by hand. The main test cuts a
 * large packet with TcpSplitter, sends the pieces through findRuns and prepareRun, and compares
 * the joined result with the start. A table then lists where runs must break, and the last test
 * finishes a partial UDP checksum. Checksums are verified by summing over the finished bytes.
 */
#include "tun/offload.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/bytes.hpp"

namespace ovrin::tun {
namespace {

using base::be16;
using base::be32;

// A TCP packet (IPv4 or IPv6) with timestamp options and a payload pattern.
std::vector<uint8_t> tcpPacket(bool v6, size_t payload, uint32_t seq, uint8_t flags,
                               uint16_t sport = 1000) {
    // 32 bytes are the 20 fixed ones and 12 of options. The checksum fields stay zero, since the
    // splitter writes them anew and findRuns does not look at them.
    size_t ip = v6 ? 40 : 20, tcp = 32;
    std::vector<uint8_t> p(ip + tcp + payload);
    if (v6) {
        p[0] = 0x60;
        // The IPv6 length leaves out the 40-byte header, while the IPv4 length below counts the
        // whole packet.
        p[4] = uint8_t((tcp + payload) >> 8);
        p[5] = uint8_t(tcp + payload);
        p[6] = 6;
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = 1;
        p[24] = 0xfd;
        p[39] = 2;
    } else {
        p[0] = 0x45;
        p[2] = uint8_t(p.size() >> 8);
        p[3] = uint8_t(p.size());
        // Makes the id 0x1200, the base from which the split test counts.
        p[4] = 0x12;
        p[6] = 0x40;  // DF
        p[8] = 64;
        p[9] = 6;
        uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
        std::memcpy(&p[12], addrs, 8);
    }
    uint8_t* t = &p[ip];
    t[0] = uint8_t(sport >> 8);
    t[1] = uint8_t(sport);
    t[2] = 0x14;
    t[3] = 0x51;
    for (int i = 0; i < 4; ++i) t[4 + i] = uint8_t(seq >> (24 - 8 * i));
    t[8] = 0xaa;  // ack
    // The header length goes into the upper four bits in 32-bit words: 32 / 4 = 8 gives 0x80.
    t[12] = uint8_t((tcp / 4) << 4);
    t[13] = flags;
    t[14] = 0x01;  // window
    // Two one-byte no-operation options pad the ten-byte timestamp option (kind 8, length 10) to
    // 12 bytes.
    t[20] = 1;
    t[21] = 1;
    t[22] = 8;
    t[23] = 10;
    t[27] = 7;  // TSval
    // The pattern follows the sequence number, so a lost or misplaced piece shows up as wrong
    // bytes after joining.
    for (size_t i = 0; i < payload; ++i) t[tcp + i] = uint8_t(seq + i);
    return p;
}

bool tcpChecksumOk(std::span<const uint8_t> p) {
    bool v6 = (p[0] >> 4) == 6;
    size_t ip = v6 ? 40 : 20;
    uint64_t acc = v6 ? checksumAdd(p.subspan(8, 32)) : checksumAdd(p.subspan(12, 8));
    acc += 6 + (p.size() - ip);
    // With the stored checksum included, a correct packet sums to all ones, so the field need not
    // be cleared and compared.
    return checksumFold(checksumAdd(p.subspan(ip), acc)) == 0xffff;
}

TEST(Offload, SplitGivesValidSegmentsAndCoalescingRestoresThePacket) {
    for (bool v6 : {false, true}) {
        // 5000 bytes at 1400 per segment give three full segments and one of 800.
        auto big = tcpPacket(v6, 5000, 1'000'000, 0x18 /* ACK|PSH */);
        size_t ip = v6 ? 40 : 20;
        VirtioHdr h;
        h.flags = VirtioHdr::kNeedsCsum;
        h.gsoType = v6 ? VirtioHdr::kGsoTcp6 : VirtioHdr::kGsoTcp4;
        h.gsoSize = 1400;
        h.csumStart = uint16_t(ip);
        h.csumOffset = 16;
        TcpSplitter s;
        ASSERT_TRUE(s.start(big, h));
        std::vector<std::vector<uint8_t>> segs;
        while (!s.done()) {
            std::vector<uint8_t> out(2000);
            size_t n = s.next(out.data(), out.size());
            // next() gives 0 without advancing when it cannot write; stopping here keeps the loop
            // from running forever.
            ASSERT_GT(n, 0u);
            out.resize(n);
            segs.push_back(out);
        }
        ASSERT_EQ(segs.size(), 4u);
        for (size_t i = 0; i < segs.size(); ++i) {
            const auto& g = segs[i];
            size_t payload = i < 3 ? 1400 : 800;
            EXPECT_EQ(g.size(), ip + 32 + payload);
            EXPECT_TRUE(tcpChecksumOk(g)) << v6 << i;
            if (!v6) {
                EXPECT_EQ(checksumFold(checksumAdd(std::span(g).subspan(0, 20))), 0xffff);
                EXPECT_EQ(be16(&g[4]), 0x1200 + i);
            }
            EXPECT_EQ(be32(&g[ip + 4]), 1'000'000 + 1400 * i);
            EXPECT_EQ(g[ip + 13], i < 3 ? 0x10 : 0x18);  // push only on the last
        }
        // Back into one packet, as a TUN write would carry it.
        std::vector<std::span<uint8_t>> spans;
        // The spans point into segs, so segs must not grow or shrink while they are in use.
        for (auto& g : segs) spans.emplace_back(g);
        std::vector<TcpRun> runs;
        findRuns(spans, runs);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].count, 4u);
        EXPECT_EQ(runs[0].gsoSize, 1400);
        VirtioHdr w = prepareRun(spans, runs[0]);
        EXPECT_EQ(w.gsoType, h.gsoType);
        EXPECT_EQ(w.hdrLen, ip + 32);
        // Copied after prepareRun, which rewrites the headers of the first segment in place; an
        // earlier copy would hold the old length and flags.
        std::vector<uint8_t> joined(segs[0].begin(), segs[0].end());
        for (size_t i = 1; i < segs.size(); ++i)
            joined.insert(joined.end(), segs[i].begin() + ip + 32, segs[i].end());
        ASSERT_EQ(joined.size(), big.size());
        // Equal but for checksums and the IPv4 id.
        for (size_t off : v6 ? std::vector<size_t>{ip + 16, ip + 17}
                             : std::vector<size_t>{4, 5, 10, 11, ip + 16, ip + 17})
            joined[off] = big[off] = 0;
        // The total length, the sequence number and the PSH flag taken over from the last segment
        // must all be back.
        EXPECT_EQ(joined, big);
    }
}

TEST(Offload, RunsBreakWhereSegmentsCannotJoin) {
    // counts lists the expected run lengths in order, and they add up to the number of packets.
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> pkts;
        std::vector<size_t> counts;
    };
    // After 100 bytes from sequence 0 the next packet must start at 100, so 150 is a gap. Only
    // neighbours join: with a packet from port 2000 between them, the first and third stay apart
    // although their numbers fit.
    const std::vector<Case> cases = {
        {"contiguous",
         {tcpPacket(false, 100, 0, 0x10), tcpPacket(false, 100, 100, 0x10),
          tcpPacket(false, 100, 200, 0x18)},
         {3}},
        {"gap in sequence",
         {tcpPacket(false, 100, 0, 0x10), tcpPacket(false, 100, 150, 0x10)},
         {1, 1}},
        {"other flow between",
         {tcpPacket(false, 100, 0, 0x10), tcpPacket(false, 100, 100, 0x10, 2000),
          tcpPacket(false, 100, 100, 0x10)},
         {1, 1, 1}},
        {"short segment ends",
         {tcpPacket(false, 100, 0, 0x10), tcpPacket(false, 50, 100, 0x10),
          tcpPacket(false, 100, 150, 0x10)},
         {2, 1}},
        {"push ends", {tcpPacket(false, 100, 0, 0x18), tcpPacket(false, 100, 100, 0x10)}, {1, 1}},
        {"syn never joins",
         {tcpPacket(false, 100, 0, 0x10), tcpPacket(false, 100, 100, 0x12)},
         {1, 1}},
        {"pure ack", {tcpPacket(false, 0, 0, 0x10), tcpPacket(false, 0, 0, 0x10)}, {1, 1}},
        {"families differ",
         {tcpPacket(false, 100, 0, 0x10), tcpPacket(true, 100, 100, 0x10)},
         {1, 1}},
    };
    for (const auto& c : cases) {
        // The table is const, while findRuns takes spans of writable bytes; the copy must outlive
        // the spans.
        auto pk = c.pkts;
        std::vector<std::span<uint8_t>> spans;
        for (auto& p : pk) spans.emplace_back(p);
        std::vector<TcpRun> runs;
        findRuns(spans, runs);
        std::vector<size_t> counts;
        for (auto& r : runs) counts.push_back(r.count);
        EXPECT_EQ(counts, c.counts) << c.name;
    }
}

TEST(Offload, CompletesPartialUdpChecksum) {
    // IPv4 UDP packet whose checksum field holds the pseudo-header sum.
    std::vector<uint8_t> p(20 + 8 + 11, 0);
    p[0] = 0x45;
    p[9] = 17;
    uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&p[12], addrs, 8);
    // 8 header bytes and 11 of text.
    p[25] = 19;  // UDP length
    std::memcpy(&p[28], "hello world", 11);
    uint64_t pseudo = checksumAdd(std::span(p).subspan(12, 8)) + 17 + 19;
    // Stored without the final inversion, as completeChecksum expects to find it.
    uint16_t partial = checksumFold(pseudo);
    p[26] = uint8_t(partial >> 8);
    p[27] = uint8_t(partial);
    ASSERT_TRUE(completeChecksum(p, 20, 6));
    // The pseudo-header sum is added again because the field now holds the finished checksum in
    // place of that sum.
    EXPECT_EQ(checksumFold(checksumAdd(std::span(p).subspan(20), pseudo)), 0xffff);
    // The field would end at 40 + 6 + 2 = 48, past the 39 bytes of the packet.
    EXPECT_FALSE(completeChecksum(p, 40, 6));
}

}  // namespace
}  // namespace ovrin::tun
