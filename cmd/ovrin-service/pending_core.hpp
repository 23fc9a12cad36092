// The session's engine interface in a build that has no network core for
// this platform yet. What needs the core fails with kNoCore, so a start ends
// as a failed tunnel instead of pretending; what can be answered from the
// machine (the default-route interface, whether a process still runs as its
// user) is answered for real.
#pragma once

#include "tunnel/core.hpp"

namespace ovrin::service {

extern const base::Error kNoCore;  // "the network core is not part of this build"

class PendingCore final : public tunnel::Core {
  public:
    bool Adapter() override { return false; }
    bool Alive(uint32_t pid, const std::string& owner) override;
    base::Status Block(bool on) override;
    base::Status Gate(bool on) override;
    tunnel::Uplink Interface() override;
    hosts::Sender Outside() override;
    base::Status Probe(const base::Context& ctx, const std::string& host) override;
    void Routes(std::vector<base::Prefix> prefixes, std::function<void()> onChange) override;
    base::Status StartWireGuard(const std::string& uapi, const proto::Adapter& adapter) override;
    base::Status StartTovo(const proto::Tovo& tovo, const proto::Adapter& adapter) override;
    tunnel::Figures Stats() override { return {}; }
    void Stop() override {}
    hosts::Sender Through() override;
};

}  // namespace ovrin::service
