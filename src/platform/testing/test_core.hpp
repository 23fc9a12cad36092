// The platform core for tests that drive no engine: the engine runner's
// operations are not part of them.
#pragma once

#include "platform/core.hpp"

namespace ovrin::platform {

struct TestCore final : Core {
    using Core::Core;
    using Core::setRunning;
    base::Status StartWireGuard(const std::string&, const connect::Adapter&) override {
        return base::fail("no engine in this test");
    }
    base::Status StartTovo(const connect::Tovo&, const connect::Adapter&) override {
        return base::fail("no engine in this test");
    }
    session::Figures Stats() override { return {}; }
    void Stop() override {}
};

}  // namespace ovrin::platform
