/*
 * Answers questions about a process from its /proc entries: the real uid it runs under, as decimal
 * text, and the path of its executable.
 */
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "wincore/core.hpp"

namespace ovrin::wincore {

base::Result<std::string> processOwner(uint32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    if (!f) return base::failOs("process owner", ESRCH);
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream in(line.substr(4));
        // The Uid line lists real, effective, saved and filesystem uid; the first is taken.
        std::string real;
        in >> real;
        if (!real.empty()) return real;
    }
    return base::failOs("process owner", ESRCH);
}

base::Result<std::string> processImage(uint32_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    // readlink writes no terminator, so the path is built from the returned length.
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return base::failOs("process image", errno);
    std::string path(buf, static_cast<size_t>(n));
    // The kernel appends this once the running file is unlinked, as when an update replaces it.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

std::string selfExecutable() {
    auto p = processImage(static_cast<uint32_t>(getpid()));
    return p ? *p : std::string();
}

}  // namespace ovrin::wincore
