// The seam of the tunnel that has no Windows form yet: the WFP firewall. It
// fails with kUnported, so the service refuses a tunnel start that needs the
// block or leak filters instead of running a tunnel without them. The real
// Windows file, once in its module, clashes with these entries at link time,
// and they go.
#include "firewall/firewall.hpp"

namespace ovrin {
namespace {
const base::Error kUnported = base::Error::sentinel("not yet available on Windows");
}  // namespace

namespace firewall {
Identities localIdentities(const std::string&) {
    return {};
}
base::Result<std::unique_ptr<Installed>> install(const Policy&, const Identities&) {
    return base::failWrap("firewall", kUnported);
}
}  // namespace firewall

}  // namespace ovrin
