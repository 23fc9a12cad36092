#include <filesystem>
#include <fstream>
#include <sstream>

#include "pending_core.hpp"
#include "pipe/pipe.hpp"

namespace ovrin::service {

const base::Error kNoCore = base::Error::sentinel("the network core is not part of this build");

namespace {

hosts::Sender unreachable() {
    return [](const base::Context&, const std::string&, const hosts::Request&,
              const std::string&) -> base::Result<hosts::Response> {
        return std::unexpected(hosts::Unreached(kNoCore));
    };
}

}  // namespace

bool PendingCore::Alive(uint32_t pid, const std::string& owner) {
    return !owner.empty() && pipe::Owner(pid) == owner;
}

// Switching a firewall off that was never on succeeds; switching it on cannot.
base::Status PendingCore::Block(bool on) {
    return on ? std::unexpected(kNoCore) : base::Status{};
}
base::Status PendingCore::Gate(bool on) {
    return on ? std::unexpected(kNoCore) : base::Status{};
}

tunnel::Uplink PendingCore::Interface() {
    // The IPv4 default route from the kernel's table: destination and mask 0.
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name, dest, gateway, flags, refcnt, use, metric, mask;
        f >> name >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask;
        unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
        if (dest != "00000000" || mask != "00000000" || !(fl & 0x1)) continue;  // RTF_UP
        std::error_code ec;
        bool wireless = std::filesystem::exists("/sys/class/net/" + name + "/wireless", ec);
        return {wireless ? "wifi" : "other", true};
    }
    return {"other", false};
}

hosts::Sender PendingCore::Outside() {
    return unreachable();
}
hosts::Sender PendingCore::Through() {
    return unreachable();
}

base::Status PendingCore::Probe(const base::Context&, const std::string&) {
    return std::unexpected(kNoCore);
}

// Routes are only asked for once an engine is up, which never happens here.
void PendingCore::Routes(std::vector<base::Prefix>, std::function<void()>) {}

base::Status PendingCore::StartWireGuard(const std::string&, const proto::Adapter&) {
    return std::unexpected(kNoCore);
}
base::Status PendingCore::StartTovo(const proto::Tovo&, const proto::Adapter&) {
    return std::unexpected(kNoCore);
}

}  // namespace ovrin::service
