// The portable parts of the runner: figures, the resend-once datagram
// wrapper, the small UDP stub resolver and the WireGuard probe.
#include "ovrincore/core.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "hosts/dns.hpp"
#include "net/tls.hpp"

namespace ovrin::ovrincore {

const base::Error kAlreadyRunning = base::Error::sentinel("ovrincore: already running");
const base::Error kTunnelDNS = base::Error::sentinel("ovrincore: a DNS server of the tunnel");

// ---- figures -------------------------------------------------------------------

namespace {
// Accepts a whole string of decimal digits and gives 0 for anything else. "12x" stops before the
// end, "-3" fails because the target is unsigned, and 9223372036854775808 is one above INT64_MAX.
int64_t number(std::string_view s) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > uint64_t(INT64_MAX)) return 0;
    return int64_t(v);
}
}  // namespace

Figures scanGet(std::string_view text) {
    Figures f;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still processed; the text then becomes empty and ends
        // the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        auto value = [&](std::string_view key) -> std::optional<std::string_view> {
            if (!line.starts_with(key)) return std::nullopt;
            return line.substr(key.size());
        };
        if (auto v = value("tx_bytes=")) {
            f.up += number(*v);
        } else if (auto v = value("rx_bytes=")) {
            f.down += number(*v);
        } else if (auto v = value("last_handshake_time_sec=")) {
            // Taking the maximum lets a peer without a handshake, or with an unreadable time,
            // contribute 0 without hiding another peer's value.
            f.handshake = std::max(f.handshake, number(*v));
        }
    }
    return f;
}

// The members are written in a fixed order, and a test compares the text exactly.
std::string figuresJSON(const Figures& f) {
    base::json::Writer w;
    w.beginObject().member("down", f.down).member("up", f.up).member("wgHandshakeAt", f.handshake);
    w.endObject();
    return w.take();
}

base::Result<Figures> parseFigures(std::string_view json) {
    auto v = base::json::parse(json);
    if (!v) return std::unexpected(v.error());
    Figures f;
    base::json::Reader r(*v);
    r.get("down", f.down).get("up", f.up).get("wgHandshakeAt", f.handshake);
    // The status is checked once after all three reads, so figures are returned only when the
    // reader reports no error.
    if (auto st = r.status(); !st) return std::unexpected(st.error());
    return f;
}

// ---- again -----------------------------------------------------------------------

namespace {

// Sends each datagram at once and leaves a copy for a worker thread to send later. The worker
// starts with the first write, so an unused wrapper costs no thread. inner_ must accept a write
// from the worker while the caller is in read() or write().
class Again final : public Datagram {
  public:
    Again(std::unique_ptr<Datagram> inner, std::chrono::milliseconds delay)
        : inner_(std::move(inner)), delay_(delay) {}
    ~Again() override { close(); }

    base::Status write(std::span<const uint8_t> d) override {
        // Sent before taking mu_, and this result is what the caller gets. The copy is queued even
        // when the first attempt failed.
        auto st = inner_->write(d);
        std::lock_guard lk(mu_);
        // After close() nobody would join a new worker, so nothing may be queued or started then.
        if (closed_) return st;
        // The bytes are copied because the caller's buffer need not outlive this call. The delay
        // is constant, so appending keeps the queue sorted by due time.
        pending_.push_back({std::chrono::steady_clock::now() + delay_, {d.begin(), d.end()}});
        if (!worker_.joinable()) worker_ = std::thread([this] { resend(); });
        cv_.notify_all();
        return st;
    }

    base::Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf) override {
        return inner_->read(ctx, buf);
    }

    // Drops the copies not yet sent. Repeated calls return early, which lets the destructor call
    // it after an explicit close.
    void close() override {
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            closed_ = true;
            cv_.notify_all();
        }
        // Joined without mu_, which the worker needs in order to leave its loop, and before inner_
        // is closed, so no copy is written to a closed socket.
        if (worker_.joinable()) worker_.join();
        inner_->close();
    }

  private:
    struct Later {
        std::chrono::steady_clock::time_point at;
        std::vector<uint8_t> bytes;
    };

    // The worker's loop. It holds mu_ except while waiting, even during the resend itself, so
    // close() cannot get past a write in progress.
    void resend() {
        std::unique_lock lk(mu_);
        while (!closed_) {
            if (pending_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto at = pending_.front().at;
            // Returns true only for a close; a notification from a new write just resumes the
            // wait. That is enough, as the front entry is due first: writes at 0 s and 0.4 s with
            // a delay of 1 s go out again at 1 s and 1.4 s.
            if (cv_.wait_until(lk, at, [&] { return closed_; })) break;
            if (std::chrono::steady_clock::now() < at) continue;
            Later l = std::move(pending_.front());
            pending_.pop_front();
            (void)inner_->write(l.bytes);  // the copy's result does not matter
        }
    }

    std::unique_ptr<Datagram> inner_;
    std::chrono::milliseconds delay_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Later> pending_;
    bool closed_ = false;
    std::thread worker_;
};

}  // namespace

std::unique_ptr<Datagram> again(std::unique_ptr<Datagram> inner, std::chrono::milliseconds delay) {
    return std::make_unique<Again>(std::move(inner), delay);
}

// ---- the stub resolver -------------------------------------------------------------

namespace {

// Bounds the A and AAAA queries to one server together, so a silent server delays the next by at
// most this long.
constexpr auto kPerServer = std::chrono::seconds(5);

// Sends one query and waits for its answer until ctx ends. An answer without usable records is a
// success with an empty list, which the resolver below turns into "no address".
base::Result<std::vector<base::Addr>> ask(const base::Context& ctx, Datagram& d,
                                          const std::string& name, uint16_t type) {
    hosts::dns::Message q;
    uint8_t id[2];
    base::randomFill(id);
    q.ID = uint16_t(id[0] << 8 | id[1]);
    q.Flags = hosts::dns::kFlagRD;
    // The trailing dot makes the name fully qualified: "lab.test" is asked as "lab.test.".
    q.Questions.push_back({name.ends_with('.') ? name : name + ".", type, hosts::dns::kClassIN});
    auto wire = hosts::dns::pack(q);
    if (!wire) return std::unexpected(wire.error());
    if (auto st = d.write(std::span(reinterpret_cast<const uint8_t*>(wire->data()), wire->size()));
        !st)
        return std::unexpected(st.error());
    std::vector<uint8_t> buf(4096);
    for (;;) {
        auto n = d.read(ctx, buf);
        if (!n) return std::unexpected(n.error());
        auto m = hosts::dns::unpack(std::string_view(reinterpret_cast<char*>(buf.data()), *n));
        // Strays (the resent query's second answer, a spoofed reply) are skipped.
        if (!m || m->ID != q.ID || !(m->Flags & 0x8000)) continue;
        int rcode = m->Flags & 0x000f;
        if (rcode == 3) return base::fail("no such host " + name);
        if (rcode != 0) return base::fail("dns error " + std::to_string(rcode) + " for " + name);
        std::vector<base::Addr> out;
        for (const auto& r : m->Answers) {
            // Skips other record types, such as the CNAMEs that may precede the addresses.
            if (r.Type != type || r.Class != hosts::dns::kClassIN) continue;
            // The length check guarantees that the copy below fits the fixed array.
            if (type == hosts::dns::kTypeA && r.Data.size() == 4) {
                std::array<uint8_t, 4> b;
                std::copy(r.Data.begin(), r.Data.end(), b.begin());
                out.push_back(base::Addr::v4(b));
            } else if (type == hosts::dns::kTypeAAAA && r.Data.size() == 16) {
                std::array<uint8_t, 16> b;
                std::copy(r.Data.begin(), r.Data.end(), b.begin());
                out.push_back(base::Addr::v6(b).unmap());
            }
        }
        return out;
    }
}

}  // namespace

// The returned function owns its server list and dialer, so it may outlive this call. Servers are
// tried in order and the first that gives an address without an error wins.
net::Resolver stubResolver(std::vector<base::AddrPort> servers, DatagramDial dial, bool v4only) {
    return [servers = std::move(servers), dial = std::move(dial), v4only](
               const base::Context& ctx,
               const std::string& host) -> base::Result<std::vector<base::Addr>> {
        if (auto a = base::Addr::parse(host)) {
            if (v4only && !a->unmap().is4()) return base::fail("no IPv4 address for " + host);
            return std::vector<base::Addr>{a->unmap()};
        }
        std::vector<base::Error> errs;
        for (const auto& s : servers) {
            if (ctx.done()) break;
            auto d = dial(s);
            if (!d) {
                errs.push_back(d.error());
                continue;
            }
            auto [c, cancel] = base::Context::withTimeout(ctx, kPerServer);
            // Collected per server, so an answer never mixes addresses from two servers. An error
            // in either query moves on to the next one.
            std::vector<base::Addr> all;
            std::optional<base::Error> err;
            for (uint16_t t : {hosts::dns::kTypeA, hosts::dns::kTypeAAAA}) {
                if (t == hosts::dns::kTypeAAAA && v4only) break;
                auto got = ask(c, **d, host, t);
                if (!got) {
                    err = got.error();
                    break;
                }
                all.insert(all.end(), got->begin(), got->end());
            }
            (*d)->close();
            cancel();
            if (!err && !all.empty()) return all;
            errs.push_back(err ? *err : base::Error("no address for " + host));
        }
        // Once the caller's context has ended, its error takes precedence over the collected ones,
        // so callers can recognise a deadline.
        if (ctx.done()) return std::unexpected(*ctx.err());
        if (errs.empty()) return base::fail("no DNS server for " + host);
        return std::unexpected(errs.size() == 1 ? errs[0] : base::Error::join(errs));
    };
}

// ---- the WireGuard probe ------------------------------------------------------------

base::Status ProbeWireGuard(const base::Context& ctx, const std::string& host,
                            const std::string& dns) {
    auto server = base::AddrPort::parse(dns);
    if (!server) return base::fail("ovrincore: bad dns server " + dns);
    net::Dialer dialer;
    // Every query goes to the tunnel's server over the tunnel's routes; each
    // datagram is sent twice so a handshake still in progress costs one second.
    dialer.Resolve = stubResolver(
        {*server},
        [](const base::AddrPort& s) -> base::Result<std::unique_ptr<Datagram>> {
            auto d = udpDial(s);
            if (!d) return std::unexpected(d.error());
            return again(std::move(*d));
        },
        true);
    auto conn = dialer.dial(ctx, host, 443);
    if (!conn) return std::unexpected(conn.error());
    // HandshakeTimeout stays zero, so ctx alone limits the handshake.
    net::TlsConfig cfg;
    cfg.ServerName = host;
    auto tls = net::tlsClient(ctx, std::move(*conn), cfg);
    if (!tls) return std::unexpected(tls.error());
    (*tls)->close();
    return {};
}

}  // namespace ovrin::ovrincore
