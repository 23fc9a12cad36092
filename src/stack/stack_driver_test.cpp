// The driver's endpoints on a device fed and drained by the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "stack/lab/lab.hpp"
#include "stack/stack.hpp"
#include "stack/stack_testing.hpp"

namespace ovrin::stack {
namespace {

using testing::Bytes;
using testing::ip4;
using testing::Seg;

// Bits of the flags byte in the TCP header. Whole values are compared, so a SYN-ACK is kS | kA =
// 0x12.
constexpr uint8_t kF = 0x01, kS = 0x02, kR = 0x04, kP = 0x08, kA = 0x10;

// A device fed and drained by the test.
class QueueTun final : public ovrin::tun::Tun {
  public:
    ovrin::tun::DataPath& Path() override { return *path_; }
    base::Status Close() override {
        // closed_ changes under the mutex that ReadPacket holds while testing it, so a reader
        // about to sleep cannot miss the wake-up.
        std::lock_guard l(mu_);
        closed_ = true;
        cv_.notify_all();
        return {};
    }
    base::Result<uint32_t> Index() override { return 1u; }
    std::string Name() override { return "queue"; }
    base::Result<std::span<uint8_t>> ReadPacket(std::span<uint8_t> buf) override {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return closed_ || !in_.empty(); });
        // Closing wins over queued packets: whatever is still in in_ is not handed out any more.
        if (closed_) return base::fail(ovrin::tun::kClosed);
        Bytes p = std::move(in_.front());
        in_.pop_front();
        std::memcpy(buf.data(), p.data(), p.size());
        return buf.subspan(0, p.size());
    }
    base::Status Start() override { return {}; }
    base::Status WritePacket(std::span<const uint8_t> head,
                             std::span<const uint8_t> payload) override {
        std::lock_guard l(mu_);
        // Header and payload arrive as separate spans and are joined into one packet here, since
        // next() decodes a packet as a whole.
        Bytes p(head.begin(), head.end());
        p.insert(p.end(), payload.begin(), payload.end());
        out_.push_back(std::move(p));
        // ReadPacket and next() sleep on the same condition variable with different conditions.
        // Waking one waiter could pick the wrong one, so all are woken.
        cv_.notify_all();
        return {};
    }
    void push(Bytes p) {
        std::lock_guard l(mu_);
        in_.push_back(std::move(p));
        cv_.notify_all();
    }
    // The next TCP segment written with data or a flag besides ACK, waiting
    // up to 2 s.
    std::optional<Seg> next() {
        std::unique_lock l(mu_);
        for (;;) {
            // The 2 s apply to one wait, not to the whole call: a skipped packet starts them
            // again.
            if (!cv_.wait_for(l, std::chrono::seconds(2), [&] { return !out_.empty(); }))
                return std::nullopt;
            Bytes p = std::move(out_.front());
            out_.pop_front();
            // Bare ACKs and packets that do not decode as TCP are dropped for good, so
            // acknowledgements sent at their own pace do not disturb a test.
            if (auto s = testing::decodeTcp(p); s && (!s->data.empty() || s->flags != kA)) return s;
        }
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Bytes> in_, out_;
    bool closed_ = false;
    // Declared last because it is built on *this: the mutex and the queues exist before it and are
    // destroyed after it.
    std::unique_ptr<ovrin::tun::DataPath> path_ = lab::onePacketPath(*this);
};

// Hands each connection to the test and holds it until released.
class Holder final : public ConnectionHandler {
  public:
    void HandleConnection(Connection conn, Destination d) override {
        std::unique_lock l(mu_);
        conns_.push_back({std::move(conn), d});
        cv_.notify_all();
        // Keeps the handler from returning while the test works with the connection. released_ is
        // never cleared, so connections handed over after release() do not block.
        cv_.wait(l, [&] { return released_; });
    }
    std::pair<Connection, Destination> take() {
        std::unique_lock l(mu_);
        cv_.wait_for(l, std::chrono::seconds(2), [&] { return !conns_.empty(); });
        // Nothing came within 2 s: the empty pair then fails the caller's check of the
        // destination.
        if (conns_.empty()) return {};
        auto c = std::move(conns_.front());
        conns_.pop_front();
        return c;
    }
    void release() {
        std::lock_guard l(mu_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<Connection, Destination>> conns_;
    bool released_ = false;
};

TEST(Driver, EndpointsBehaveLikeSockets) {
    // The device and the handler are declared before the stack that uses them, so the stack is
    // destroyed first.
    QueueTun tun;
    Holder holder;
    auto made = NewStack(base::Context(), &holder, tun, {});
    ASSERT_TRUE(made);
    Stack& stack = **made;
    stack.Start();
    IP cli = ip4("10.0.0.2"), srv = ip4("93.184.216.34");
    tun.push(testing::tcpPacket(cli, srv, {.seq = 1000, .flags = kS}));
    auto synAck = tun.next();
    ASSERT_TRUE(synAck);
    // The SYN-ACK uses up one sequence number, so the stack's data starts at seq + 1. The client's
    // starts at 1000 + 1 = 1001 likewise.
    uint32_t s = synAck->seq + 1;
    tun.push(testing::tcpPacket(cli, srv, {.seq = 1001, .ack = s, .flags = kA}));
    auto [conn, dst] = holder.take();
    ASSERT_EQ(dst.toString(), "tcp:93.184.216.34:80");
    auto tcp = std::get<std::shared_ptr<TcpConn>>(conn);
    EXPECT_EQ(tcp->remoteAddr()->toString(), "10.0.0.2:40000");

    uint8_t buf[100];
    tcp->setReadDeadline(base::SteadyClock::now() + Ms(30));
    auto r = tcp->read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(net::kIOTimeout));
    // The deadline is a point in time that has passed by now; left in place, it would fail the
    // next read too.
    tcp->setReadDeadline(std::nullopt);

    // The data comes 30 ms later from another thread, so that the read below is normally already
    // blocked and has to be woken by the packet.
    std::thread later([&] {
        std::this_thread::sleep_for(Ms(30));
        tun.push(testing::tcpPacket(cli, srv,
                                    {.seq = 1001, .ack = s, .flags = kA | kP, .data = {'h', 'i'}}));
    });
    r = tcp->read(buf);
    later.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "hi");

    ASSERT_TRUE(tcp->write(std::string_view("hello")));
    auto seg = tun.next();
    ASSERT_TRUE(seg);
    EXPECT_EQ(std::string(seg->data.begin(), seg->data.end()), "hello");
    ASSERT_TRUE(tcp->closeWrite());
    seg = tun.next();
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->flags, kF | kA);
    // closeWrite ends the sending direction alone: writing fails from here on, while the read
    // below still blocks until it is interrupted.
    EXPECT_FALSE(tcp->write(std::string_view("more")));

    std::thread stop([&] {
        std::this_thread::sleep_for(Ms(30));
        tcp->interrupt();
    });
    r = tcp->read(buf);
    stop.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::kCanceled));

    // A UDP flow: a deadline on reads, then a reply from another remote.
    tun.push(testing::udpPacket(cli, ip4("1.1.1.1"), 5353, 53, {1, 2, 3}));
    auto [uc, ud] = holder.take();
    ASSERT_EQ(ud.toString(), "udp:1.1.1.1:53");
    auto udp = std::get<std::shared_ptr<UdpConn>>(uc);
    auto d = udp->readFrom(buf);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size, 3u);
    udp->setReadDeadline(base::SteadyClock::now() + Ms(20));
    EXPECT_TRUE(udp->readFrom(buf).error().is(net::kIOTimeout));

    // Closing the stack resets the connection and ends the flow.
    holder.release();
    ASSERT_TRUE(stack.Close());
    seg = tun.next();
    ASSERT_TRUE(seg);
    // Just the RST bit is tested, as the reset may carry other flags.
    EXPECT_EQ(seg->flags & kR, kR);
    (void)tun.Close();
}

}  // namespace
}  // namespace ovrin::stack
