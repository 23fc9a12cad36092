// The WireGuard engine: our device over the TUN adapter (the kernel's on
// Linux, Wintun on Windows), its UDP sockets pinned to the physical interface
// and recognised by the firewall as the service's own.
#include <algorithm>
#include <atomic>

#include "base/sync.hpp"
#include "engines/core.hpp"
#include "engines/tovo.hpp"
#include "engines/wintun_device.hpp"
#include "routing/routing.hpp"
#include "tun/tun.hpp"
#include "wg/device.hpp"

namespace ovrin::engines {

namespace {

constexpr uint32_t kNever = ~uint32_t(0);

std::atomic<uint32_t> gTunIndex{0};

// Keeps the device's sockets on the physical interface of each family.
class protectBind {
  public:
    explicit protectBind(wg::Device& dev) : dev_(dev) {}

    void rebind() {
        base::Lock lk(mu_);
        for (int i = 0; i < 2; ++i) {
            int family = i == 0 ? 4 : 6;
            uint32_t idx = defaultInterface(family, gTunIndex);
            if (last_[i] == idx) continue;
            // No physical default route: drop, never leak into the tunnel.
            bool hole = idx == 0;
            if (dev_.bindToInterface(family, idx, hole)) {
                last_[i] = idx;
                state_[i] = {true, idx, hole};
            }
        }
    }

    base::Status watch() {
        auto w = routing::watchDefault([this] { rebind(); });
        if (!w) return std::unexpected(w.error());
        base::Lock lk(watchMu_);
        watch_ = std::move(*w);
        return {};
    }

    void unwatch() {
        std::unique_ptr<routing::Watch> w;
        {
            base::Lock lk(watchMu_);
            w = std::move(watch_);
        }
        w.reset();  // joins the notification thread
    }

    std::array<Binding, 2> state() {
        base::Lock lk(mu_);
        return state_;
    }

  private:
    wg::Device& dev_;
    base::Mutex mu_;
    uint32_t last_[2] OVRIN_GUARDED_BY(mu_) = {kNever, kNever};
    std::array<Binding, 2> state_ OVRIN_GUARDED_BY(mu_){};
    base::Mutex watchMu_;
    std::unique_ptr<routing::Watch> watch_ OVRIN_GUARDED_BY(watchMu_);
};

struct Engine {
    std::unique_ptr<detail::wintunDevice> tun;
    std::unique_ptr<wg::Device> dev;
    std::unique_ptr<protectBind> bind;

    void close() {
        if (bind) bind->unwatch();
        if (dev) dev->close();  // closes the adapter wrapper with it
        if (tun) (void)tun->closeOnce();
    }
};

std::unique_ptr<Engine> gEngine OVRIN_GUARDED_BY(detail::runnerMu);
// Kept after a stop, for diagnostics.
std::array<Binding, 2> gLastBinding OVRIN_GUARDED_BY(detail::runnerMu){};

tun::Config tunConfig(const connect::Adapter& a) {
    tun::Config c;
    c.Name = a.Name;
    c.Desc = a.Name;
    c.MTU = uint32_t(a.MTU);
    c.Gateway = a.Addresses;
    c.DNS = a.DNS;
    c.AutoSystemRoutingTable = a.Routes;
    c.AutoSystemWfpBlockLeak = a.BlockLeak;
    return c;
}

base::Status failStart(Engine& e, base::Error err) {
    e.close();
    return std::unexpected(std::move(err));
}

}  // namespace

base::Status StartWireGuard(const std::string& uapi, const connect::Adapter& adapter) {
    base::Lock lk(detail::runnerMu);
    if (gEngine || detail::tovoRunningLocked()) return std::unexpected(kAlreadyRunning);

    auto tun = tun::NewTun(tunConfig(adapter));
    if (!tun) return std::unexpected(tun.error());
    auto e = std::make_unique<Engine>();
    std::string name = (*tun)->Name();
    e->tun = std::make_unique<detail::wintunDevice>(std::move(*tun), name, int(adapter.MTU));
    e->tun->onClose([] { gTunIndex = 0; });
    if (auto st = e->tun->adapter().Start(); !st) return failStart(*e, st.error());
    if (auto idx = e->tun->adapter().Index()) gTunIndex = *idx;
    // Neither TUN start replaces the process resolver (the service resolves
    // with its own resolvers), so there is nothing to put back here.

    e->dev = std::make_unique<wg::Device>(*e->tun, wg::makeBind());
    if (auto st = detail::markSockets(*e->dev); !st) return failStart(*e, st.error());
    if (auto st = e->dev->up(); !st) return failStart(*e, st.error());
    e->bind = std::make_unique<protectBind>(*e->dev);
    e->bind->rebind();
    if (auto st = e->bind->watch(); !st) return failStart(*e, st.error());
    e->tun->setWatch([b = e->bind.get()] { b->unwatch(); });
    if (auto st = e->dev->ipcSet(uapi); !st) return failStart(*e, st.error());
    gEngine = std::move(e);
    return {};
}

void Stop() {
    base::Lock lk(detail::runnerMu);
    detail::tovoStopLocked();
    if (!gEngine) return;
    gLastBinding = gEngine->bind->state();
    gEngine->close();
    gEngine.reset();
    detail::releaseMemory();
}

std::string Stats() {
    base::Lock lk(detail::runnerMu);
    Figures f;
    if (gEngine) {
        if (auto text = gEngine->dev->ipcGet()) f = scanGet(*text);
    }
    detail::tovoFiguresLocked(f.up, f.down);
    return figuresJSON(f);
}

bool detail::wireGuardRunningLocked() {
    return gEngine != nullptr;
}

bool WireGuardRunning() {
    base::Lock lk(detail::runnerMu);
    return gEngine != nullptr;
}

std::array<Binding, 2> boundInterfaces() {
    base::Lock lk(detail::runnerMu);
    return gEngine ? gEngine->bind->state() : gLastBinding;
}

uint32_t tunnelIndex() {
    return gTunIndex;
}

uint32_t defaultInterface(int family, uint32_t exclude) {
    auto routes = routing::routeTable(family);
    if (!routes) return 0;
    std::vector<routing::RouteRow> rows;
    for (const auto& r : *routes)
        if (r.dest.bits() == 0 && r.index != exclude) rows.push_back(r);
    auto pick = routing::pickDefault(rows, [](uint32_t index) -> std::optional<routing::IfRow> {
        auto r = routing::interfaceRow(index);
        if (!r) return std::nullopt;
        return *r;
    });
    // An interface's LUID is its index on Linux.
    return pick.found ? uint32_t(pick.luid) : 0;
}

}  // namespace ovrin::engines
