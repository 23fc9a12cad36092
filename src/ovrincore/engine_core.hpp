// The platform core with its engines: wincore::Core (firewall, routes,
// probes, senders) plus the engine starts, figures and stop, which run on the
// engine runner. This is the object the service program hands its session.
#pragma once

#include "wincore/core.hpp"

namespace ovrin::ovrincore {

// The proxy core is not linked into this build yet; its start says so.
extern const base::Error kNoTovo;  // "ovrincore: the proxy core is not part of this build"

class EngineCore final : public wincore::Core {
  public:
    using wincore::Core::Core;
    ~EngineCore() override;

    base::Status StartWireGuard(const std::string& uapi, const proto::Adapter& adapter) override;
    base::Status StartTovo(const proto::Tovo& tovo, const proto::Adapter& adapter) override;
    tunnel::Figures Stats() override;
    void Stop() override;
};

}  // namespace ovrin::ovrincore
