#include "engines/engine_core.hpp"

#include "engines/core.hpp"
#include "engines/tovo.hpp"
#include "routing/routing.hpp"

namespace ovrin::engines {

EngineCore::~EngineCore() {
    engines::Stop();
}

base::Status EngineCore::StartWireGuard(const std::string& uapi, const connect::Adapter& adapter) {
    if (auto st = engines::StartWireGuard(uapi, adapter); !st) return st;
    setRunning("wireguard", adapter.DNS);
    return {};
}

base::Status EngineCore::StartTovo(const connect::Tovo& tovo, const connect::Adapter& adapter) {
    auto doc = tovo.TovoConfig(adapter, Bind.empty() ? routing::DefaultName() : Bind);
    if (!doc) return std::unexpected(doc.error());
    if (auto st = engines::StartTovo(*doc); !st) return st;
    setRunning("tovo", adapter.DNS, {.fetch = engines::TovoFetch, .probe = engines::ProbeTovo});
    return {};
}

session::Figures EngineCore::Stats() {
    auto f = parseFigures(engines::Stats());
    return f ? *f : session::Figures{};
}

void EngineCore::Stop() {
    engines::Stop();
    setRunning("");
}

}  // namespace ovrin::engines
