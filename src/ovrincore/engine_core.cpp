/*
 * Passes the engine starts, figures and stop on to the namespace's free functions and keeps the
 * base core's running state in step: it is set only once a WireGuard start has succeeded and
 * emptied after a stop.
 */
#include "ovrincore/engine_core.hpp"

#include "ovrincore/core.hpp"

namespace ovrin::ovrincore {

const base::Error kNoTovo =
    base::Error::sentinel("ovrincore: the proxy core is not part of this build");

EngineCore::~EngineCore() {
    // Ends an engine that is still running when the object goes away.
    ovrincore::Stop();
}

base::Status EngineCore::StartWireGuard(const std::string& uapi, const proto::Adapter& adapter) {
    if (auto st = ovrincore::StartWireGuard(uapi, adapter); !st) return st;
    setRunning("wireguard", adapter.DNS);
    return {};
}

base::Status EngineCore::StartTovo(const proto::Tovo&, const proto::Adapter&) {
    return std::unexpected(kNoTovo);
}

tunnel::Figures EngineCore::Stats() {
    auto f = parseFigures(ovrincore::Stats());
    if (!f) return {};
    return {f->up, f->down, f->handshake};
}

void EngineCore::Stop() {
    ovrincore::Stop();
    setRunning("");
}

}  // namespace ovrin::ovrincore
