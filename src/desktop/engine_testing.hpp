// What the engine's tests share: fast timings and an engine on a folder.
#pragma once

#include <gtest/gtest.h>

#include "desktop/engine.hpp"
#include "desktop/testing.hpp"

namespace ovrin::desktop::testing {

using namespace std::chrono_literals;

// Whether only this user (and on Windows the system) may open `dir`: mode
// 0700 on Linux, a protected DACL granting no one else on Windows.
bool privateToThisUser(const std::filesystem::path& dir);

inline Timing fast() {
    Timing t;
    t.UnprotectGap = 30ms;
    t.PollFast = 5ms;
    t.PollSlow = 5ms;
    t.RefreshRetryGap = 10ms;
    return t;
}

inline std::unique_ptr<Engine> open(const TempDir& d, TestHost& h, FakeClock& c,
                                    Timing t = fast()) {
    auto e =
        Engine::New({.Dir = d.path, .Version = "1.0.4", .Host = &h, .Timing = t, .Now = c.clock()});
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    if (!e) return nullptr;
    return std::move(*e);
}

}  // namespace ovrin::desktop::testing
