#include "proxy/vless/outbound.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include "base/sync.hpp"
#include "proxy/reality/client.hpp"
#include "proxy/vless/vision.hpp"
#include "proxy/xhttp/xhttp.hpp"

namespace ovrin::proxy::vless {

namespace {

using base::json::Value;

// Application reads while Vision pads: the peer's blocks stay within the
// sizes its own buffers give.
constexpr size_t kBuf = 8192;
// Afterwards, and without Vision, several TLS records go out per write.
constexpr size_t kUpBuf = 64 << 10;
// Several TLS records per read, so the stack gets large writes.
constexpr size_t kDownBuf = 256 << 10;

// Filled only by parse, so later code relies on its checks: flow is either empty or kVisionFlow,
// and the REALITY settings are present with either transport.
struct Settings {
    std::string address;
    uint16_t port = 0;
    Uuid user{};
    std::string flow;
    reality::Config reality;
    std::optional<xhttp::Config> xhttp;  // the stream goes over XHTTP, else raw TCP
};

// Refuses members the code does not handle, so a misspelt or unsupported option fails with its
// name instead of being silently ignored. `where` only labels the message.
base::Status only(const Value& v, std::initializer_list<std::string_view> names,
                  const std::string& where) {
    if (!v.isObject()) return base::fail("vless: " + where + " is not an object");
    for (auto& [k, _] : v.members())
        if (std::find(names.begin(), names.end(), k) == names.end())
            return base::fail("vless: " + where + ": unsupported member \"" + k + "\"");
    return {};
}

// Each object goes through `only` before its members are read, and the first problem found ends
// the parse. Exactly one server and one user are accepted, since Settings has room for no more.
base::Result<Settings> parse(const Value& ob) {
    if (auto st = only(ob, {"protocol", "settings", "streamSettings", "tag"}, "outbound"); !st)
        return std::unexpected(st.error());
    Settings s;
    const Value* set = ob.find("settings");
    const Value* vnext = set ? set->find("vnext") : nullptr;
    if (!set || !vnext || !vnext->isArray() || vnext->items().size() != 1)
        return base::fail("vless: settings need one \"vnext\" server");
    if (auto st = only(*set, {"vnext"}, "settings"); !st) return std::unexpected(st.error());
    const Value& srv = vnext->items()[0];
    if (auto st = only(srv, {"address", "port", "users"}, "vnext"); !st)
        return std::unexpected(st.error());
    const Value* addr = srv.find("address");
    const Value* port = srv.find("port");
    const Value* users = srv.find("users");
    // The range is checked on the 64-bit value, before the cast to 16 bits below; 65536 would
    // otherwise turn into port 0.
    if (!addr || !addr->isString() || !port || !port->toUint64() || *port->toUint64() > 65535)
        return base::fail("vless: vnext needs \"address\" and \"port\"");
    s.address = addr->str();
    s.port = static_cast<uint16_t>(*port->toUint64());
    if (!users || !users->isArray() || users->items().size() != 1)
        return base::fail("vless: vnext needs one user");
    const Value& u = users->items()[0];
    if (auto st = only(u, {"id", "flow", "encryption"}, "user"); !st)
        return std::unexpected(st.error());
    const Value* id = u.find("id");
    auto uuid = id && id->isString() ? parseUuid(id->str()) : std::nullopt;
    if (!uuid) return base::fail("vless: user \"id\" is not a UUID");
    s.user = *uuid;
    if (const Value* f = u.find("flow"); f && f->isString()) s.flow = f->str();
    if (!s.flow.empty() && s.flow != kVisionFlow)
        return base::fail("vless: unsupported flow \"" + s.flow + "\"");
    // A missing "encryption" is accepted; when present it has to be the string "none".
    if (const Value* e = u.find("encryption"); e && (!e->isString() || e->str() != "none"))
        return base::fail("vless: encryption must be \"none\"");

    const Value* ss = ob.find("streamSettings");
    if (!ss) return base::fail("vless: \"streamSettings\" missing");
    if (auto st = only(*ss, {"network", "security", "realitySettings", "xhttpSettings"},
                       "streamSettings");
        !st)
        return std::unexpected(st.error());
    // A missing network means raw TCP. Any other value has to be a known string, which is why the
    // str() call further down needs no type check of its own.
    const Value* net = ss->find("network");
    if (net &&
        (!net->isString() || (net->str() != "raw" && net->str() != "tcp" && net->str() != "xhttp")))
        return base::fail("vless: unsupported network \"" + std::string(net->raw()) + "\"");
    const Value* xs = ss->find("xhttpSettings");
    if (net && net->str() == "xhttp") {
        // xs can still be null here, as nothing above requires "xhttpSettings" for this network.
        auto xc = xhttp::buildConfig(xs);
        if (!xc) return std::unexpected(xc.error());
        s.xhttp = std::move(*xc);
    } else if (xs) {
        return base::fail("vless: \"xhttpSettings\" without network \"xhttp\"");
    }
    const Value* sec = ss->find("security");
    const Value* rs = ss->find("realitySettings");
    if (!sec || !sec->isString() || sec->str() != "reality" || !rs)
        return base::fail("vless: security must be \"reality\"");
    auto rc = reality::clientConfig(*rs);
    if (!rc) return std::unexpected(rc.error());
    s.reality = std::move(*rc);
    return s;
}

// The connection's one activity timer: touched whenever bytes move either way;
// its time-out shortens once a direction has ended. Each direction's read
// waits until the timer's end; shortening the time-out moves the deadlines of
// reads already waiting. A deadline is set again only once it has passed (the
// read then finds the timer touched meanwhile and waits on): touching only
// moves the end later, so an armed deadline is never past it.
class Activity {
  public:
    using Arm = std::function<void(base::SteadyTime)>;
    Activity(base::Duration timeout, Arm up, Arm down)
        : timeout_(timeout.count()), up_{std::move(up)}, down_{std::move(down)} {
        touch();
    }
    void touch() { last_ = base::SteadyClock::now().time_since_epoch().count(); }
    void setTimeout(base::Duration t) {
        base::Lock l(mu_);
        timeout_ = t.count();
        touch();
        set(up_);
        set(down_);
    }
    bool expired() const { return base::SteadyClock::now() >= end(); }
    // Under the lock, so a deadline set here never overwrites a shorter one
    // that setTimeout set meanwhile.
    void armUp() {
        base::Lock l(mu_);
        arm(up_);
    }
    void armDown() {
        base::Lock l(mu_);
        arm(down_);
    }

  private:
    struct Side {
        Arm set;
        base::SteadyTime armed{};
    };
    base::SteadyTime end() const {
        return base::SteadyTime(base::Duration(last_.load() + timeout_.load()));
    }
    void set(Side& s) OVRIN_REQUIRES(mu_) {
        s.armed = end();
        s.set(s.armed);
    }
    void arm(Side& s) OVRIN_REQUIRES(mu_) {
        if (s.armed <= base::SteadyClock::now()) set(s);
    }
    std::atomic<int64_t> last_{0}, timeout_;
    base::Mutex mu_;
    Side up_ OVRIN_GUARDED_BY(mu_);
    Side down_ OVRIN_GUARDED_BY(mu_);
};

class Vless final : public Outbound {
  public:
    Vless(Settings s, Xudp xudp, const OutboundEnv& env)
        : s_(std::move(s)), xudp_(std::move(xudp)), env_(env) {
        if (s_.xhttp) {
            // Every pooled connection is TCP to the server with REALITY; the
            // pool lives with the outbound, so stopping the core ends it.
            auto pool = std::make_shared<xhttp::XmuxManager>(
                [this](const base::Context& ctx) -> base::Result<net::ConnPtr> {
                    auto raw = env_.dialer->dial(ctx, s_.address, s_.port);
                    if (!raw) return std::unexpected(raw.error());
                    auto c = reality::RealityClient(std::move(*raw), s_.reality, ctx, s_.address);
                    if (!c) return std::unexpected(c.error());
                    return net::ConnPtr(std::move(*c));
                },
                env_.log);
            std::string host = s_.reality.ServerName.empty() ? s_.address : s_.reality.ServerName;
            xhttp_ = std::make_unique<xhttp::Transport>(*s_.xhttp, host, std::move(pool), env_.log);
        }
    }

    // Exactly one of the two application pointers given to run is set, and run tells a connection
    // from a packet flow by which one it is.
    base::Status handleTcp(const Session& s, net::Conn& app) override {
        return run(s, &app, nullptr);
    }
    base::Status handleUdp(const Session& s, PacketConn& app) override {
        return run(s, nullptr, &app);
    }

  private:
    bool vision() const { return s_.flow == kVisionFlow; }

    // The stream to the server; `reality` is its TLS layer when it runs on
    // one directly (raw TCP), which Vision needs.
    struct Stream {
        net::ConnPtr conn;
        reality::RealityConn* reality = nullptr;
    };

    // Makes one attempt. With XHTTP the transport gets its connections from the pool, whose dial
    // function adds REALITY, so no TLS layer is handed back for the stream itself.
    base::Result<Stream> dial(const base::Context& ctx) {
        if (xhttp_) {
            auto c = xhttp_->Dial(ctx, base::joinHostPort(s_.address, std::to_string(s_.port)));
            if (!c) return std::unexpected(c.error());
            return Stream{std::move(*c), nullptr};
        }
        auto raw = env_.dialer->dial(ctx, s_.address, s_.port);
        if (!raw) return std::unexpected(raw.error());
        auto c = reality::RealityClient(std::move(*raw), s_.reality, ctx, s_.address);
        if (!c) return std::unexpected(c.error());
        // Taken before ownership moves into the Stream. The object stays where it is, so the
        // pointer holds for as long as Stream::conn does.
        reality::RealityConn* r = c->get();
        return Stream{std::move(*c), r};
    }

    // Tries up to five times, waiting 200, 400, 800 and 1600 ms in between, 3 seconds in all
    // besides the dialling. An ended session stops it during a wait or after a failed attempt. The
    // last dial error is the one reported.
    base::Result<Stream> open(const Session& s) {
        base::Status last;
        auto backoff = std::chrono::milliseconds(200);
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0) {
                if (s.ctx.waitFor(backoff)) break;
                backoff *= 2;
            }
            // Each attempt gets the full handshake time-out, derived from the session's context so
            // that ending the session also ends the dial.
            auto [ctx, cancel] = base::Context::withTimeout(s.ctx, env_.timeouts.handshake);
            auto c = dial(ctx);
            cancel();
            if (c) return std::move(*c);
            last = std::unexpected(c.error());
            if (s.ctx.done()) break;
        }
        return base::fail(base::Error::wrap("failed to find an available destination",
                                            last ? base::kCanceled : last.error()));
    }

    base::Status run(const Session& s, net::Conn* app, PacketConn* papp) {
        const Destination& d = s.destination;
        bool udp = d.network == Network::Udp;
        if (vision() && udp && d.port == 443) return base::fail("Vision rejected UDP/443 traffic");
        if (vision() && xhttp_)
            return base::fail("Vision only supports TLS and REALITY directly for now.");
        Command cmd = udp ? Command::Udp : Command::Tcp;
        if (d.isDomain() && d.domain == kMuxHost) cmd = Command::Mux;
        if (udp && (vision() || (xudp_.fullCone && d.port != 53))) cmd = Command::Mux;
        std::array<uint8_t, 8> gid{};
        if (cmd == Command::Mux && udp && s.inboundTag == "tun") gid = globalId(xudp_, s.source);

        auto conn = open(s);
        if (!conn) return std::unexpected(conn.error());
        net::Conn& server = *conn->conn;
        reality::RealityConn* tls = conn->reality;
        auto regServer = net::interruptOnDone(s.ctx, server);

        Request req{s_.user, vision() ? std::string(kVisionFlow) : std::string(), cmd, d};
        auto header = encodeRequestHeader(req);
        if (!header)
            return base::fail(base::Error::wrap("failed to encode request header", header.error()));

        TrafficState ts(s_.user);
        VisionEncoder enc(ts, ts.outbound);
        VisionDecoder dec(ts, ts.outbound);
        std::atomic<bool> upDone{false}, downDone{false};
        auto setAppDeadline = [&](std::optional<base::SteadyTime> t) {
            if (app) app->setReadDeadline(t);
            if (papp) papp->setReadDeadline(t);
        };
        // The raw stream under the TLS layer takes the same deadline.
        Activity activity(env_.timeouts.idle, setAppDeadline,
                          [&](base::SteadyTime t) { server.setReadDeadline(t); });
        net::Conn* up = &server;  // switches to the raw stream on direct copy
        auto interruptAll = [&] {
            server.interrupt();
            if (app) app->interrupt();
            if (papp) papp->interrupt();
        };

        // Application bytes → the body as sent.
        bool firstUdp = true;
        auto body = [&](std::span<const uint8_t> data, const std::optional<base::AddrPort>& to,
                        Bytes& out) {
            Bytes frame;
            std::span<const uint8_t> b = data;
            if (cmd == Command::Mux) {
                Destination fd = d;
                bool named = false;
                if (to && !firstUdp && (!d.ip.valid() || *to != base::AddrPort(d.ip, d.port))) {
                    fd = Destination::udp(*to);
                    named = true;
                }
                if (!appendXudpFrame(frame, firstUdp, fd, gid, data, named)) return;
                firstUdp = false;
                b = frame;
            } else if (cmd == Command::Udp) {
                if (!appendUdpPacket(frame, data)) return;
                b = frame;
            }
            if (vision()) {
                Bytes v = enc.encode({Bytes(b.begin(), b.end())});
                out.insert(out.end(), v.begin(), v.end());
            } else {
                out.insert(out.end(), b.begin(), b.end());
            }
        };
        // Reads the application once; nullopt on its end.
        Bytes buf(cmd == Command::Tcp ? kUpBuf : 65535);
        auto readApp = [&](std::optional<base::AddrPort>& to) -> base::Result<size_t> {
            // The uplink task alone writes the writer fields it reads here.
            if (app)
                return app->read(
                    std::span(buf.data(), vision() && ts.outbound.isPadding ? kBuf : buf.size()));
            auto dg = papp->readFrom(buf);
            if (!dg) return std::unexpected(dg.error());
            to = dg->destination;
            return dg->size;
        };

        base::Status upSt;
        std::thread upTask([&] {
            upSt = [&]() -> base::Status {
                Bytes out = std::move(*header);
                setAppDeadline(base::SteadyClock::now() + std::chrono::milliseconds(500));
                std::optional<base::AddrPort> to;
                auto n = readApp(to);
                bool eof = false;
                if (n) {
                    body(std::span(buf.data(), *n), to, out);
                } else if (n.error().is(net::kIOTimeout)) {
                    if (vision())
                        out = [&] {
                            Bytes v = enc.encode({Bytes()});
                            out.insert(out.end(), v.begin(), v.end());
                            return out;
                        }();
                } else if (n.error().is(base::kEndOfStream)) {
                    eof = true;
                } else {
                    return std::unexpected(n.error());
                }
                if (auto st = server.write(out); !st)
                    return base::fail(
                        base::Error::wrap("failed to write A request payload", st.error()));
                while (!eof) {
                    activity.armUp();
                    auto r = readApp(to);
                    if (!r && r.error().is(net::kIOTimeout) && !activity.expired()) continue;
                    if (!r) {
                        // The timer running out once the downlink ended (or on a
                        // flow) ends the connection quietly.
                        if (r.error().is(base::kEndOfStream) ||
                            ((downDone || papp) && r.error().is(net::kIOTimeout)))
                            break;
                        return base::fail(
                            base::Error::wrap("failed to transfer request payload", r.error()));
                    }
                    if (ts.outbound.writerDirect) {
                        // Our close must not be a TLS alert on the raw stream.
                        up = &tls->tls().raw();
                        ts.outbound.writerDirect = false;
                        countDirect(false);
                    }
                    // Stream bytes go as they are once Vision is done with them.
                    std::span<const uint8_t> o(buf.data(), *r);
                    Bytes framed;
                    if (up == &server && (cmd != Command::Tcp || (vision() && !enc.passing()))) {
                        body(o, to, framed);
                        o = framed;
                    }
                    if (o.empty()) continue;
                    activity.touch();
                    if (auto st = up->write(o); !st)
                        return base::fail(
                            base::Error::wrap("failed to transfer request payload", st.error()));
                }
                if (cmd == Command::Tcp) (void)up->closeWrite();
                return {};
            }();
            upDone = true;
            if (!upSt)
                interruptAll();
            else
                activity.setTimeout(env_.timeouts.downlinkOnly);
        });

        base::Status downSt = [&]() -> base::Status {
            Bytes in(kDownBuf), pending;
            // Without Vision no record can be the last through TLS.
            if (!vision() && tls) tls->tls().setReadAhead(true);
            net::Conn* down = &server;
            bool headerDone = false;
            XudpReader xr;
            Bytes udpBuf;
            auto deliver = [&](std::span<const uint8_t> data) -> base::Status {
                if (app) return data.empty() ? base::Status{} : app->write(data);
                if (cmd == Command::Mux) {
                    xr.feed(data);
                    for (;;) {
                        auto p = xr.next();
                        if (!p) return std::unexpected(p.error());
                        if (!*p) return {};
                        base::AddrPort from =
                            (*p)->source ? *(*p)->source : base::AddrPort(d.ip, d.port);
                        (void)papp->writeTo((*p)->data, from);
                    }
                }
                udpBuf.insert(udpBuf.end(), data.begin(), data.end());
                size_t at = 0;
                while (udpBuf.size() - at >= 2) {
                    size_t l = static_cast<size_t>(udpBuf[at]) << 8 | udpBuf[at + 1];
                    if (udpBuf.size() - at - 2 < l) break;
                    (void)papp->writeTo(std::span(udpBuf.data() + at + 2, l),
                                        base::AddrPort(d.ip, d.port));
                    at += 2 + l;
                }
                udpBuf.erase(udpBuf.begin(), udpBuf.begin() + static_cast<ptrdiff_t>(at));
                return {};
            };
            for (;;) {
                activity.armDown();
                auto n = down->read(in);
                if (!n && n.error().is(net::kIOTimeout) && !activity.expired()) continue;
                if (!n) {
                    // Quiet for the downlink-only time after the uplink ended: done.
                    if (n.error().is(base::kEndOfStream) ||
                        (upDone && upSt && n.error().is(net::kIOTimeout)))
                        break;
                    return base::fail(
                        base::Error::wrap("failed to transfer response payload", n.error()));
                }
                std::span<const uint8_t> got(in.data(), *n);
                if (!headerDone) {
                    pending.insert(pending.end(), got.begin(), got.end());
                    auto h = decodeResponseHeader(pending);
                    if (!h)
                        return base::fail(
                            base::Error::wrap("failed to decode response header", h.error()));
                    if (!*h) continue;
                    headerDone = true;
                    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(**h));
                    if (vision() && dec.needMore(pending.size()) && !pending.empty()) continue;
                    got = pending;
                } else if (!pending.empty()) {
                    pending.insert(pending.end(), got.begin(), got.end());
                    if (vision() && dec.needMore(pending.size())) continue;
                    got = pending;
                }
                if (got.empty()) continue;
                activity.touch();
                base::Status st;
                if (vision() && down == &server && !dec.passing()) {
                    Bytes plain = dec.decode(got);
                    pending.clear();
                    if (dec.passing()) tls->tls().setReadAhead(true);
                    if (ts.outbound.readerDirect) {
                        Bytes rest = tls->tls().takeBuffered();
                        plain.insert(plain.end(), rest.begin(), rest.end());
                        down = &tls->tls().raw();
                        countDirect(true);
                    }
                    st = deliver(plain);
                } else {
                    st = deliver(got);
                    pending.clear();
                }
                if (!st) {
                    if (st.error().is(base::kEndOfStream)) break;
                    return base::fail(
                        base::Error::wrap("failed to transfer response payload", st.error()));
                }
            }
            if (app) (void)app->closeWrite();
            return {};
        }();
        downDone = true;
        if (!downSt)
            interruptAll();
        else
            activity.setTimeout(env_.timeouts.uplinkOnly);
        upTask.join();
        server.close();
        if (upSt && downSt) return {};
        const base::Status& first = !upSt ? upSt : downSt;
        return base::fail(
            base::Error::wrap("connection ends", net::contextError(s.ctx, first.error())));
    }

    Settings s_;
    Xudp xudp_;
    OutboundEnv env_;
    // Declared last and so destroyed first, while s_ and env_, which the pool's dial function
    // reads, still exist.
    std::unique_ptr<xhttp::Transport> xhttp_;
};

}  // namespace

OutboundFactory factory(Xudp xudp) {
    return
        [xudp](const Value& ob, const OutboundEnv& env) -> base::Result<std::unique_ptr<Outbound>> {
            auto s = parse(ob);
            if (!s) return std::unexpected(s.error());
            return std::make_unique<Vless>(std::move(*s), xudp, env);
        };
}

}  // namespace ovrin::proxy::vless
