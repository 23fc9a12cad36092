// The WireGuard engine's Windows parts. Sockets carry no mark: the firewall
// knows the service's by the program they belong to. The heap hands freed
// pages back by itself.
#include "engines/core.hpp"

namespace ovrin::engines {

base::Status detail::markSockets(wg::Device&) {
    return {};
}

void detail::releaseMemory() {}

}  // namespace ovrin::engines
