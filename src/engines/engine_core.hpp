// The platform core with its engines: platform::Core (firewall, routes,
// probes, senders) plus the engine starts, figures and stop, which run on the
// engine runner. This is the object the service program hands its session.
#pragma once

#include "platform/core.hpp"

namespace ovrin::engines {

class EngineCore final : public platform::Core {
  public:
    using platform::Core::Core;
    ~EngineCore() override;

    base::Status StartWireGuard(const std::string& uapi, const connect::Adapter& adapter) override;
    base::Status StartTovo(const connect::Tovo& tovo, const connect::Adapter& adapter) override;
    session::Figures Stats() override;
    void Stop() override;
};

}  // namespace ovrin::engines
