/*
 * Supplies the desktop file name and the executable paths of processes on Linux, turning an empty
 * pipe::Image result into an ESRCH error.
 */
#include <unistd.h>

#include <cerrno>

#include "pipe/pipe.hpp"
#include "platform/core.hpp"

namespace ovrin::platform {

const char* const kDesktopImage = "OVRIN VPN";

base::Result<std::string> processImage(uint32_t pid) {
    std::string path = pipe::Image(pid);
    if (path.empty()) return base::failOs("process image", ESRCH);
    const std::string deleted = " (deleted)";
    // The strict size test means that stripping cannot leave an empty path.
    if (path.size() > deleted.size() && path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

std::string selfExecutable() {
    auto p = processImage(static_cast<uint32_t>(getpid()));
    return p ? *p : std::string();
}

}  // namespace ovrin::platform
