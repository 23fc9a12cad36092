// The project's headers before windows.h, whose "interface" macro they use as a name.
#include "pipe/pipe.hpp"
#include "platform/core.hpp"
// The platform's after them.
#include <windows.h>

#include <cstdlib>

namespace ovrin::platform {

const char* const kDesktopImage = "OVRIN VPN.exe";

std::filesystem::path defaultKeptRecord() {
    const char* data = std::getenv("ProgramData");
    return std::filesystem::path(data && *data ? data : "C:\\ProgramData") / "ZizerOVU" /
           "kept.json";
}

const bool kTunnelFixedAtInstall = true;

std::string tunnelInterface() {
    return kAdapterName;
}

base::Result<std::string> processImage(uint32_t pid) {
    std::string path = pipe::Image(pid);
    if (path.empty()) return base::failSystem("process image", ERROR_INVALID_PARAMETER);
    return path;
}

std::string selfExecutable() {
    auto p = processImage(GetCurrentProcessId());
    return p ? *p : std::string();
}

}  // namespace ovrin::platform
