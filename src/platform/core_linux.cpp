#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pipe/pipe.hpp"
#include "platform/core.hpp"
#include "tun/tun.hpp"

namespace ovrin::platform {

const char* const kDesktopImage = "OVRIN VPN";

// In /run: a service restarted after a crash finds it, a reboot (which also
// empties the kernel's tables) removes it. Not the unit's runtime directory,
// which systemd removes when the unit stops. One per network namespace, as the
// tables are: a service run in another namespace (a test, a lab) never reads
// or removes the machine's.
std::filesystem::path defaultKeptRecord() {
    struct stat st {};
    // The calling thread's: tables go to the namespace of the thread that installs them.
    std::string ns =
        ::stat("/proc/thread-self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : "net";
    return "/run/ZizerOVU-killswitch/kept-" + ns + ".json";
}

const bool kTunnelFixedAtInstall = false;

std::string tunnelInterface() {
    return tun::linuxName(kAdapterName);
}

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
