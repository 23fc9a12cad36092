// The WireGuard device's packet view of the TUN adapter: the adapter's batched
// data path (every queue, offload on Linux), and Close effective once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>

#include "base/sync.hpp"
#include "tun/tun.hpp"
#include "wg/device.hpp"
#include "wg/tun_port.hpp"

namespace ovrin::engines::detail {

// The WireGuard device's view of the TUN adapter.
class wintunDevice final : public wg::PacketDevice {
  public:
    wintunDevice(std::unique_ptr<tun::Tun> tun, std::string name, int mtu)
        : tun_(std::move(tun)), port_(tun_->Path()), name_(std::move(name)), mtu_(mtu) {}
    ~wintunDevice() override { (void)closeOnce(); }

    const std::string& name() const { return name_; }
    tun::Tun& adapter() { return *tun_; }

    // Runs during Close, after the watch is gone (forgets the tunnel index).
    void onClose(std::function<void()> f) { onClose_ = std::move(f); }

    // The watch that Close drops first.
    void setWatch(std::function<void()> unregister) {
        base::Lock lk(mu_);
        unwatch_ = std::move(unregister);
    }

    size_t queues() const override { return port_.queues(); }

    base::Result<size_t> read(size_t q, std::span<wg::Packet> pkts) override {
        auto got = port_.read(q, pkts);
        if (got) return got;
        // The device's reader ends quietly once the adapter is closed rather
        // than spinning on a broken one.
        base::UniqueLock lk(mu_);
        while (!closed_) lk.wait(cv_);
        return std::unexpected(wg::kClosed);
    }

    // A packet the adapter refuses or has no room for is lost alone.
    base::Status write(size_t q, std::span<wg::Packet> pkts) override {
        return port_.write(q, pkts);
    }

    int mtu() const override { return mtu_; }

    void close() override { (void)closeOnce(); }

    // Effective once; later calls give the first result.
    base::Status closeOnce() {
        std::function<void()> unwatch;
        {
            base::Lock lk(mu_);
            if (done_) return result_;
            done_ = true;
            unwatch = std::move(unwatch_);
        }
        if (unwatch) unwatch();
        if (onClose_) onClose_();
        {
            base::Lock lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
        auto st = tun_->Close();
        base::Lock lk(mu_);
        result_ = st;
        return st;
    }

  private:
    std::unique_ptr<tun::Tun> tun_;
    wg::TunPort port_;
    std::string name_;
    int mtu_;
    base::Mutex mu_;
    std::condition_variable cv_;
    bool done_ OVRIN_GUARDED_BY(mu_) = false;
    bool closed_ OVRIN_GUARDED_BY(mu_) = false;
    base::Status result_ OVRIN_GUARDED_BY(mu_);
    std::function<void()> unwatch_ OVRIN_GUARDED_BY(mu_);
    std::function<void()> onClose_;
};

}  // namespace ovrin::engines::detail
