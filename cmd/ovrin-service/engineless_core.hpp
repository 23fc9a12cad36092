// The platform core for a build without the engine runner: firewall, routes,
// probes, senders and the owner's liveness are the platform's own; the engine
// operations fail with kNoEngine, so a start ends as a failed tunnel rather
// than pretending to connect.
#pragma once

#include "wincore/core.hpp"

namespace ovrin::service {

extern const base::Error kNoEngine;  // "no tunnel engine in this build"

class EnginelessCore final : public wincore::Core {
  public:
    base::Status StartWireGuard(const std::string& uapi, const proto::Adapter& adapter) override;
    base::Status StartTovo(const proto::Tovo& tovo, const proto::Adapter& adapter) override;
    tunnel::Figures Stats() override { return {}; }
    void Stop() override {}
};

}  // namespace ovrin::service
