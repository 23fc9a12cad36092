// Pieces for running the stack against the kernel's own TCP in tests and
// benchmarks: a bare TUN interface as a device, and two connection handlers
// (an echo, and a relay to one fixed server).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/netip.hpp"
#include "stack/stack.hpp"

namespace ovrin::stack::lab {

// The tun module's bare adapter (an interface in the current network
// namespace, left down for the caller to configure, MTU 1500) as a device;
// only packet I/O works. With `offload` the kernel hands over TCP packets of
// up to 64 KiB, which the stack takes whole, and takes runs of the stack's
// segments as large packets.
base::Result<std::unique_ptr<ovrin::tun::Tun>> openTun(const std::string& name,
                                                       bool offload = false);

// The batched data path of a device that moves one packet at a time, as a
// thin loop over its ReadPacket and WritePacket (one queue, no offload).
std::unique_ptr<ovrin::tun::DataPath> onePacketPath(ovrin::tun::Tun& dev, int mtu = 1500);

// What a device between the stack and the TUN does to packets, both ways:
// loses `lossPercent` of them at random, delays each by `delay` plus a random
// jitter of up to `jitter` (packets overtake each other when the jitter
// exceeds their spacing). For kernels without netem, and for loss of the
// kernel's packets: a drop in its own output path only makes its TCP try
// again later, never leaves a hole.
struct Impairment {
    std::chrono::microseconds delay{0}, jitter{0};
    int lossPercent = 0;
};
std::unique_ptr<ovrin::tun::Tun> impaired(ovrin::tun::Tun& inner, const Impairment& how);

// Sends every TCP byte back (and a FIN after the application's), every UDP
// datagram back from the destination it was sent to.
class EchoHandler final : public ConnectionHandler {
  public:
    void HandleConnection(Connection conn, Destination destination) override;
    std::atomic<uint64_t> connections{0};
};

// Relays every TCP connection to `target`, whatever its destination, and
// echoes UDP.
class RelayHandler final : public ConnectionHandler {
  public:
    explicit RelayHandler(base::AddrPort target) : target_(std::move(target)) {}
    void HandleConnection(Connection conn, Destination destination) override;
    std::atomic<uint64_t> connections{0}, failures{0};

  private:
    base::AddrPort target_;
    EchoHandler udp_;
};

}  // namespace ovrin::stack::lab
