
/*
 * Connects the stack to a TUN adapter, or to a slowed and lossy view of another device, and
 * supplies handlers that echo or relay what the stack accepts. The stack moves packets through a
 * DataPath: the adapter's own, or a loop over ReadPacket and WritePacket. In the impaired case one
 * thread carries packets from the inner device into a delay line and another carries them from a
 * second line back out, so loss and delay apply separately each way. Handlers block on their
 * connection and return once it ends or fails.
 */
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <queue>
#include <random>
#include <thread>
#include <tuple>

#include "base/sync.hpp"
#include "stack/lab/lab.hpp"

namespace ovrin::stack::lab {

namespace {

// The queue number is ignored because queues() is 1, and the Large mode because packets from
// ReadPacket are passed on without gso metadata. A read yields at most one packet, however many
// slots the caller offers.
class OnePacketPath final : public ovrin::tun::DataPath {
  public:
    OnePacketPath(ovrin::tun::Tun& dev, int mtu) : dev_(dev), mtu_(mtu) {}
    size_t queues() const override { return 1; }
    base::Result<size_t> read(size_t, std::span<ovrin::tun::Packet> pkts,
                              ovrin::tun::Large) override {
        // With no slots there is no pkts[0] to fill, so this returns before the device is touched.
        if (pkts.empty()) return 0;
        auto& p = pkts[0];
        auto r = dev_.ReadPacket({p.buf, p.cap});
        if (!r) return std::unexpected(r.error());
        p.off = 0;
        p.len = r->size();
        p.gso = {};
        return 1;
    }
    base::Status write(size_t, std::span<ovrin::tun::Packet> pkts) override {
        // Only kClosed ends the batch with an error. After another failure the loop goes on to the
        // next packet, so one refused packet does not cost the rest.
        for (auto& p : pkts)
            if (auto r = dev_.WritePacket(p.bytes(), {}); !r && r.error().is(ovrin::tun::kClosed))
                return r;
        return {};
    }
    int mtu() const override { return mtu_; }
    void close() override { (void)dev_.Close(); }

  private:
    ovrin::tun::Tun& dev_;
    int mtu_;
};

// The bare adapter of the tun module as a device: the stack uses its data
// path; ReadPacket and WritePacket (for the impairing device) go through it
// one packet at a time.
class AdapterTun final : public ovrin::tun::Tun {
  public:
    AdapterTun(std::unique_ptr<ovrin::tun::DataPath> path, std::string name)
        : path_(std::move(path)), name_(std::move(name)) {}
    ~AdapterTun() override { path_->close(); }
    base::Status Close() override {
        path_->close();
        return {};
    }
    base::Result<uint32_t> Index() override { return base::fail("no index"); }
    std::string Name() override { return name_; }
    ovrin::tun::DataPath& Path() override { return *path_; }
    base::Result<std::span<uint8_t>> ReadPacket(std::span<uint8_t> buf) override {
        ovrin::tun::Packet p{buf.data(), buf.size(), 0, 0, {}};
        auto n = path_->read(0, {&p, 1}, ovrin::tun::Large::Split);
        if (!n) return std::unexpected(n.error());
        // The path may place the packet behind some leading room in buf: off 10 and len 60 give
        // bytes 10 to 69.
        return buf.subspan(p.off, p.len);
    }
    base::Status Start() override { return {}; }
    base::Status WritePacket(std::span<const uint8_t> head,
                             std::span<const uint8_t> payload) override {
        // A Packet describes one contiguous buffer, so head and payload are joined in scratch_.
        // The lock stays held through the write, because p points into scratch_ and a second
        // writer would overwrite it.
        base::Lock l(mu_);
        scratch_.assign(head.begin(), head.end());
        scratch_.insert(scratch_.end(), payload.begin(), payload.end());
        ovrin::tun::Packet p{scratch_.data(), scratch_.size(), 0, scratch_.size(), {}};
        return path_->write(0, {&p, 1});
    }

  private:
    std::unique_ptr<ovrin::tun::DataPath> path_;
    std::string name_;
    base::Mutex mu_;
    std::vector<uint8_t> scratch_ OVRIN_GUARDED_BY(mu_);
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
        base::Lock l(mu_);
        // A draw lies in 0 to 99, so a loss of 5 drops the draws 0 to 4, and 100 drops every
        // packet.
        if (loss_ > 0 && int(rng_() % 100) < loss_) return;
        // A zero jitter must not reach the modulo. A jitter of 1000 gives 0 to 999 microseconds.
        auto j = jitter_.count() ? std::chrono::microseconds(rng_() % jitter_.count())
                                 : std::chrono::microseconds(0);
        // seq_ settles ties, so packets due at the same instant leave in the order they were
        // pushed.
        q_.emplace(std::chrono::steady_clock::now() + delay_ + j, seq_++, std::move(p));
        cv_.notify_all();
    }
    // The next packet once due; nullopt once closed.
    std::optional<std::vector<uint8_t>> pop() {
        base::UniqueLock l(mu_);
        for (;;) {
            if (closed_) return std::nullopt;
            if (!q_.empty()) {
                // Copied out of the queue, since the wait below releases mu_ and a push may then
                // change the top. Each push also wakes the waiter, so a packet due earlier than
                // this one is noticed.
                auto due = std::get<0>(q_.top());
                if (std::chrono::steady_clock::now() >= due) {
                    // top() is const, hence the cast. Moving the bytes out leaves the time and
                    // sequence number intact, and Later compares nothing else, so pop() still
                    // orders the heap correctly.
                    auto p = std::move(const_cast<std::vector<uint8_t>&>(std::get<2>(q_.top())));
                    q_.pop();
                    return p;
                }
                l.waitUntil(cv_, due);
            } else {
                l.wait(cv_);
            }
        }
    }
    // pop() tests closed_ first, so packets still held at this point are not delivered.
    void close() {
        base::Lock l(mu_);
        closed_ = true;
        cv_.notify_all();
    }

  private:
    using Item = std::tuple<std::chrono::steady_clock::time_point, uint64_t, std::vector<uint8_t>>;
    // priority_queue keeps its greatest element on top. Comparing with "greater" turns that round
    // and puts the earliest packet there.
    struct Later {
        bool operator()(const Item& a, const Item& b) const {
            return std::tie(std::get<0>(a), std::get<1>(a)) >
                   std::tie(std::get<0>(b), std::get<1>(b));
        }
    };
    std::chrono::microseconds delay_, jitter_;
    int loss_;
    base::Mutex mu_;
    std::mt19937 rng_ OVRIN_GUARDED_BY(mu_);
    std::condition_variable cv_;
    std::priority_queue<Item, std::vector<Item>, Later> q_ OVRIN_GUARDED_BY(mu_);
    uint64_t seq_ OVRIN_GUARDED_BY(mu_) = 0;
    bool closed_ OVRIN_GUARDED_BY(mu_) = false;
};

// in_ carries packets from the inner device to the stack, out_ the other way. The threads start in
// the constructor body, when both lines exist, and use this object until the destructor joins
// them.
class ImpairedTun final : public ovrin::tun::Tun {
  public:
    ImpairedTun(ovrin::tun::Tun& inner, const Impairment& how)
        : inner_(inner), in_(how), out_(how), path_(*this, 1500) {
        reader_ = std::thread([this] {
            std::vector<uint8_t> buf(65552);
            for (;;) {
                auto r = inner_.ReadPacket(buf);
                if (!r) break;
                // The bytes are copied because buf is used again for the next read while this
                // packet waits.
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
        // The reader may be blocked in inner_.ReadPacket, where closing in_ does not reach it.
        // inner_ therefore has to be closed before this join, which means the caller's device ends
        // with this object.
        reader_.join();
        writer_.join();
    }
    base::Status Close() override {
        in_.close();
        out_.close();
        return {};
    }
    base::Result<uint32_t> Index() override { return inner_.Index(); }
    ovrin::tun::DataPath& Path() override { return path_; }
    std::string Name() override { return inner_.Name(); }
    base::Result<std::span<uint8_t>> ReadPacket(std::span<uint8_t> buf) override {
        auto p = in_.pop();
        if (!p) return base::fail(ovrin::tun::kClosed);
        // A packet longer than buf is cut to fit, and the rest is lost.
        size_t n = std::min(buf.size(), p->size());
        std::memcpy(buf.data(), p->data(), n);
        return buf.subspan(0, n);
    }
    base::Status Start() override { return {}; }
    base::Status WritePacket(std::span<const uint8_t> head,
                             std::span<const uint8_t> payload) override {
        std::vector<uint8_t> p(head.begin(), head.end());
        p.insert(p.end(), payload.begin(), payload.end());
        // The caller sees success even when the line drops the packet, as on a real lossy link.
        out_.push(std::move(p));
        return {};
    }

  private:
    ovrin::tun::Tun& inner_;
    DelayLine in_, out_;
    OnePacketPath path_;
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
            // One oversized datagram does not end the echo: the loop goes on with the next.
            if (d.error().is(kShortBuffer)) continue;
            return;
        }
        // The reply's source is the address the datagram was sent to, so its sender sees an answer
        // from the peer it wrote to.
        if (!c.writeTo({buf.data(), d->size}, d->destination)) return;
    }
}

// Relays one direction until either side fails or ends, then passes the end on as a half-close, so
// that the opposite direction can still run.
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

std::unique_ptr<ovrin::tun::DataPath> onePacketPath(ovrin::tun::Tun& dev, int mtu) {
    return std::make_unique<OnePacketPath>(dev, mtu);
}

std::unique_ptr<ovrin::tun::Tun> impaired(ovrin::tun::Tun& inner, const Impairment& how) {
    return std::make_unique<ImpairedTun>(inner, how);
}

base::Result<std::unique_ptr<ovrin::tun::Tun>> openTun(const std::string& name, bool offload) {
    // One queue is enough, since AdapterTun reads and writes queue 0.
    auto path = ovrin::tun::openAdapter(name, {.queues = 1, .offload = offload, .mtu = 1500});
    if (!path) return std::unexpected(path.error());
    return std::unique_ptr<ovrin::tun::Tun>(std::make_unique<AdapterTun>(std::move(*path), name));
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
        // The stack has already accepted the connection, so a failed dial is shown to the client
        // as a reset.
        failures++;
        (*t)->reset();
        return;
    }
    TcpConn& in = **t;
    // Each direction blocks in its own reads, so they need two threads. The lambda holds
    // references to in and out, so the thread must be joined before this function returns.
    std::thread up([&] { copy(in, **out); });
    copy(**out, in);
    up.join();
    (*out)->close();
}

}  // namespace ovrin::stack::lab
