// The data path on a Linux TUN interface (IFF_TUN | IFF_NO_PI), one file
// descriptor per queue (IFF_MULTI_QUEUE when there are several), with the
// virtio-net header when offload is on. Shared by NewTun and openAdapter.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tun/offload.hpp"
#include "tun/path.hpp"

namespace ovrin::tun {

class LinuxPath final : public DataPath {
  public:
    // Creates the interface (or attaches to it) in the current network
    // namespace; gives the kernel's name in `ifname`.
    static base::Result<std::unique_ptr<LinuxPath>> open(const std::string& name,
                                                         const PathOptions& opt,
                                                         std::string* ifname = nullptr);
    ~LinuxPath() override;

    size_t queues() const override { return queues_.size(); }
    base::Result<size_t> read(size_t q, std::span<Packet> pkts, Large mode) override;
    base::Status write(size_t q, std::span<Packet> pkts) override;
    bool writesLarge() const override { return vnet_; }
    int mtu() const override { return mtu_; }
    void close() override;
    // Fails packet I/O from now on and wakes blocked readers, keeping the
    // interface until close().
    void stop();

    // One packet of at most the MTU from whichever queue has one: the
    // one-packet form, for a single reader of every queue.
    base::Result<size_t> readAny(Packet& p);
    // One whole packet (of at most the MTU) made of two parts, on queue 0.
    base::Status writeParts(std::span<const uint8_t> head, std::span<const uint8_t> payload);

    static constexpr size_t kMaxQueues = 8;

  private:
    struct Queue {
        int fd = -1;
        // Read side: the rest of a packet larger than the caller's buffer,
        // and a large packet being split over several reads.
        std::vector<uint8_t> scratch;
        TcpSplitter splitter;
        bool splitting = false;
        // Write side.
        std::mutex wmu;
        std::vector<std::span<uint8_t>> spans;
        std::vector<TcpRun> runs;
    };
    LinuxPath(int wake, int mtu, bool vnet) : wake_(wake), mtu_(mtu), vnet_(vnet) {}
    base::Result<size_t> readPlain(Queue& q, std::span<Packet> pkts);
    base::Result<size_t> readVnet(Queue& q, std::span<Packet> pkts, Large mode);
    void writeRuns(Queue& q);
    void writeOne(Queue& q, const Packet& p);
    base::Status wait(int fd);

    std::vector<std::unique_ptr<Queue>> queues_;
    int wake_;  // eventfd that close() signals
    int mtu_;
    bool vnet_;
    std::atomic<bool> closed_{false};
    std::shared_mutex mu_;  // taken shared around I/O, exclusively to close the queues
};

}  // namespace ovrin::tun
