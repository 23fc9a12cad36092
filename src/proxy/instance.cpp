#include "proxy/instance.hpp"

#include <condition_variable>
#include <map>
#include <thread>

#include "base/encoding.hpp"
#include "base/sync.hpp"
#include "proxy/pipe.hpp"
#include "stack/stack.hpp"
#include "tun/tun.hpp"

namespace ovrin::proxy {

const base::Error kUnknownProtocol = base::Error::sentinel("proxy: unknown outbound protocol");

namespace {

using Counter = std::atomic<uint64_t>;

// A null counter means this traffic is not counted. Relaxed order is enough, since the totals
// guard no other data.
void add(Counter* c, uint64_t n) {
    if (c) c->fetch_add(n, std::memory_order_relaxed);
}

// The application's stream with its bytes counted: read = uplink, written =
// downlink.
class CountedConn final : public net::Conn {
  public:
    // The connection is borrowed and must outlive the wrapper. The two counters of a direction are
    // the inbound's and the outbound's, so one read of 100 bytes adds 100 to both.
    CountedConn(net::Conn& inner, std::array<Counter*, 2> up, std::array<Counter*, 2> down)
        : inner_(inner), up_(up), down_(down) {}
    base::Result<size_t> read(std::span<uint8_t> buf) override {
        auto n = inner_.read(buf);
        if (n) {
            for (auto* c : up_) add(c, *n);
        }
        return n;
    }
    base::Status write(std::span<const uint8_t> data) override {
        auto st = inner_.write(data);
        // A failed write counts nothing, even if some bytes went out before the error.
        if (st) {
            for (auto* c : down_) add(c, data.size());
        }
        return st;
    }
    base::Status closeWrite() override { return inner_.closeWrite(); }
    void close() override { inner_.close(); }
    void interrupt() override { inner_.interrupt(); }
    void setReadDeadline(std::optional<base::SteadyTime> t) override { inner_.setReadDeadline(t); }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override {
        inner_.setWriteDeadline(t);
    }
    std::optional<base::AddrPort> localAddr() const override { return inner_.localAddr(); }
    std::optional<base::AddrPort> remoteAddr() const override { return inner_.remoteAddr(); }
    net::Handle handle() const override { return inner_.handle(); }

  private:
    net::Conn& inner_;
    std::array<Counter*, 2> up_, down_;
};

// A flow of the stack as the outbounds see it, counted like CountedConn.
class CountedFlow final : public PacketConn {
  public:
    CountedFlow(stack::UdpConn& inner, std::array<Counter*, 2> up, std::array<Counter*, 2> down)
        : inner_(inner), up_(up), down_(down) {}
    base::Result<Datagram> readFrom(std::span<uint8_t> buf) override {
        auto d = inner_.readFrom(buf);
        if (!d) return std::unexpected(d.error());
        for (auto* c : up_) add(c, d->size);
        // The stack's datagram is handed on as the outbounds' type, with the address the
        // application sent it to.
        return Datagram{d->size, d->destination};
    }
    base::Status writeTo(std::span<const uint8_t> payload, const base::AddrPort& from) override {
        auto st = inner_.writeTo(payload, from);
        if (st) {
            for (auto* c : down_) add(c, payload.size());
        }
        return st;
    }
    void interrupt() override { inner_.interrupt(); }
    void setReadDeadline(std::optional<base::SteadyTime> t) override { inner_.setReadDeadline(t); }

  private:
    stack::UdpConn& inner_;
    std::array<Counter*, 2> up_, down_;
};

// Discards whatever is routed to it: a TCP connection is closed at once, a
// flow's datagrams are read and dropped until it has been quiet for `idle`.
class Blackhole final : public Outbound {
  public:
    explicit Blackhole(base::Duration idle) : idle_(idle) {}
    // Returning is enough to close the connection, because the caller closes its side after the
    // dispatch.
    base::Status handleTcp(const Session&, net::Conn&) override { return {}; }
    base::Status handleUdp(const Session&, PacketConn& app) override {
        std::vector<uint8_t> buf(65535);
        for (;;) {
            // The deadline is renewed before every read, so idle_ limits the gap between datagrams
            // and not the life of the flow. A timeout or an interrupt ends the loop through the
            // failed read.
            app.setReadDeadline(base::SteadyClock::now() + idle_);
            if (!app.readFrom(buf)) return {};
        }
    }

  private:
    base::Duration idle_;
};

// Draws again on 0, so a session's id is nonzero.
uint32_t connectionId() {
    uint32_t id = 0;
    while (id == 0) base::randomFill(std::span(reinterpret_cast<uint8_t*>(&id), sizeof id));
    return id;
}

// The congestion control of the connections to the servers. BBR paces to the
// measured rate and holds it through random loss, where the default (CUBIC)
// halves its window on every loss. OVRIN_TCP_CONGESTION names another one
// ("system": the kernel's default), for comparing them.
std::string outerCongestion() {
    const char* v = std::getenv("OVRIN_TCP_CONGESTION");
    if (!v) return "bbr";
    if (std::string_view(v) == "system") return {};
    return v;
}

class InstanceImpl final : public Instance, public stack::ConnectionHandler {
  public:
    InstanceImpl(Document doc, Options opts) : doc_(std::move(doc)), opts_(std::move(opts)) {
        std::tie(ctx_, cancel_) = base::Context::withCancel(base::Context());
        dialer_.Resolve = opts_.resolver;
        dialer_.Congestion = outerCongestion();
        dialer_.Control = [this](net::Handle h, const base::AddrPort& remote) {
            return control(remote.addr().is6() ? "tcp6" : "tcp4", h, remote);
        };
    }
    ~InstanceImpl() override { (void)close(); }

    // Must run once, before start(). It adds one route per outbound in document order, which lets
    // route() use the index from routeIndex() directly. No device is opened here.
    base::Status build() {
        OutboundEnv env{&dialer_,
                        [this](net::Handle h, const base::AddrPort& remote) {
                            return control(remote.addr().is6() ? "udp6" : "udp4", h, remote);
                        },
                        Timeouts{},
                        [this](LogLevel level, const std::string& text) { log(level, text); }};
        timeouts_ = env.timeouts;
        for (const auto& entry : doc_.outbounds) {
            std::unique_ptr<Outbound> ob;
            // The blackhole is built in and takes precedence over an entry of that name in
            // opts_.protocols; other protocols need a factory there.
            if (entry.protocol == "blackhole") {
                if (auto st = onlyProtocolAndTag(entry); !st) return st;
                ob = std::make_unique<Blackhole>(timeouts_.idle);
            } else {
                auto f = opts_.protocols.find(entry.protocol);
                if (f == opts_.protocols.end())
                    return base::failWrap(entry.protocol, kUnknownProtocol);
                auto made = f->second(entry.object, env);
                if (!made) return std::unexpected(made.error());
                ob = std::move(*made);
            }
            Route r{entry.tag, std::move(ob), {}, {}};
            // Counters are named by tag, as in "outbound>>>proxy>>>traffic>>>uplink" for the tag
            // "proxy", so an untagged outbound has none and its pointers stay null.
            if (doc_.stats && !entry.tag.empty()) {
                if (doc_.statsOutboundUplink)
                    r.up = counter("outbound>>>" + entry.tag + ">>>traffic>>>uplink");
                if (doc_.statsOutboundDownlink)
                    r.down = counter("outbound>>>" + entry.tag + ">>>traffic>>>downlink");
            }
            routes_.push_back(std::move(r));
        }
        if (doc_.stats && !doc_.inboundTag.empty()) {
            if (doc_.statsInboundUplink)
                inUp_ = counter("inbound>>>" + doc_.inboundTag + ">>>traffic>>>uplink");
            if (doc_.statsInboundDownlink)
                inDown_ = counter("inbound>>>" + doc_.inboundTag + ">>>traffic>>>downlink");
        }
        return {};
    }

    base::Status start() override {
        base::Lock l(mu_);
        if (tun_) return base::fail("proxy: already started");
        tun::Config c = doc_.tun;
        auto dev = tun::NewTun(c);
        if (!dev) return std::unexpected(dev.error());
        if (!c.AutoOutboundsInterface.empty()) {
            auto idx = (*dev)->Index();
            if (!idx) {
                (void)(*dev)->Close();
                return std::unexpected(idx.error());
            }
            if (c.AutoOutboundsInterface == "auto") c.AutoOutboundsInterface.clear();
            auto t = std::make_shared<tun::InterfaceUpdater>(*idx, c.AutoOutboundsInterface);
            tun::setTracker(t);
            t->Update();
            base::Lock cl(controlMu_);
            bindToPhysical_ = true;
        }
        log(LogLevel::Info, c.Name + " created");
        auto st = stack::NewStack(ctx_, this, **dev,
                                  {.mtu = c.MTU, .verify = false, .refuseIPv6 = opts_.refuseIPv6});
        if (!st) {
            (void)(*dev)->Close();
            return std::unexpected(st.error());
        }
        (*st)->Start();
        if (auto up = (*dev)->Start(); !up) {
            (void)(*st)->Close();
            (void)(*dev)->Close();
            return up;
        }
        if (auto idx = (*dev)->Index()) index_ = *idx;
        stack_ = std::move(*st);
        tun_ = std::move(*dev);
        log(LogLevel::Info, c.Name + " up");
        return {};
    }

    base::Status close() override {
        base::Lock l(mu_);
        cancel_();
        std::vector<base::Error> errs;
        if (stack_) {
            if (auto st = stack_->Close(); !st) errs.push_back(st.error());
        }
        {
            base::UniqueLock dl(dialMu_);
            while (dials_ != 0) dl.wait(dialCv_);
        }
        if (tun_) {
            if (auto st = tun_->Close(); !st) errs.push_back(st.error());
        }
        stack_.reset();
        tun_.reset();
        index_ = 0;
        if (errs.empty()) return {};
        return std::unexpected(errs.size() == 1 ? errs[0] : base::Error::join(errs));
    }

    base::Result<net::ConnPtr> dial(const base::Context& ctx, const std::string& host,
                                    uint16_t port) override {
        if (auto e = ctx.err()) return std::unexpected(*e);
        // Counted before anything else, under the lock close() waits on: a
        // dial either sees the instance cancelled or is waited for.
        {
            base::Lock dl(dialMu_);
            if (ctx_.done()) return base::fail(base::kCanceled);
            ++dials_;
        }
        Session s;
        s.id = connectionId();
        s.destination.network = Network::Tcp;
        s.destination.port = port;
        if (auto a = base::Addr::parse(host)) {
            s.destination.ip = a->unmap();
        } else {
            s.destination.domain = host;
        }
        auto [mine, theirs] = streamPair();
        auto [sctx, cancel] = base::Context::withCancel(ctx_);
        s.ctx = sctx;
        // The stream outlives the caller's context, which bounds only this
        // call: the caller ends it by closing its end.
        std::thread([this, s = std::move(s), app = std::move(theirs), cancel = cancel]() mutable {
            dispatchTcp(s, *app);
            cancel();
            app->close();
            base::Lock dl(dialMu_);
            if (--dials_ == 0) dialCv_.notify_all();
        }).detach();
        return std::move(mine);
    }

    void visitCounters(const std::function<void(const std::string&, uint64_t)>& f) const override {
        base::Lock l(countersMu_);
        for (const auto& [name, c] : counters_) f(name, c->load(std::memory_order_relaxed));
    }

    uint32_t tunIndex() const override { return index_.load(); }

    // Serves one connection on the calling thread and returns when its outbound is done. The
    // connection is then closed and the session's context cancelled.
    void HandleConnection(stack::Connection conn, stack::Destination destination) override {
        auto [cctx, cancel] = base::Context::withCancel(ctx_);
        Session s;
        s.ctx = cctx;
        s.id = connectionId();
        s.inboundTag = doc_.inboundTag;
        if (destination.network == stack::Network::Udp) {
            s.destination = Destination::udp(destination.address);
        } else {
            s.destination = Destination::tcp(destination.address);
        }
        // A mapped IPv4 address is turned into plain IPv4, so outbounds and the log see the same
        // form that routing compares.
        s.destination.ip = s.destination.ip.unmap();
        std::visit([&](auto& c) { s.source = c->remoteAddr(); }, conn);
        log(LogLevel::Info, "[" + std::to_string(s.id) + "] processing from " +
                                (s.source ? s.source->toString() : "?") + " to " +
                                s.destination.toString());
        if (auto* tcp = std::get_if<std::shared_ptr<stack::TcpConn>>(&conn)) {
            dispatchTcp(s, **tcp);
            (*tcp)->close();
        } else {
            auto& udp = std::get<std::shared_ptr<stack::UdpConn>>(conn);
            dispatchUdp(s, *udp);
            udp->close();
        }
        cancel();
    }

  private:
    // The counters belong to counters_; null marks a direction that is not counted.
    struct Route {
        std::string tag;
        std::unique_ptr<Outbound> outbound;
        Counter* up;
        Counter* down;
    };

    static base::Status onlyProtocolAndTag(const OutboundEntry& entry) {
        for (const auto& [name, _] : entry.object.members()) {
            if (name != "protocol" && name != "tag")
                return base::fail("proxy: outbound \"" + entry.tag + "\": unsupported member \"" +
                                  name + "\"");
        }
        return {};
    }

    Counter* counter(const std::string& name) {
        base::Lock l(countersMu_);
        auto& c = counters_[name];
        if (!c) c = std::make_unique<Counter>(0);
        return c.get();
    }

    void log(LogLevel level, const std::string& text) const {
        // None is tested separately, so it silences messages that would pass the comparison.
        if (opts_.log && level <= doc_.level && doc_.level != LogLevel::None)
            opts_.log(level, text);
    }

    base::Status control(std::string_view network, net::Handle h, const base::AddrPort& remote) {
        {
            base::Lock l(controlMu_);
            if (!bindToPhysical_) return {};
        }
        return tun::controlSocket(network, remote.toString(), static_cast<int>(h));
    }

    Route& route(const Destination& d) { return routes_[routeIndex(doc_, d)]; }

    void dispatchTcp(const Session& s, net::Conn& app) {
        Route& r = route(s.destination);
        // The core's own dials carry no inbound tag and count for no inbound.
        const bool inbound = !s.inboundTag.empty();
        CountedConn counted(app, {inbound ? inUp_ : nullptr, r.up},
                            {inbound ? inDown_ : nullptr, r.down});
        // Cancelling the session interrupts the application's stream, so a handler blocked on it
        // can return and close() does not hang.
        auto reg = net::interruptOnDone(s.ctx, app);
        if (auto st = r.outbound->handleTcp(s, counted); !st)
            log(LogLevel::Error,
                "[" + std::to_string(s.id) + "] connection closed: " + st.error().message());
    }

    void dispatchUdp(const Session& s, stack::UdpConn& app) {
        Route& r = route(s.destination);
        // Flows come only from the inbound, so no check for a dial is needed; without an inbound
        // tag both pointers are null.
        CountedFlow counted(app, {inUp_, r.up}, {inDown_, r.down});
        auto reg = s.ctx.onDone([&app] { app.interrupt(); });
        if (auto st = r.outbound->handleUdp(s, counted); !st)
            log(LogLevel::Error,
                "[" + std::to_string(s.id) + "] connection closed: " + st.error().message());
    }

    Document doc_;
    Options opts_;
    base::Context ctx_;
    base::CancelFn cancel_;
    Timeouts timeouts_;
    net::Dialer dialer_;
    std::vector<Route> routes_;
    Counter* inUp_ = nullptr;
    Counter* inDown_ = nullptr;
    mutable base::Mutex countersMu_;
    std::map<std::string, std::unique_ptr<Counter>> counters_ OVRIN_GUARDED_BY(countersMu_);

    base::Mutex controlMu_;
    bool bindToPhysical_ OVRIN_GUARDED_BY(controlMu_) = false;

    // Start and close.
    base::Mutex mu_;
    std::unique_ptr<tun::Tun> tun_ OVRIN_GUARDED_BY(mu_);
    std::unique_ptr<stack::Stack> stack_ OVRIN_GUARDED_BY(mu_);
    std::atomic<uint32_t> index_{0};

    // The core's own dials still running; close() waits for none.
    base::Mutex dialMu_;
    std::condition_variable dialCv_;
    int dials_ OVRIN_GUARDED_BY(dialMu_) = 0;
};

}  // namespace

base::Result<std::unique_ptr<Instance>> newInstance(std::string_view document, Options options) {
    // The build environment is read before options is moved into the instance.
    auto doc = parseDocument(document, options.buildEnv);
    if (!doc) return std::unexpected(doc.error());
    auto inst = std::make_unique<InstanceImpl>(std::move(*doc), std::move(options));
    if (auto st = inst->build(); !st) return std::unexpected(st.error());
    return std::unique_ptr<Instance>(std::move(inst));
}

}  // namespace ovrin::proxy
