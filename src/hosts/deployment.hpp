// Deployment values: the backend's trusted signing keys, the fallback API hosts
// and the DNS-over-HTTPS resolvers. These are the only site-specific values of
// the hosts module and live here, in one place. A lab or test run installs its
// own with useDeployment() before it starts any other thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ovrin::hosts {

// Key id -> Ed25519 public key (32 bytes as 43 characters of unpadded URL-safe base64).
using KeyTable = std::map<std::string, std::string>;

struct Deployment {
    KeyTable Keys;
    std::vector<std::string> Fallbacks;  // API host names tried after the list
    std::vector<std::string> Resolvers;  // DoH resolvers, IPv4 literals
};

// The values built into the programs.
const Deployment& builtInDeployment();

// The values in force (the built-in ones unless replaced).
std::shared_ptr<const Deployment> deployment();
void useDeployment(Deployment d);

}  // namespace ovrin::hosts
