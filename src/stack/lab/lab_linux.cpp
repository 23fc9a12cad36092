#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <thread>
#include <tuple>

#include "stack/lab/lab.hpp"

namespace ovrin::stack::lab {

namespace {

constexpr size_t kVnetHdr = 10;

class FdTun : public ovrin::tun::Tun {
  public:
    FdTun(int fd, int wake, std::string name, bool vnet)
        : fd_(fd), wake_(wake), name_(std::move(name)), vnet_(vnet) {}
    ~FdTun() override {
        (void)Close();
        ::close(fd_);
        ::close(wake_);
    }
    base::Status Close() override {
        if (!closed_.exchange(true)) {
            uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
        return {};
    }
    base::Result<uint32_t> Index() override { return base::fail("no index"); }
    std::string Name() override { return name_; }
    ovrin::tun::DataPath& Path() override { return path_; }
    base::Result<std::span<uint8_t>> ReadPacket(std::span<uint8_t> buf) override {
        for (;;) {
            if (closed_) return base::fail(ovrin::tun::kClosed);
            ssize_t n;
            if (vnet_) {
                // The header goes aside: a large packet is taken whole, and a
                // checksum left to the receiver is not checked by the stack.
                uint8_t hdr[kVnetHdr];
                iovec v[2] = {{hdr, kVnetHdr}, {buf.data(), buf.size()}};
                n = ::readv(fd_, v, 2);
                if (n >= ssize_t(kVnetHdr)) return buf.subspan(0, size_t(n) - kVnetHdr);
                if (n >= 0) continue;
            } else {
                n = ::read(fd_, buf.data(), buf.size());
            }
            if (n > 0) return buf.subspan(0, size_t(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) return base::failOs("read tun", errno);
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(p, 2, -1);
        }
    }
    base::Status Start() override { return {}; }
    base::Status WritePacket(std::span<const uint8_t> head,
                             std::span<const uint8_t> payload) override {
        if (closed_) return base::fail(ovrin::tun::kClosed);
        static uint8_t none[kVnetHdr] = {};
        iovec v[3] = {{none, kVnetHdr},
                      {const_cast<uint8_t*>(head.data()), head.size()},
                      {const_cast<uint8_t*>(payload.data()), payload.size()}};
        iovec* from = vnet_ ? v : v + 1;
        int count = (vnet_ ? 2 : 1) + (payload.empty() ? 0 : 1);
        if (::writev(fd_, from, count) < 0) return base::failOs("write tun", errno);
        return {};
    }

  protected:
    int fd_, wake_;
    std::string name_;
    bool vnet_;
    ClosedPath path_;
    std::atomic<bool> closed_{false};
};

// With offload the device also takes large TCP packets and segments them.
class OffloadTun final : public FdTun, public SegmentingDevice {
  public:
    using FdTun::FdTun;
    base::Status WriteLarge(std::span<const uint8_t> packet, uint16_t mss) override {
        if (closed_) return base::fail(ovrin::tun::kClosed);
        if (packet.size() < 40) return base::fail("not a TCP packet");
        bool v6 = (packet[0] >> 4) == 6;
        uint16_t ip = v6 ? 40 : uint16_t((packet[0] & 15) * 4);
        uint16_t hdr = uint16_t(ip + (packet[ip + 12] >> 4) * 4);
        // The virtio-net header, in host order: checksum to complete from
        // the TCP header on, segments of mss bytes.
        uint8_t vh[kVnetHdr] = {1, uint8_t(v6 ? 4 : 1)};
        uint16_t f[4] = {hdr, mss, ip, 16};
        std::memcpy(vh + 2, f, sizeof f);
        iovec v[2] = {{vh, kVnetHdr}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
        if (::writev(fd_, v, 2) < 0) return base::failOs("write tun", errno);
        return {};
    }
};

// Packets held until their time, released in time order.
class DelayLine {
  public:
    explicit DelayLine(const Impairment& how)
        : delay_(how.delay),
          jitter_(how.jitter),
          loss_(how.lossPercent),
          rng_(std::random_device{}()) {}
    void push(std::vector<uint8_t> p) {
        std::lock_guard l(mu_);
        if (loss_ > 0 && int(rng_() % 100) < loss_) return;
        auto j = jitter_.count() ? std::chrono::microseconds(rng_() % jitter_.count())
                                 : std::chrono::microseconds(0);
        q_.emplace(std::chrono::steady_clock::now() + delay_ + j, seq_++, std::move(p));
        cv_.notify_all();
    }
    // The next packet once due; nullopt once closed.
    std::optional<std::vector<uint8_t>> pop() {
        std::unique_lock l(mu_);
        for (;;) {
            if (closed_) return std::nullopt;
            if (!q_.empty()) {
                auto due = std::get<0>(q_.top());
                if (std::chrono::steady_clock::now() >= due) {
                    auto p = std::move(const_cast<std::vector<uint8_t>&>(std::get<2>(q_.top())));
                    q_.pop();
                    return p;
                }
                cv_.wait_until(l, due);
            } else {
                cv_.wait(l);
            }
        }
    }
    void close() {
        std::lock_guard l(mu_);
        closed_ = true;
        cv_.notify_all();
    }

  private:
    using Item = std::tuple<std::chrono::steady_clock::time_point, uint64_t, std::vector<uint8_t>>;
    struct Later {
        bool operator()(const Item& a, const Item& b) const {
            return std::tie(std::get<0>(a), std::get<1>(a)) >
                   std::tie(std::get<0>(b), std::get<1>(b));
        }
    };
    std::chrono::microseconds delay_, jitter_;
    int loss_;
    std::mt19937 rng_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::priority_queue<Item, std::vector<Item>, Later> q_;
    uint64_t seq_ = 0;
    bool closed_ = false;
};

class ImpairedTun final : public ovrin::tun::Tun {
  public:
    ImpairedTun(ovrin::tun::Tun& inner, const Impairment& how)
        : inner_(inner), in_(how), out_(how) {
        reader_ = std::thread([this] {
            std::vector<uint8_t> buf(65552);
            for (;;) {
                auto r = inner_.ReadPacket(buf);
                if (!r) break;
                in_.push({r->begin(), r->end()});
            }
            in_.close();
        });
        writer_ = std::thread([this] {
            while (auto p = out_.pop()) (void)inner_.WritePacket(*p, {});
        });
    }
    ~ImpairedTun() override {
        (void)Close();
        (void)inner_.Close();
        reader_.join();
        writer_.join();
    }
    base::Status Close() override {
        in_.close();
        out_.close();
        return {};
    }
    base::Result<uint32_t> Index() override { return inner_.Index(); }
    std::string Name() override { return inner_.Name(); }
    ovrin::tun::DataPath& Path() override { return inner_.Path(); }
    base::Result<std::span<uint8_t>> ReadPacket(std::span<uint8_t> buf) override {
        auto p = in_.pop();
        if (!p) return base::fail(ovrin::tun::kClosed);
        size_t n = std::min(buf.size(), p->size());
        std::memcpy(buf.data(), p->data(), n);
        return buf.subspan(0, n);
    }
    base::Status Start() override { return {}; }
    base::Status WritePacket(std::span<const uint8_t> head,
                             std::span<const uint8_t> payload) override {
        std::vector<uint8_t> p(head.begin(), head.end());
        p.insert(p.end(), payload.begin(), payload.end());
        out_.push(std::move(p));
        return {};
    }

  private:
    ovrin::tun::Tun& inner_;
    DelayLine in_, out_;
    std::thread reader_, writer_;
};

void echoTcp(TcpConn& c) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto n = c.read(buf);
        if (!n) break;
        if (!c.write({buf.data(), *n})) return;
    }
    (void)c.closeWrite();
}

void echoUdp(UdpConn& c) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto d = c.readFrom(buf);
        if (!d) {
            if (d.error().is(kShortBuffer)) continue;
            return;
        }
        if (!c.writeTo({buf.data(), d->size}, d->destination)) return;
    }
}

void copy(base::Stream& from, base::Stream& to) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto n = from.read(buf);
        if (!n) break;
        if (!to.write({buf.data(), *n})) break;
    }
    (void)to.closeWrite();
}

}  // namespace

std::unique_ptr<ovrin::tun::Tun> impaired(ovrin::tun::Tun& inner, const Impairment& how) {
    return std::make_unique<ImpairedTun>(inner, how);
}

base::Result<std::unique_ptr<ovrin::tun::Tun>> openTun(const std::string& name, bool offload) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::failOs("open /dev/net/tun", errno);
    ifreq r{};
    r.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &r) < 0) {
        int e = errno;
        ::close(fd);
        return base::failOs("TUNSETIFF " + name, e);
    }
    if (offload && ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
        int e = errno;
        ::close(fd);
        return base::failOs("TUNSETOFFLOAD " + name, e);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (offload)
        return std::unique_ptr<ovrin::tun::Tun>(std::make_unique<OffloadTun>(fd, wake, name, true));
    return std::unique_ptr<ovrin::tun::Tun>(std::make_unique<FdTun>(fd, wake, name, false));
}

void EchoHandler::HandleConnection(Connection conn, Destination) {
    connections++;
    if (auto* t = std::get_if<std::shared_ptr<TcpConn>>(&conn))
        echoTcp(**t);
    else
        echoUdp(*std::get<std::shared_ptr<UdpConn>>(conn));
}

void RelayHandler::HandleConnection(Connection conn, Destination destination) {
    connections++;
    auto* t = std::get_if<std::shared_ptr<TcpConn>>(&conn);
    if (!t) return udp_.HandleConnection(std::move(conn), destination);
    net::Dialer d;
    auto out = d.dial(base::Context(), target_);
    if (!out) {
        failures++;
        (*t)->reset();
        return;
    }
    TcpConn& in = **t;
    std::thread up([&] { copy(in, **out); });
    copy(**out, in);
    up.join();
    (*out)->close();
}

}  // namespace ovrin::stack::lab
