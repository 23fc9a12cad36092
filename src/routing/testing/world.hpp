// A small network for integration tests, built in namespaces of its own: a
// client namespace (entered by the calling thread) with a veth "physical"
// link c0 and a default route, and a peer namespace that answers on a LAN
// address (192.168.77.1) and on public ones (198.51.100.1, 203.0.113.1) with
// TCP listeners on 53, 80, 443, 853 (on each of its addresses) and a UDP
// service on 53 that answers DNS queries for A records with kDnsAnswer and
// echoes anything else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace ovrin::netns {

inline constexpr const char* kDnsAnswer = "203.0.113.10";

// Root with working network namespaces; otherwise tests skip.
bool haveNamespaces();
// Runs a shell command; its exit status.
int sh(const std::string& cmd);
// Output of a shell command.
std::string out(const std::string& cmd);

class World {
  public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    bool ok() const { return ok_; }
    // Runs a command in the peer namespace.
    int peer(const std::string& cmd);
    // Adds a second link c1 (192.168.78.2/24) to the peer (192.168.78.1).
    void secondLink();

    std::string clientNs, peerNs;

  private:
    bool ok_ = false;
    int home_ = -1;
    pid_t servers_ = -1;
};

// 0 when a TCP connection opens within the time, else the errno.
int tcpConnect(const std::string& addr, uint16_t port, uint32_t mark = 0, int timeoutMs = 1500);
// 0 when a UDP datagram comes back, else the errno.
int udpEcho(const std::string& addr, uint16_t port, uint32_t mark = 0, int timeoutMs = 1500);

}  // namespace ovrin::netns
