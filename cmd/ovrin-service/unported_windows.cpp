// The seams of the tunnel that have no Windows form yet: the Wintun adapter
// (and so both engines on it), the WireGuard engine and the outside sockets. Each fails with
// kUnported, so the service answers the pipe (state, open) and refuses a tunnel start with that
// error instead of running a tunnel without its block. A seam's real Windows file, once in its
// module, clashes with its entry here at link time, and the entry goes.
#include "engines/core.hpp"
#include "engines/tovo.hpp"
#include "platform/core.hpp"
#include "platform/outside.hpp"
#include "tun/tun.hpp"

namespace ovrin {
namespace {
const base::Error kUnported = base::Error::sentinel("not yet available on Windows");
}  // namespace

namespace engines {
base::Status StartWireGuard(const std::string&, const connect::Adapter&) {
    return base::failWrap("wireguard", kUnported);
}
void Stop() {}
bool detail::wireGuardRunningLocked() {
    return false;  // it never starts here
}
std::string Stats() {
    return figuresJSON({});
}
}  // namespace engines

namespace tun {
base::Result<std::unique_ptr<Tun>> NewTun(const Config&) {
    return base::failWrap("adapter", kUnported);
}
base::Status controlSocket(std::string_view, std::string_view, int) {
    return base::failWrap("socket control", kUnported);
}
}  // namespace tun

namespace platform {
uint32_t adapterIndex() {
    return 0;
}
base::Status OutsideTunnel(net::Handle, const base::AddrPort&) {
    return base::failWrap("outside socket", kUnported);
}
base::Status ServiceSocket(net::Handle, const base::AddrPort&) {
    return base::failWrap("service socket", kUnported);
}
net::Resolver serverResolver(base::AddrPort, net::SocketControl, bool) {
    return [](const base::Context&, const std::string&) -> base::Result<std::vector<base::Addr>> {
        return base::failWrap("resolver", kUnported);
    };
}
net::Resolver outsideResolver() {
    return serverResolver({}, nullptr, false);
}
}  // namespace platform
}  // namespace ovrin
