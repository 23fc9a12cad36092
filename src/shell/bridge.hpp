// The bridge between the page and the program. The page posts one text per
// call, {"id": n, "name": operation, "args": JSON array text}; the program
// answers by running window.__ovrinHost.reply(id, ok, text) in the page, and
// pushes events with window.__ovrinHost.emit("ovrin:" + name, value). The
// page-side module (served as /ovrin.js) turns this into window.__ovrin, and
// posts kReady once it stands, so that events are not run before it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ovrin::shell {

// The events the page can listen to.
inline constexpr std::array<std::string_view, 6> kEvents = {"tunnel",  "revoked", "info",
                                                            "visible", "tray",    "command"};

extern const std::string_view kBridgeScript;
inline constexpr std::string_view kReady = "ready";

struct CallMessage {
    int64_t ID = 0;
    std::string Name;
    std::string Args;
};

// Fails only without a usable id: anything else wrong reaches the engine,
// which refuses it with its own error, and that answer goes back to the page.
base::Result<CallMessage> parseCall(std::string_view text);

// The script that settles call id with a result (JSON text) or an error text.
std::string replyScript(int64_t id, const base::Result<std::string>& result);
// The script that delivers one event; value is JSON text or empty.
std::string eventScript(std::string_view name, std::string_view value);

}  // namespace ovrin::shell
