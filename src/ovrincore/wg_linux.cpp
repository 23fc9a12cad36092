// The WireGuard engine on Linux: our device over the kernel TUN adapter, its
// UDP sockets pinned to the physical interface (SO_BINDTOIFINDEX) and marked
// as the service's own so the firewall lets them out, and the hooks that keep
// the service's other traffic outside the tunnel.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ovrincore/core.hpp"
#include "ovrincore/wintun_device.hpp"
#include "tovo/tun/tun.hpp"
#include "wg/device.hpp"
#include "wincore/firewall.hpp"
#include "winnet/iphelper.hpp"
#include "winnet/winnet.hpp"

#ifndef SO_BINDTOIFINDEX
// For C library headers that do not define the option yet.
#define SO_BINDTOIFINDEX 62
#endif

namespace ovrin::ovrincore {

namespace {

// Differs from every real index and from 0, which stands for no default route, so the first rebind
// passes each family on to the device, even when there is no route.
constexpr uint32_t kNever = ~uint32_t(0);

// Interface index of the tunnel adapter, 0 while there is none. Atomic because route notifications
// and outside sockets read it without taking gRunnerMu.
std::atomic<uint32_t> gTunIndex{0};

// Keeps the device's sockets on the physical interface of each family.
class protectBind {
  public:
    explicit protectBind(wg::Device& dev) : dev_(dev) {}

    // Looks up the default interface of each family with the tunnel left out and tells the device
    // only when it changed. If the default route moves from interface 2 to 3, the device gets
    // index 3; if it vanishes, it gets index 0 with hole set.
    void rebind() {
        std::lock_guard lk(mu_);
        for (int i = 0; i < 2; ++i) {
            int family = i == 0 ? 4 : 6;
            uint32_t idx = defaultInterface(family, gTunIndex);
            if (last_[i] == idx) continue;
            // No physical default route: drop, never leak into the tunnel.
            bool hole = idx == 0;
            // Remembered only on success, so after a failed bind the next default route change
            // tries again.
            if (dev_.bindToInterface(family, idx, hole)) {
                last_[i] = idx;
                state_[i] = {true, idx, hole};
            }
        }
    }

    base::Status watch() {
        auto w = winnet::watchRoutes([this](const winnet::RouteRow& r) {
            if (r.dest.bits() == 0) rebind();
        });
        if (!w) return std::unexpected(w.error());
        std::lock_guard lk(watchMu_);
        watch_ = std::move(*w);
        return {};
    }

    void unwatch() {
        std::unique_ptr<winnet::Watch> w;
        {
            // The watch is taken out under the lock but destroyed after it, so the join does not
            // happen with watchMu_ held. A second call finds nothing and does nothing, which
            // matters because both Engine::close and the adapter's hook call this.
            std::lock_guard lk(watchMu_);
            w = std::move(watch_);
        }
        w.reset();  // joins the notification thread
    }

    std::array<Binding, 2> state() {
        std::lock_guard lk(mu_);
        return state_;
    }

  private:
    wg::Device& dev_;
    std::mutex mu_;
    // The index last accepted by the device for each family, IPv4 first. state_ holds the same
    // result in the form given to callers; mu_ guards both.
    uint32_t last_[2] = {kNever, kNever};
    std::array<Binding, 2> state_{};
    std::mutex watchMu_;
    std::unique_ptr<winnet::Watch> watch_;
};

// The parts of one running tunnel. Each refers to the one declared before it, the device to the
// adapter and the binder to the device, so the declaration order matters: members are destroyed in
// reverse.
struct Engine {
    std::unique_ptr<detail::wintunDevice> tun;
    std::unique_ptr<wg::Device> dev;
    std::unique_ptr<protectBind> bind;

    void close() {
        // The watch goes first, since its callback calls into the device. The null checks let a
        // start that failed halfway use the same path.
        if (bind) bind->unwatch();
        if (dev) dev->close();  // closes the adapter wrapper with it
        if (tun) (void)tun->closeOnce();
    }
};

// Guards gEngine and gLastBinding and is held through a whole start or stop, so these never
// overlap, and Stats waits for them to finish.
std::mutex gRunnerMu;
std::unique_ptr<Engine> gEngine;
std::array<Binding, 2> gLastBinding{};  // kept after a stop, for diagnostics

tovo::tun::Config tunConfig(const proto::Adapter& a) {
    tovo::tun::Config c;
    c.Name = a.Name;
    c.Desc = a.Name;
    c.MTU = uint32_t(a.MTU);
    c.Gateway = a.Addresses;
    c.DNS = a.DNS;
    c.AutoSystemRoutingTable = a.Routes;
    c.AutoSystemWfpBlockLeak = a.BlockLeak;
    return c;
}

// Undoes a partial start. gEngine has not been set at that point, so a later start is not refused
// as already running.
base::Status failStart(Engine& e, base::Error err) {
    e.close();
    return std::unexpected(std::move(err));
}

}  // namespace

base::Status StartWireGuard(const std::string& uapi, const proto::Adapter& adapter) {
    std::lock_guard lk(gRunnerMu);
    if (gEngine) return std::unexpected(kAlreadyRunning);

    auto tun = tovo::tun::NewTun(tunConfig(adapter));
    if (!tun) return std::unexpected(tun.error());
    auto e = std::make_unique<Engine>();
    std::string name = (*tun)->Name();
    e->tun = std::make_unique<detail::wintunDevice>(std::move(*tun), name, int(adapter.MTU));
    // Registered before Start, so the index is cleared on closing even if a later step fails.
    e->tun->onClose([] { gTunIndex = 0; });
    if (auto st = e->tun->adapter().Start(); !st) return failStart(*e, st.error());
    // Must be known before the first rebind, which would otherwise be able to choose the tunnel
    // itself as the physical interface.
    if (auto idx = e->tun->adapter().Index()) gTunIndex = *idx;
    // The Linux TUN start leaves the process resolver alone, so there is
    // nothing to put back here.

    e->dev = std::make_unique<wg::Device>(*e->tun, wg::makeBind());
    // The service mark lets the sockets past the kill switch and leak filters.
    if (auto st = e->dev->ipcSet("fwmark=" + std::to_string(wincore::kServiceMark) + "\n"); !st)
        return failStart(*e, st.error());
    if (auto st = e->dev->up(); !st) return failStart(*e, st.error());
    e->bind = std::make_unique<protectBind>(*e->dev);
    e->bind->rebind();
    if (auto st = e->bind->watch(); !st) return failStart(*e, st.error());
    // The hook holds a plain pointer to the binder that the Engine owns, so it must not be called
    // once the Engine is destroyed.
    e->tun->setWatch([b = e->bind.get()] { b->unwatch(); });
    // The caller's configuration comes last, after the mark, the first rebind and the route watch.
    if (auto st = e->dev->ipcSet(uapi); !st) return failStart(*e, st.error());
    // Published only after every step has succeeded, so code that finds gEngine set can use tun,
    // dev and bind without null checks.
    gEngine = std::move(e);
    return {};
}

void Stop() {
    std::lock_guard lk(gRunnerMu);
    if (!gEngine) return;
    // Copied before the engine is destroyed, so boundInterfaces can still answer afterwards.
    // Without an engine, Stop returns early and leaves the earlier copy alone.
    gLastBinding = gEngine->bind->state();
    gEngine->close();
    gEngine.reset();
}

std::string Stats() {
    std::lock_guard lk(gRunnerMu);
    Figures f;
    if (gEngine) {
        // With no engine, or when the device cannot be read, the default figures are reported
        // instead of an error.
        if (auto text = gEngine->dev->ipcGet()) f = scanGet(*text);
    }
    return figuresJSON(f);
}

bool WireGuardRunning() {
    std::lock_guard lk(gRunnerMu);
    return gEngine != nullptr;
}

std::array<Binding, 2> boundInterfaces() {
    std::lock_guard lk(gRunnerMu);
    return gEngine ? gEngine->bind->state() : gLastBinding;
}

uint32_t tunnelIndex() {
    return gTunIndex;
}

// Finds a tunnel by its interface name, for callers that see gTunIndex at 0. Returns 0 when no
// name matches or the interfaces cannot be listed.
uint32_t tovoTunIndex() {
    auto rows = winnet::interfaces();
    if (!rows) return 0;
    for (const auto& r : *rows)
        if (r.alias == kTunnelDescription || r.alias == kTunnelFriendlyName) return r.index;
    return 0;
}

// Collects the family's default routes except those through `exclude` and lets pickDefault choose
// among them. The result is 0 both when no route is left and when the table cannot be read. Linux
// interface indexes start at 1, so an `exclude` of 0 leaves nothing out.
uint32_t defaultInterface(int family, uint32_t exclude) {
    auto routes = winnet::routeTable(family);
    if (!routes) return 0;
    std::vector<winnet::RouteRow> rows;
    for (const auto& r : *routes)
        if (r.dest.bits() == 0 && r.index != exclude) rows.push_back(r);
    auto pick = winnet::pickDefault(rows, [](uint32_t index) -> std::optional<winnet::IfRow> {
        auto r = winnet::interfaceRow(index);
        if (!r) return std::nullopt;
        return *r;
    });
    // An interface's LUID is its index on Linux.
    return pick.found ? uint32_t(pick.luid) : 0;
}

uint32_t PhysicalInterface() {
    uint32_t tun = gTunIndex;
    if (tun == 0) tun = tovoTunIndex();
    // Only the IPv4 default route is consulted, and OutsideTunnel uses the answer for IPv6 sockets
    // too.
    return defaultInterface(4, tun);
}

// Besides the interface being up, this requires both halves of the IPv4 space to be routed to it.
bool AdapterUp() {
    uint32_t idx = gTunIndex;
    if (idx == 0) idx = tovoTunIndex();
    if (idx == 0) return false;
    auto row = winnet::interfaceRow(idx);
    if (!row || !row->up) return false;
    auto routes = winnet::routeTable(4);
    if (!routes) return false;
    auto has = [&](const char* p) {
        // Dereferenced below without a check, so `p` must be a valid prefix; both callers pass
        // literals.
        auto want = base::Prefix::parse(p);
        for (const auto& r : *routes)
            if (r.index == idx && r.dest == *want && (!r.next.valid() || r.next.isUnspecified()))
                return true;
        return false;
    };
    return has("0.0.0.0/1") && has("128.0.0.0/1");
}

base::Status OutsideTunnel(std::string_view network, std::string_view, net::Handle fd) {
    uint32_t idx = PhysicalInterface();
    if (idx == 0) return {};
    (void)network;  // one option binds both families on Linux
    // Binding and marking are both attempted even if the first fails, so the caller gets both
    // errors; a single one is returned unjoined.
    std::vector<base::Error> errs;
    int i = int(idx);
    if (setsockopt(int(fd), SOL_SOCKET, SO_BINDTOIFINDEX, &i, sizeof i) != 0)
        errs.push_back(base::Error::os("SO_BINDTOIFINDEX", errno));
    if (auto st = wincore::markService(int(fd)); !st) errs.push_back(st.error());
    if (errs.empty()) return {};
    return std::unexpected(errs.size() == 1 ? errs[0] : base::Error::join(errs));
}

net::SocketControl outsideControl() {
    return [](net::Handle fd, const base::AddrPort& remote) {
        return OutsideTunnel(remote.addr().unmap().is4() ? "tcp4" : "tcp6", remote.toString(), fd);
    };
}

// ---- UDP ------------------------------------------------------------------------

namespace {

// A connected UDP socket that owns its descriptor; fd_ is -1 once closed. read takes the lock only
// to copy the descriptor, so a waiting reader does not hold up write or close.
class UdpConn final : public Datagram {
  public:
    explicit UdpConn(int fd) : fd_(fd) {}
    ~UdpConn() override { close(); }

    base::Status write(std::span<const uint8_t> d) override {
        std::lock_guard lk(mu_);
        if (fd_ < 0) return base::fail("udp: closed");
        if (::send(fd_, d.data(), d.size(), 0) < 0) return base::failOs("udp send", errno);
        return {};
    }

    base::Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf) override {
        for (;;) {
            int fd;
            {
                std::lock_guard lk(mu_);
                fd = fd_;
            }
            if (fd < 0) return base::fail("udp: closed");
            if (ctx.done()) return std::unexpected(*ctx.err());
            int wait = 100;  // slices, so a cancel is seen soon
            if (auto dl = ctx.deadline()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *dl - base::SteadyClock::now());
                // With 250 ms left it waits 100, with 30 ms left it waits 30. A deadline already
                // past gives 0, because poll takes a negative timeout as waiting without end.
                wait = int(std::clamp<int64_t>(left.count(), 0, 100));
            }
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, wait);
            if (r < 0 && errno != EINTR) return base::failOs("udp poll", errno);
            if (r <= 0) continue;
            // poll can report a datagram that the kernel then discards for a bad checksum. Without
            // MSG_DONTWAIT the recv could block there, beyond the reach of the context.
            ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            // Zero is a valid result: an empty datagram, not the end of a stream.
            if (n >= 0) return size_t(n);
            // A refused earlier datagram shows up here; keep listening.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
            return base::failOs("udp recv", errno);
        }
    }

    void close() override {
        std::lock_guard lk(mu_);
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close, such as the destructor's after an explicit one, do nothing instead
        // of closing a number the process may have reused.
        fd_ = -1;
    }

  private:
    std::mutex mu_;
    int fd_;
};

}  // namespace

base::Result<std::unique_ptr<Datagram>> udpDial(const base::AddrPort& to,
                                                const net::SocketControl& control) {
    auto a = to.addr().unmap();
    sockaddr_storage ss{};
    socklen_t len;
    if (a.is4()) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(to.port());
        auto b = a.as4();
        std::memcpy(&s->sin_addr, b.data(), 4);
        len = sizeof *s;
    } else {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(to.port());
        std::memcpy(&s->sin6_addr, a.as16().data(), 16);
        len = sizeof *s;
    }
    int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::failOs("udp socket", errno);
    // Owns the descriptor from here on, so the error returns below close it.
    auto conn = std::make_unique<UdpConn>(fd);
    // Has to run before connect, which looks up the route and fixes the source address; an
    // interface chosen later would not change that address.
    if (control) {
        if (auto st = control(fd, base::AddrPort(a, to.port())); !st)
            return std::unexpected(st.error());
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0)
        return base::failOs("udp connect " + to.toString(), errno);
    return std::unique_ptr<Datagram>(std::move(conn));
}

// ---- the outside resolver ---------------------------------------------------------

net::Resolver outsideResolver() {
    return [](const base::Context& ctx,
              const std::string& host) -> base::Result<std::vector<base::Addr>> {
        // The servers are read for each lookup: they change with the network.
        std::vector<base::AddrPort> servers;
        // If the file cannot be opened, the list simply stays empty.
        std::ifstream f(tovo::tun::kResolverFile);
        for (std::string line; std::getline(f, line);) {
            std::istringstream in(line);
            std::string key, value;
            in >> key >> value;
            if (key != "nameserver") continue;
            if (auto a = base::Addr::parse(value))
                servers.emplace_back(a->unmap().withoutZone(), 53);
        }
        auto resolve = stubResolver(
            servers,
            [](const base::AddrPort& s) -> base::Result<std::unique_ptr<Datagram>> {
                // A server on the skip list is refused with kTunnelDNS before any socket is made.
                if (tovo::tun::IsSkippedDNSServer(s.toString())) return std::unexpected(kTunnelDNS);
                // Each query socket goes through OutsideTunnel before it connects, so lookups take
                // the physical interface when there is one.
                return udpDial(s, [](net::Handle fd, const base::AddrPort& to) {
                    return OutsideTunnel(to.addr().is4() ? "udp4" : "udp6", to.toString(), fd);
                });
            },
            false);
        return resolve(ctx, host);
    };
}

}  // namespace ovrin::ovrincore
