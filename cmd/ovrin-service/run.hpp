// Serving the pipe until the process is told to stop, in the foreground
// ("run") or as the service the manager started.
#pragma once

#include <functional>
#include <string>

#include "serve.hpp"

namespace ovrin::service {

inline constexpr const char* kBuild = OVRIN_BUILD;
// How long a stop waits for the session to end its run.
inline constexpr auto kStopWait = std::chrono::seconds(20);

struct RunOptions {
    bool service = false;  // started by the manager: log to the journal, guard hangs
    std::string bind;      // the core's outbound interface; empty for the default route's
};

// What the connections are served by, and how it is shut.
struct Serving {
    Handler handler;
    std::function<void()> close;  // ends any run and lifts the block; nothing may begin after
};

// Removes the bypass routes an earlier run left behind.
void purge();

// The session and its core. abort, when set, is the hang guard.
Serving makeServing(const RunOptions& opts, std::function<void()> abort);

// Listens on pipe::path() and serves until SIGTERM or SIGINT; returns the
// exit status.
int run(const RunOptions& opts);

}  // namespace ovrin::service
