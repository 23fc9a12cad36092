// TCP segmentation offload helpers for a packet device that hands over and
// takes large TCP packets (the virtio-net header convention of TUN devices):
// splitting a large TCP packet into MSS-sized segments with complete
// checksums, completing a partial checksum, and coalescing consecutive
// segments of one flow back into one large packet.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/checksum.hpp"

namespace ovrin::tun {

// The virtio-net header, in host byte order.
struct VirtioHdr {
    static constexpr uint8_t kNeedsCsum = 1;
    static constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoEcn = 0x80;
    static constexpr size_t kSize = 10;
    uint8_t flags = 0;
    uint8_t gsoType = 0;
    uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;

    static VirtioHdr decode(const uint8_t* p);
    void encode(uint8_t* p) const;
};

using base::checksumAdd;
using base::checksumFold;

// Completes the checksum at csumStart + csumOffset over the rest of the packet.
bool completeChecksum(std::span<uint8_t> pkt, size_t csumStart, size_t csumOffset);

// Splits a large TCP packet into segments one by one.
class TcpSplitter {
  public:
    // False when the packet is not a TCP packet the header describes.
    bool start(std::span<const uint8_t> pkt, const VirtioHdr& h);
    bool done() const { return off_ >= payload_.size(); }
    // Writes the next segment to out (cap bytes); gives its length or 0.
    size_t next(uint8_t* out, size_t cap);

  private:
    std::span<const uint8_t> hdr_, payload_;
    size_t ipLen_ = 0, tcpLen_ = 0, mss_ = 0, off_ = 0;
    bool v6_ = false;
    uint32_t index_ = 0;
};

// Finds runs of consecutive TCP segments of one flow that may travel as one
// large packet. For a run, prepare() rewrites the first segment's headers in
// place for the whole run and gives the virtio header to write before it; the
// payloads of the others follow it.
struct TcpRun {
    size_t first = 0, count = 1;  // indexes into the batch
    uint16_t gsoSize = 0;
};

// Groups pkts (each a whole IPv4/IPv6 packet) into runs in order; a run of one
// is written as it is.
void findRuns(std::span<const std::span<uint8_t>> pkts, std::vector<TcpRun>& runs);
// Rewrites the headers of pkts[run.first] for the run and gives its header.
VirtioHdr prepareRun(std::span<const std::span<uint8_t>> pkts, const TcpRun& run);
// Offset of the TCP payload in a packet that findRuns accepted.
size_t tcpPayloadOffset(std::span<const uint8_t> pkt);

}  // namespace ovrin::tun
