#include "protocols.hpp"

#include "engines/tovo.hpp"
#include "proxy/vless/outbound.hpp"

namespace ovrin::service {

void registerStealthProtocols() {
    // The proxy core's XUDP settings come from the process environment, read
    // here once.
    engines::setTovoProtocols(
        {{"vless", proxy::vless::factory(proxy::vless::xudpFromEnvironment())}});
}

}  // namespace ovrin::service
