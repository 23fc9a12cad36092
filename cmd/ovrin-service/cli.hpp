// The command line: one command word, and for "run" an optional "-bind"
// interface name. Everything after the recognised arguments is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::service {

inline constexpr std::string_view kUsage = "usage: ovrin-service install | stop | uninstall | unblock | run";

struct Command {
    enum class Kind { Usage, Install, Stop, Uninstall, Unblock, Run };
    Kind kind = Kind::Usage;
    // With "run": the interface the proxy core's connections leave through;
    // empty for the default route's.
    std::string bind;
};

// args are the arguments after the program name.
Command parse(const std::vector<std::string>& args);

}  // namespace ovrin::service
