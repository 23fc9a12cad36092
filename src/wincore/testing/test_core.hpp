// The platform core for tests that drive no engine: the engine runner's
// operations are not part of them.
#pragma once

#include "wincore/core.hpp"

namespace ovrin::wincore {

struct TestCore final : Core {
    using Core::Core;
    using Core::setRunning;
    base::Status StartWireGuard(const std::string&, const proto::Adapter&) override {
        return base::fail("no engine in this test");
    }
    base::Status StartTovo(const proto::Tovo&, const proto::Adapter&) override {
        return base::fail("no engine in this test");
    }
    tunnel::Figures Stats() override { return {}; }
    void Stop() override {}
};

}  // namespace ovrin::wincore
