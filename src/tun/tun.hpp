// The TUN device: a kernel TUN interface configured with the record's
// addresses, routes, MTU and DNS servers, with leak blocking around it, and
// the process-wide pieces that keep the proxy core's own traffic off it (the
// DNS-skip list and the socket-binding controller).
//
// Packet I/O may run on any thread from creation until Close; Close wakes a
// blocked reader, which then fails with kClosed. ReadPacket and WritePacket
// are the one-packet form of Path() (reading whichever queue has a packet);
// an engine that moves much traffic takes the batches of Path() itself
// (tun/path.hpp). Start is called once; a failing Start leaves the device to
// the caller's Close, which undoes whatever exists. Close is idempotent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "tun/config.hpp"
#include "tun/path.hpp"

namespace ovrin::tun {

class Tun {
  public:
    virtual ~Tun() = default;
    virtual base::Status Close() = 0;
    virtual base::Result<uint32_t> Index() = 0;
    virtual std::string Name() = 0;
    // The batched data path; it lives as long as the device.
    virtual DataPath& Path() = 0;
    // One packet into buf; the part of buf it fills.
    virtual base::Result<std::span<uint8_t>> ReadPacket(std::span<uint8_t> buf) = 0;
    virtual base::Status Start() = 0;
    // One packet made of two consecutive parts.
    virtual base::Status WritePacket(std::span<const uint8_t> head,
                                     std::span<const uint8_t> payload) = 0;
};

base::Result<std::unique_ptr<Tun>> NewTun(const Config& c);

// The kernel's name for an adapter name: spaces and other characters a Linux
// interface name cannot hold become '-', at most 15 bytes. The adapter keeps
// its own name as the interface alias.
std::string linuxName(std::string_view name);

// The DNS servers the proxy core's own resolver must not ask (they exist only
// on the TUN); replaced as a whole.
void SkipDNSServers(const std::vector<base::Addr>& servers);
// destination is "addr:port" ("[v6]:port"); an unparsable text is not skipped.
bool IsSkippedDNSServer(std::string_view destination);

// The socket controller for the proxy core's dials: binds the socket to the
// tracked physical interface (network is one of ip4, tcp4, udp4, ip6, tcp6,
// udp6) and marks it as the service's own.
base::Status controlSocket(std::string_view network, std::string_view destination, intptr_t fd);

namespace detail {
// The platform's half of controlSocket: the socket bound to `iface`.
base::Status bindToInterface(std::string_view network, const Chosen& iface, intptr_t fd);
}  // namespace detail

// The machine's own DNS servers: those it had before a TUN wrote its own into
// the resolver file, else the resolver file's.
std::vector<base::Addr> systemDNSServers();

// Where DNS servers of an adapter are written when no systemd-resolved serves
// this network namespace. While a tunnel runs the file keeps the text it
// replaced, in comments.
inline constexpr const char* kResolverFile = "/etc/resolv.conf";

// Puts back the resolver file a tunnel replaced when the tunnel's text is
// still there, as a crash leaves it; any other file is left alone. For the
// service's start, before any tunnel runs. systemd-resolved needs nothing:
// its per-link settings go with the adapter.
base::Status RestoreResolver();

}  // namespace ovrin::tun
