// The user-space WireGuard device: the protocol machine between a packet
// device (the tunnel adapter) and a UDP binding, configured and read through
// the cross-platform configuration text.
//
// Threads: one reader per queue of the packet device, one reader per UDP socket, each
// with its own small pool of crypto workers that hand batches back in order
// (sealed batches to the binding, opened ones to the packet device), and one
// timer thread. close() stops and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "wg/machine.hpp"

namespace ovrin::wg {

extern const base::Error kClosed;  // "wg: closed"

// The tunnel adapter as the device sees it: one or more queues, each read by
// one thread. read() blocks until at least one packet of at most the MTU is
// there on queue q (or the device is closed: kClosed), filling pkts[i].len
// for packets placed at pkts[i].off; write() writes every packet from its off,
// from any thread, on any queue.
class PacketDevice {
  public:
    virtual ~PacketDevice() = default;
    virtual size_t queues() const { return 1; }
    virtual base::Result<size_t> read(size_t q, std::span<Packet> pkts) = 0;
    virtual base::Status write(size_t q, std::span<Packet> pkts) = 0;
    virtual int mtu() const = 0;
    // Wakes a blocked read with kClosed; later reads and writes fail.
    virtual void close() = 0;
};

// The UDP side: sockets per address family, each read by its own loop.
class Bind {
  public:
    virtual ~Bind() = default;
    // Opens the sockets on port (0 picks one) and gives the port in use.
    virtual base::Result<uint16_t> open(uint16_t port) = 0;
    // Unblocks every receive with kClosed and closes the sockets.
    virtual void close() = 0;
    virtual int receivers() const = 0;
    // Blocks for at least one datagram on socket `which`. Datagrams land in
    // the buffers of `bufs` (several may share one buffer when the socket
    // coalesces them) and are described in `out`, whose size must be at least
    // 64 times that of bufs; gives the number of entries of `out` filled.
    virtual base::Result<size_t> receive(int which, std::span<Packet> bufs,
                                         std::span<Packet> out) = 0;
    // Sends each packet to its ep. Errors of single datagrams are dropped.
    // Runs of equal-sized datagrams to one endpoint may go out as one
    // segmented send.
    virtual base::Status send(std::span<const Packet> pkts) = 0;
    // Pins the family's socket (4 or 6) to an interface index (0 unpins). With
    // blackhole set, sends of that family are dropped instead.
    virtual base::Status bindToInterface(int family, uint32_t index, bool blackhole) = 0;
    virtual base::Status setMark(uint32_t mark) = 0;
};

// The Linux binding (recvmmsg/sendmmsg), or the platform's.
std::unique_ptr<Bind> makeBind();

struct DeviceOptions {
    // Crypto workers per direction; -1 picks by the number of processors, 0
    // keeps all work on the reading threads.
    int workers = -1;
};

class Device {
  public:
    using Options = DeviceOptions;

    // The device owns the bind; the packet device must outlive it.
    Device(PacketDevice& tun, std::unique_ptr<Bind> bind, base::Clock wall = base::systemClock(),
           Options opt = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Opens the binding and starts the loops.
    base::Status up();
    // Applies a set-operation text; an error applies nothing.
    base::Status ipcSet(std::string_view text);
    // The get-operation text.
    base::Result<std::string> ipcGet();
    // Pins the UDP sockets of a family to an interface (see Bind).
    base::Status bindToInterface(int family, uint32_t index, bool blackhole);
    // Stops the loops and closes the binding and the packet device. Idempotent.
    void close();

    Machine& machine() { return machine_; }

  private:
    struct TunSlot;
    struct UdpSlot;
    Now now() const;
    void tunLoop(size_t q);
    void udpLoop(int which);
    void timerLoop();
    void sendActions(Actions& a);
    base::Status openBind(uint16_t port) OVRIN_REQUIRES(cfgMu_);
    void stopBind() OVRIN_REQUIRES(cfgMu_);

    PacketDevice& tun_;
    std::unique_ptr<Bind> bind_;
    base::Clock wall_;
    Options opt_;
    std::atomic<int64_t> wallOffset_{0};  // wall - mono, refreshed by the timer loop
    Machine machine_;

    base::Mutex cfgMu_;  // ipcSet, up, close, rebinding
    uint16_t listenPort_ OVRIN_GUARDED_BY(cfgMu_) = 0;
    uint32_t fwmark_ OVRIN_GUARDED_BY(cfgMu_) = 0;
    bool up_ OVRIN_GUARDED_BY(cfgMu_) = false;
    bool closed_ OVRIN_GUARDED_BY(cfgMu_) = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> bindOpen_{false};
    std::thread timerThread_ OVRIN_GUARDED_BY(cfgMu_);
    std::vector<std::thread> tunThreads_ OVRIN_GUARDED_BY(cfgMu_);
    std::vector<std::thread> udpThreads_ OVRIN_GUARDED_BY(cfgMu_);
    // Guards nothing: the timer loop sleeps on timerCv_ under it.
    base::Mutex timerMu_;
    std::condition_variable timerCv_;
};

}  // namespace ovrin::wg
