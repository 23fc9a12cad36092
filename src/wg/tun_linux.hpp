// A Linux TUN interface (IFF_TUN | IFF_NO_PI) as a PacketDevice, for the test
// fixtures and the standalone device tool. Reads drain the queue without
// blocking after the first packet, so one wake-up yields a batch.
#pragma once

#include <memory>
#include <string>

#include "wg/device.hpp"

namespace ovrin::wg {

class LinuxTun final : public PacketDevice {
public:
    // Creates (or attaches to) the interface `name` in the current network
    // namespace. The interface is left down; the caller configures it.
    static base::Result<std::unique_ptr<LinuxTun>> open(const std::string& name, int mtu = 1420);
    ~LinuxTun() override;

    base::Result<size_t> read(std::span<Packet> pkts) override;
    base::Status write(std::span<Packet> pkts) override;
    int mtu() const override { return mtu_; }
    void close() override;
    const std::string& name() const { return name_; }

private:
    LinuxTun(int fd, int wake, std::string name, int mtu) : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {}
    int fd_;
    int wake_;  // eventfd that close() signals
    std::string name_;
    int mtu_;
    std::atomic<bool> closed_{false};
};

}  // namespace ovrin::wg
