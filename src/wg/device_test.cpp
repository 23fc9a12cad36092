// Two devices over real UDP loopback sockets with in-memory packet devices:
// the worker pools must hand batches back in order, and the get text must
// follow the traffic.
#include "wg/device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "wg/uapi.hpp"

namespace ovrin::wg {
namespace {

class QueueTun final : public PacketDevice {
  public:
    void inject(std::vector<uint8_t> p) {
        std::lock_guard lk(mu_);
        in_.push_back(std::move(p));
        cv_.notify_one();
    }
    base::Result<size_t> read(size_t, std::span<Packet> pkts) override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
        if (closed_) return std::unexpected(kClosed);
        size_t n = 0;
        for (; n < pkts.size() && !in_.empty(); ++n) {
            auto& p = in_.front();
            std::memcpy(pkts[n].buf + pkts[n].off, p.data(), p.size());
            pkts[n].len = p.size();
            in_.pop_front();
        }
        return n;
    }
    base::Status write(size_t, std::span<Packet> pkts) override {
        std::lock_guard lk(mu_);
        for (auto& p : pkts) out_.emplace_back(p.buf + p.off, p.buf + p.off + p.len);
        outCv_.notify_all();
        return {};
    }
    int mtu() const override { return 1420; }
    void close() override {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    // Waits until n packets were written, or the time is up.
    std::vector<std::vector<uint8_t>> waitWritten(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        outCv_.wait_for(lk, limit, [&] { return out_.size() >= n; });
        return out_;
    }
    void waitCount(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        outCv_.wait_for(lk, limit, [&] { return out_.size() >= n; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_, outCv_;
    std::deque<std::vector<uint8_t>> in_;
    std::vector<std::vector<uint8_t>> out_;
    bool closed_ = false;
};

std::vector<uint8_t> numbered(uint32_t seq, bool toB, size_t size) {
    std::vector<uint8_t> p(size, 0);
    p[0] = 0x45;
    p[2] = uint8_t(size >> 8);
    p[3] = uint8_t(size);
    p[9] = 17;
    uint8_t a[4] = {10, 7, 0, 1}, b[4] = {10, 7, 0, 2};
    std::memcpy(&p[12], toB ? a : b, 4);
    std::memcpy(&p[16], toB ? b : a, 4);
    std::memcpy(&p[28], &seq, 4);
    return p;
}

uint32_t seqOf(const std::vector<uint8_t>& p) {
    uint32_t s = 0;
    std::memcpy(&s, &p[28], 4);
    return s;
}

long long value(const std::string& text, const std::string& key) {
    size_t p = text.find(key + "=");
    return p == std::string::npos ? -1 : std::stoll(text.substr(p + key.size() + 1));
}

TEST(wgDevice, LoopbackTrafficArrivesInOrderThroughWorkerPools) {
    Key ka = generatePrivate(), kb = generatePrivate();
    QueueTun ta, tb;
    DeviceOptions opt;
    opt.workers = 2;
    Device a(ta, makeBind(), base::systemClock(), opt), b(tb, makeBind(), base::systemClock(), opt);
    ASSERT_TRUE(a.ipcSet("private_key=" + keyHex(ka) + "\nlisten_port=0\n"));
    ASSERT_TRUE(b.ipcSet("private_key=" + keyHex(kb) + "\nlisten_port=0\n"));
    ASSERT_TRUE(a.up());
    ASSERT_TRUE(b.up());
    long long portB = value(*b.ipcGet(), "listen_port");
    ASSERT_GT(portB, 0);
    ASSERT_TRUE(a.ipcSet("public_key=" + keyHex(publicOf(kb)) + "\nendpoint=127.0.0.1:" +
                         std::to_string(portB) + "\nallowed_ip=10.7.0.2/32\n"));
    ASSERT_TRUE(b.ipcSet("public_key=" + keyHex(publicOf(ka)) + "\nallowed_ip=10.7.0.1/32\n"));

    ta.inject(numbered(0, true, 100));  // waits for the handshake
    ASSERT_EQ(tb.waitWritten(1, std::chrono::seconds(5)).size(), 1u);

    constexpr uint32_t kCount = 20000;
    // At most a few hundred packets in flight, as a sender with a window
    // keeps: a small socket buffer (Wine's is the system's default) would
    // otherwise make this a count of burst losses.
    std::thread feeder([&] {
        for (uint32_t i = 1; i <= kCount; ++i) {
            ta.inject(numbered(i, true, 60 + i % 1300));
            if (i % 200 == 0) tb.waitCount(i > 400 ? i - 400 : 0, std::chrono::milliseconds(500));
        }
    });
    auto got = tb.waitWritten(kCount + 1, std::chrono::seconds(60));
    feeder.join();
    // Loopback may drop under a burst, but what arrives keeps its order.
    EXPECT_GT(got.size(), kCount * 9 / 10);
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(seqOf(got[i - 1]), seqOf(got[i])) << i;
    for (auto& g : got) EXPECT_EQ(g, numbered(seqOf(g), true, g.size()));

    // And back: b learned a's endpoint from the handshake.
    tb.inject(numbered(7, false, 200));
    auto back = ta.waitWritten(1, std::chrono::seconds(5));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], numbered(7, false, 200));

    // A port that is taken fails the change and keeps the old port working.
    long long portA = value(*a.ipcGet(), "listen_port");
    EXPECT_FALSE(a.ipcSet("listen_port=" + std::to_string(portB) + "\n"));
    EXPECT_EQ(value(*a.ipcGet(), "listen_port"), portA);
    tb.inject(numbered(8, false, 200));
    EXPECT_EQ(ta.waitWritten(2, std::chrono::seconds(5)).size(), 2u);

    std::string g = *a.ipcGet();
    EXPECT_GT(value(g, "tx_bytes"), 60LL * kCount * 9 / 10);
    EXPECT_GT(value(g, "last_handshake_time_sec"), 1'000'000'000);
    a.close();
    b.close();
    EXPECT_FALSE(a.ipcGet());  // closed
}

}  // namespace
}  // namespace ovrin::wg

namespace ovrin::wg {
namespace {

// The binding's pinning seam, as the engine runner drives it when the default
// route comes and goes: a black-holed family drops what it would send, and
// pinning it again (here to the loopback interface) carries traffic again.
TEST(wgDevice, ABlackHoledFamilyDropsAndRepinningCarriesAgain) {
    Key ka = generatePrivate(), kb = generatePrivate();
    QueueTun ta, tb;
    Device a(ta, makeBind()), b(tb, makeBind());
    ASSERT_TRUE(a.ipcSet("private_key=" + keyHex(ka) + "\nlisten_port=0\n"));
    ASSERT_TRUE(b.ipcSet("private_key=" + keyHex(kb) + "\nlisten_port=0\n"));
    ASSERT_TRUE(a.up());
    ASSERT_TRUE(b.up());
    long long portB = value(*b.ipcGet(), "listen_port");
    ASSERT_TRUE(a.ipcSet("public_key=" + keyHex(publicOf(kb)) + "\nendpoint=127.0.0.1:" +
                         std::to_string(portB) + "\nallowed_ip=10.7.0.2/32\n"));
    ASSERT_TRUE(b.ipcSet("public_key=" + keyHex(publicOf(ka)) + "\nallowed_ip=10.7.0.1/32\n"));
    ta.inject(numbered(1, true, 100));
    ASSERT_EQ(tb.waitWritten(1, std::chrono::seconds(5)).size(), 1u);

    ASSERT_TRUE(a.bindToInterface(4, 0, true));
    ta.inject(numbered(2, true, 100));
    EXPECT_EQ(tb.waitWritten(2, std::chrono::milliseconds(500)).size(), 1u) << "dropped";

    // The loopback interface is index 1 on both platforms.
    ASSERT_TRUE(a.bindToInterface(4, 1, false));
    ta.inject(numbered(3, true, 100));
    auto got = tb.waitWritten(2, std::chrono::seconds(5));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(seqOf(got[1]), 3u);
    a.close();
    b.close();
}

}  // namespace
}  // namespace ovrin::wg
