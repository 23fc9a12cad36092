// The server's settings, from a JSON file and/or flags, and the policy of
// destinations the "connect" handler may reach.
#pragma once

#include <string>
#include <vector>

#include "base/netip.hpp"
#include "reality-server/auth.hpp"

namespace ovrin::reality {

struct HostPort {
    std::string host;
    uint16_t port = 0;
};
// "host:port" or "[v6]:port" with a port of 1 to 65535.
base::Result<HostPort> parseHostPort(std::string_view text);

// Entries "host:port": host is an IP address, an IP prefix ("10.0.0.0/8") or
// a name matched exactly (case-insensitively); port is a number or "*".
class Policy {
  public:
    static base::Result<Policy> parse(const std::vector<std::string>& entries);
    bool allows(const std::string& host, uint16_t port) const;

  private:
    struct Entry {
        std::optional<base::Prefix> prefix;
        std::string name;
        uint16_t port = 0;  // 0: any
    };
    std::vector<Entry> entries_;
};

struct Config {
    base::AddrPort listen;
    AuthConfig auth;
    std::string target;              // host:port of the camouflage site
    std::string handler = "echo";    // "echo", "connect", "vless" or "xhttp"
    std::string path = "/";          // the XHTTP path, for "xhttp"
    std::vector<std::string> allow;  // for "connect" and "vless"
    std::vector<std::string> users;  // VLESS user ids, for "vless" and "xhttp"
    std::string usersFile;           // more of them, one per line, read on change
    std::vector<std::string> alpn{"h2", "http/1.1"};
    bool verbose = false;
};

// JSON keys: "listen", "privateKey" (unpadded URL-safe base64), "shortIds",
// "serverNames", "target", "maxTimeDiff" (milliseconds), "handler", "allow",
// "alpn", "users", "usersFile", "path".
base::Result<Config> parseConfig(std::string_view json);
// Flags of the same names ("-listen", "-private-key", "-short-ids a,b",
// "-server-names", "-target", "-max-time-diff", "-handler", "-allow",
// "-alpn", "-users", "-users-file", "-path", "-v") and "-config FILE"; later ones override earlier ones.
base::Result<Config> configFromArgs(const std::vector<std::string>& args);

}  // namespace ovrin::reality
