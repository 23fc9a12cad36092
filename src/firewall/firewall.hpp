// One portable model of the filters both firewalls install (the kill-switch
// block, the gate and the TUN leak filters): filters on four layers (outbound
// and inbound connection authorisation, per family), each with a weight, an
// action and conditions. A policy is a value; the platform file installs it as
// a whole and removes it as a whole when the returned handle goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace ovrin::firewall {

enum class Layer : uint8_t { Connect4, Accept4, Connect6, Accept6 };
inline constexpr Layer kLayers[] = {Layer::Connect4, Layer::Accept4, Layer::Connect6,
                                    Layer::Accept6};
inline int layerFamily(Layer l) {
    return l == Layer::Connect4 || l == Layer::Accept4 ? 4 : 6;
}
inline bool layerOutbound(Layer l) {
    return l == Layer::Connect4 || l == Layer::Connect6;
}
const char* layerName(Layer l);

// Whose sockets a filter is about.
enum class Who : uint8_t {
    Any,
    Service,         // this service process (the running executable, as the service)
    Program,         // the running executable, whoever runs it
    Desktop,         // the desktop program's executable
    SystemResolver,  // the system's DNS resolver service
};

struct PortRange {
    uint16_t low = 0, high = 0;
    friend bool operator==(const PortRange&, const PortRange&) = default;
};

// Conditions of different fields must all hold; entries of one list are
// alternatives. Empty lists impose nothing. For ICMP the local "port" is the
// message type and the remote one the code.
struct Filter {
    std::string name;
    Layer layer = Layer::Connect4;
    uint8_t weight = 0;
    bool permit = false;
    bool hard = false;  // a permit that lower-priority filter sets cannot override
    Who who = Who::Any;
    bool loopback = false;
    std::vector<uint8_t> proto;
    std::vector<PortRange> local;
    std::vector<PortRange> remote;
    std::vector<base::Prefix> nets;  // remote address ranges, of the layer's family
    std::string interface;           // traffic through this interface (both ends)
};

struct Policy {
    std::string name;  // identifies the installed set (table name on Linux)
    std::string description;
    std::vector<Filter> filters;
    // Outlives the process that installed it: a crash leaves it in force, and
    // only its handle or remove() takes it away (Linux: a table without the
    // owner flag; Windows: a non-dynamic session's objects under fixed keys).
    bool lasting = false;
};

// How the platform recognises the parties of Who. Fields left empty make every
// filter that needs them impossible to match, so such filters are left out.
struct Identities {
    // Linux: sockets of the service carry its mark; the desktop program runs
    // with a group of its own; the system resolver with a user of its own.
    uint32_t serviceMark = 0;
    std::optional<uint32_t> desktopGroup;
    std::optional<uint32_t> resolverUser;
    // Windows: the executables whose WFP application ids stand for the service
    // and the desktop program, and the service's own SID (in the token only
    // while it runs as the service; "the service" filters need it).
    std::string serviceImage;
    std::string desktopImage;
    std::string serviceSid;
};

// The socket mark carried by every socket of the service (and only the service
// can set it: it takes CAP_NET_ADMIN). Firewall rules recognise the service by it.
inline constexpr uint32_t kServiceMark = 0x6f76;

// Marks a socket as the service's own, so the firewall lets it through.
base::Status markService(int fd);

// The identities of this machine. Linux: the service mark, the group of the
// desktop program's executable when it is set-group-id, the system resolver's
// user. Windows: this executable, the desktop program's when it exists, and the
// service SID of this process's token.
Identities localIdentities(const std::string& desktopExecutable);

// The nftables script for a policy (pure; used by install and by tests).
std::string renderNft(const Policy& p, const Identities& ids);

// An installed policy. Destroying it removes every filter of the policy.
class Installed {
  public:
    virtual ~Installed() = default;
};

// Installs the policy in one transaction: all filters or none. A set of the
// same name left by an earlier process is replaced.
base::Result<std::unique_ptr<Installed>> install(const Policy& p, const Identities& ids);

// True when a policy of that name is installed (by anyone) in this namespace.
bool installed(const std::string& name);

// Removes a lasting policy of that name that no handle holds (one an earlier
// process left); succeeds when there is none.
base::Status remove(const std::string& name);

}  // namespace ovrin::firewall
