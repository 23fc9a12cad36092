// The WireGuard engine's Linux parts: the service mark on its sockets, and
// the memory of a stopped device handed back.
#include <malloc.h>

#include "engines/core.hpp"
#include "firewall/firewall.hpp"
#include "wg/device.hpp"

namespace ovrin::engines {

base::Status detail::markSockets(wg::Device& dev) {
    // The service mark lets the sockets past the kill switch and leak filters.
    return dev.ipcSet("fwmark=" + std::to_string(firewall::kServiceMark) + "\n");
}

void detail::releaseMemory() {
    // The device's packet buffers (megabytes, freed by its threads' heaps) go
    // back to the system rather than waiting in free lists for the next run.
    malloc_trim(0);
}

}  // namespace ovrin::engines
