/*
 * Forwards the WireGuard start, the figures and the stop to the engine runner's free functions,
 * whose engine belongs to the whole process, and records through setRunning which engine is up.
 */
#include "engines/engine_core.hpp"

#include "engines/core.hpp"

namespace ovrin::engines {

const base::Error kNoTovo =
    base::Error::sentinel("ovrincore: the proxy core is not part of this build");

EngineCore::~EngineCore() {
    engines::Stop();
}

base::Status EngineCore::StartWireGuard(const std::string& uapi, const connect::Adapter& adapter) {
    if (auto st = engines::StartWireGuard(uapi, adapter); !st) return st;
    // Reached only after a successful start, so a failed one leaves the record unchanged.
    setRunning("wireguard", adapter.DNS);
    return {};
}

base::Status EngineCore::StartTovo(const connect::Tovo&, const connect::Adapter&) {
    return std::unexpected(kNoTovo);
}

session::Figures EngineCore::Stats() {
    auto f = parseFigures(engines::Stats());
    return f ? *f : session::Figures{};
}

void EngineCore::Stop() {
    // Qualified to reach the runner's free function; a bare Stop() would call this method again
    // without end.
    engines::Stop();
    setRunning("");
}

}  // namespace ovrin::engines
