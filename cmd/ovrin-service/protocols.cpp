/*
 * Hands the Tovo engine its outbound protocol table, holding VLESS alone.
 */
#include "engines/tovo.hpp"
#include "protocols.hpp"
#include "proxy/vless/outbound.hpp"

namespace ovrin::service {

// The Windows build's version registers nothing.
void registerStealthProtocols() {
    engines::setTovoProtocols({{"vless", proxy::vless::factory()}});
}

}  // namespace ovrin::service
