// The WireGuard device's packet view of the TUN adapter: one packet per read,
// a full queue loses single packets on write, and Close is effective once.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tun/tun.hpp"
#include "wg/device.hpp"

namespace ovrin::engines::detail {

// The WireGuard device's view of the TUN adapter.
class wintunDevice final : public wg::PacketDevice {
  public:
    wintunDevice(std::unique_ptr<tun::Tun> tun, std::string name, int mtu)
        : tun_(std::move(tun)), name_(std::move(name)), mtu_(mtu) {}
    ~wintunDevice() override { (void)closeOnce(); }

    const std::string& name() const { return name_; }
    tun::Tun& adapter() { return *tun_; }

    // Runs during Close, after the watch is gone (forgets the tunnel index).
    void onClose(std::function<void()> f) { onClose_ = std::move(f); }

    // The watch that Close drops first.
    void setWatch(std::function<void()> unregister) {
        std::lock_guard lk(mu_);
        unwatch_ = std::move(unregister);
    }

    base::Result<size_t> read(std::span<wg::Packet> pkts) override {
        if (pkts.empty()) return size_t(0);
        auto& p = pkts[0];
        size_t room = p.cap > p.off + wg::kTailroom ? p.cap - p.off - wg::kTailroom : 0;
        auto got = tun_->ReadPacket(std::span(p.buf + p.off, room));
        if (!got) {
            // The device's reader ends quietly once the adapter is closed
            // rather than spinning on a broken one.
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return closed_; });
            return std::unexpected(wg::kClosed);
        }
        p.len = got->size();
        return size_t(1);
    }

    base::Status write(std::span<wg::Packet> pkts) override {
        for (auto& p : pkts) {
            auto st = tun_->WritePacket(p.bytes(), {});
            if (st) continue;
            int e = st.error().osError();
            // A full queue loses this packet only.
            if (e == EAGAIN || e == ENOBUFS) continue;
            return st;
        }
        return {};
    }

    int mtu() const override { return mtu_; }

    void close() override { (void)closeOnce(); }

    // Effective once; later calls give the first result.
    base::Status closeOnce() {
        std::function<void()> unwatch;
        {
            std::lock_guard lk(mu_);
            if (done_) return result_;
            done_ = true;
            unwatch = std::move(unwatch_);
        }
        if (unwatch) unwatch();
        if (onClose_) onClose_();
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
        auto st = tun_->Close();
        std::lock_guard lk(mu_);
        result_ = st;
        return st;
    }

  private:
    std::unique_ptr<tun::Tun> tun_;
    std::string name_;
    int mtu_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool closed_ = false;
    base::Status result_;
    std::function<void()> unwatch_;
    std::function<void()> onClose_;
};

}  // namespace ovrin::engines::detail
