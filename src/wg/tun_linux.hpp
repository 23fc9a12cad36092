// A Linux TUN interface (IFF_TUN | IFF_NO_PI) as a PacketDevice, for the test
// fixtures and the standalone device tool. Reads drain the queue without
// blocking after the first packet, so one wake-up yields a batch.
//
// With offload on (IFF_VNET_HDR, TSO4/TSO6 and checksum offload), the kernel
// hands over TCP packets of up to 64 KiB, which reads split into segments, and
// writes coalesce consecutive segments of a flow back into large packets: the
// kernel's TCP then works per 64 KiB instead of per segment.
#pragma once

#include <memory>
#include <string>

#include "wg/device.hpp"
#include "wg/offload.hpp"

namespace ovrin::wg {

class LinuxTun final : public PacketDevice {
  public:
    // Creates (or attaches to) the interface `name` in the current network
    // namespace. The interface is left down; the caller configures it.
    static base::Result<std::unique_ptr<LinuxTun>> open(const std::string& name, int mtu = 1420,
                                                        bool offload = true);
    ~LinuxTun() override;

    base::Result<size_t> read(std::span<Packet> pkts) override;
    base::Status write(std::span<Packet> pkts) override;
    int mtu() const override { return mtu_; }
    void close() override;
    const std::string& name() const { return name_; }

  private:
    LinuxTun(int fd, int wake, std::string name, int mtu, bool vnet)
        : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu), vnet_(vnet) {}
    base::Result<size_t> readVnet(std::span<Packet> pkts);
    base::Status writeVnet(std::span<Packet> pkts);
    int fd_;
    int wake_;  // eventfd that close() signals
    std::string name_;
    int mtu_;
    bool vnet_;
    std::atomic<bool> closed_{false};
    // Read side: a large packet being split over several reads.
    std::vector<uint8_t> scratch_;
    TcpSplitter splitter_;
    bool splitting_ = false;
    // Write side.
    std::vector<std::span<uint8_t>> spans_;
    std::vector<TcpRun> runs_;
};

}  // namespace ovrin::wg
