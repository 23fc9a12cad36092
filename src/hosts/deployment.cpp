#include "hosts/deployment.hpp"

#include <atomic>

namespace ovrin::hosts {

// ---------------------------------------------------------------------------
// DEPLOYMENT VALUES. Replace these with the backend's real signing keys and
// host names when building for a deployment. Only public keys belong here;
// the private halves stay with the backend's signing setup.
// ---------------------------------------------------------------------------
const Deployment& builtInDeployment() {
    static const Deployment d{
        .Keys =
            {
                {"k2026c", "wGQt5TedH3nPp20Y42hpKMj65_pw8kTQMv-M3_EGWz0"},
                {"k2026d", "wtEpXZsiYQ20qDE8EAxCHPNHqyr5wT6ouza7wwH8YA0"},
            },
        .Fallbacks = {"api.ovrinvpn.com", "api.ovrin.net", "api.ovrin-vpn.app"},
        // Public resolvers whose certificates name their IP addresses, so no
        // name has to be resolved to reach them.
        .Resolvers = {"1.1.1.1", "9.9.9.9"},
    };
    return d;
}

namespace {
std::atomic<std::shared_ptr<const Deployment>>& current() {
    static std::atomic<std::shared_ptr<const Deployment>> c{
        std::make_shared<const Deployment>(builtInDeployment())};
    return c;
}
}  // namespace

std::shared_ptr<const Deployment> deployment() {
    return current().load();
}

void useDeployment(Deployment d) {
    current().store(std::make_shared<const Deployment>(std::move(d)));
}

}  // namespace ovrin::hosts
