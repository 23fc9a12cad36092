// The adapter's data path, shared by the engines that move packets through the
// adapter (the WireGuard device now, the proxy core's packet stack next):
// batches of packets in and out, several queues each with its own reader, and
// on Linux the kernel's TCP segmentation and checksum offload (the virtio-net
// header of TUN devices), so that the kernel's TCP works per 64 KiB packet
// instead of per segment.
//
// Reads hand out either packets of at most the MTU with complete checksums
// (Large::Split, for consumers that seal packet by packet) or the large TCP
// packets as the kernel made them with their offload metadata (Large::Keep,
// for a packet stack that takes segments whole). Writes take both: runs of
// consecutive TCP segments of one flow leave as one large packet, and a packet
// that carries offload metadata leaves as it is. Nothing is allocated per
// packet; the caller owns every buffer.
//
// On Windows the adapter's ring hands packets one by one without offload; the
// same interface is a thin loop over it there (one queue, Gso::Kind::None).
//
// Threads: each queue is read by one thread at a time; writes may come from
// any thread on any queue. close() wakes blocked readers, which then fail with
// kClosed, as does every later call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"

namespace ovrin::tun {

// Packet I/O on a closed device.
extern const base::Error kClosed;

// The largest packet a queue hands out or takes.
inline constexpr size_t kMaxPacket = 65535;

// How a large TCP packet is cut into segments of at most the MTU, and the
// checksum left to finish (the ones'-complement sum from csumStart to the
// end goes at csumStart + csumOffset).
struct Gso {
    enum class Kind : uint8_t { None, Tcp4, Tcp6 };
    Kind kind = Kind::None;
    bool ecn = false;      // the flow uses ECN: CWR stays on the first segment only
    uint16_t hdrLen = 0;   // IP and TCP header bytes
    uint16_t segSize = 0;  // payload bytes per segment
    bool needsCsum = false;
    uint16_t csumStart = 0, csumOffset = 0;
};

// A packet in the caller's buffer: buf[off, off + len) is the content, and no
// byte at or past buf + cap is touched.
struct Packet {
    uint8_t* buf = nullptr;
    size_t cap = 0;
    size_t off = 0;
    size_t len = 0;
    Gso gso;  // Kind::None for a packet of at most the MTU
    std::span<uint8_t> bytes() const { return {buf + off, len}; }
};

enum class Large { Split, Keep };

class DataPath {
  public:
    virtual ~DataPath() = default;
    virtual size_t queues() const = 0;
    // Blocks until at least one packet is there on queue q; fills len (and
    // gso) of pkts[0..n) and gives n. With Keep, a buffer needs room for
    // kMaxPacket bytes to take a large packet whole; a large packet that does
    // not fit is split.
    virtual base::Result<size_t> read(size_t q, std::span<Packet> pkts,
                                      Large mode = Large::Split) = 0;
    // Writes every packet. A packet the kernel refuses or has no room for is
    // lost alone; only a closed path fails.
    virtual base::Status write(size_t q, std::span<Packet> pkts) = 0;
    // Whether write takes large TCP packets (Packet::gso) of up to kMaxPacket
    // bytes, cut and checksummed by the kernel.
    virtual bool writesLarge() const { return false; }
    virtual int mtu() const = 0;
    // Wakes blocked readers and releases the adapter (on Linux the interface
    // goes once every queue is closed). Idempotent.
    virtual void close() = 0;
};

struct PathOptions {
    size_t queues = 1;
    bool offload = true;  // the virtio-net header with TSO and checksum offload
    int mtu = 1420;
};

// A bare adapter: an interface in the current network namespace, left down,
// with no addresses, routes or filters (the caller configures it). For the
// standalone WireGuard device and tests; the service's adapter is NewTun's.
base::Result<std::unique_ptr<DataPath>> openAdapter(const std::string& name,
                                                    const PathOptions& opt);

// Queues that pay on this machine: one reader per queue, each with crypto
// workers behind it, so a few only.
size_t defaultQueues();

}  // namespace ovrin::tun
