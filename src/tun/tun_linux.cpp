// The TUN device on Linux: /dev/net/tun without packet information, rtnetlink
// for addresses, routes and MTU, the namespace's resolver (systemd-resolved or
// the resolver file) for DNS, nftables for the leak filters.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "base/file.hpp"
#include "firewall/firewall.hpp"
#include "routing/iphelper.hpp"
#include "tun/leak.hpp"
#include "tun/path_linux.hpp"
#include "tun/resolver_linux.hpp"
#include "tun/tun.hpp"

namespace ovrin::tun {

namespace {

using base::Addr;
using base::Prefix;

// Runs a program with an argument vector; its output (trimmed) and status.
base::Status run(const std::vector<std::string>& argv) {
    int p[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program, and out of programs that other
    // threads start meanwhile. The copies dup2 puts on 1 and 2 do not carry the flag, so the
    // child's output still arrives here.
    if (pipe2(p, O_CLOEXEC) != 0) return base::failOs("pipe", errno);
    // The pointer array is built before fork: in a process with several threads the child may find
    // the allocator's lock held, so it should do no more than dup2, exec and _exit. The pointers
    // refer into argv, which outlives the call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        execvp(args[0], args.data());
        // Reached only when execvp fails. The status 127 is non-zero, so a missing program comes
        // back as an error with the command line and no output of its own.
        _exit(127);
    }
    // The parent must drop its write end, or the read loop below would never see end of file.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    // The child is reaped after its output is drained. Waiting first could deadlock, with the
    // child blocked on a full pipe and the parent blocked on the child.
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return base::fail(cmd + ": " + out);
}

// systemd-resolved serves only the initial network namespace.
bool resolvedHere() {
    // Two namespace files name the same namespace when inode and device both match. The thread's
    // own entry is used because a thread can sit in another network namespace than its process. If
    // either stat fails the answer is false, and DNS falls back to the resolver file.
    struct stat self {
    }, init{};
    if (stat("/proc/thread-self/ns/net", &self) != 0 || stat("/proc/1/ns/net", &init) != 0)
        return false;
    if (self.st_ino != init.st_ino || self.st_dev != init.st_dev) return false;
    struct stat s {};
    return stat("/run/systemd/resolve/io.systemd.Resolve", &s) == 0 &&
           access("/usr/bin/resolvectl", X_OK) == 0;
}

// Guards gSystemServers, which setDNS and restoreDNS change while systemDNSServers may read it
// from another thread.
std::mutex gSystemMu;
// The servers found in the resolver file before the tunnel replaced it. It is empty when no tunnel
// has replaced the file, and systemDNSServers then reads the file itself.
std::optional<std::vector<Addr>> gSystemServers;

// A file that cannot be read counts as disabled, as on a kernel without IPv6. The prefix test
// allows for the newline after the digit.
bool ipv6Disabled() {
    auto v = base::readFile("/proc/sys/net/ipv6/conf/all/disable_ipv6");
    return !v || v->rfind("1", 0) == 0;
}

class LinuxTun final : public Tun {
  public:
    LinuxTun(Config c, std::unique_ptr<LinuxPath> path, std::string ifname)
        : cfg_(std::move(c)), path_(std::move(path)), ifname_(std::move(ifname)) {}
    // Close returns at once if it already ran, so an explicit Close followed by destruction tears
    // down once.
    ~LinuxTun() override { (void)Close(); }

    base::Result<uint32_t> Index() override {
        auto r = routing::interfaceByName(ifname_);
        if (!r) return std::unexpected(r.error());
        return r->index;
    }
    std::string Name() override { return ifname_; }
    DataPath& Path() override { return *path_; }

    base::Result<std::span<uint8_t>> ReadPacket(std::span<uint8_t> buf) override {
        Packet p{buf.data(), buf.size(), 0, 0, {}};
        auto n = path_->readAny(p);
        if (!n) return std::unexpected(n.error());
        // readAny reports the length through p; the span returned is the front of the caller's
        // buffer, with no copy made.
        return buf.first(p.len);
    }

    base::Status WritePacket(std::span<const uint8_t> head,
                             std::span<const uint8_t> payload) override {
        return path_->writeParts(head, payload);
    }

    base::Status Start() override;
    base::Status Close() override;

  private:
    // The adapter's settings read from the configuration.
    struct Plan {
        uint32_t index = 0;
        std::vector<Prefix> gateways;
        std::vector<routing::RouteRow> routes;
        bool v4Routed = false, v6Routed = false;
        bool ipv6Off = false;
    };
    base::Result<Plan> plan();
    // configure, again while the interface is not there yet (up to 15 s).
    base::Status configureRetrying(const Plan& p);
    // Keeps the proxy core's resolver off the servers only the TUN has.
    void skipTunOnlyDNS();
    base::Status blockLeaks(const Plan& p);
    // Warns of DNS servers the filters block that no route takes into the TUN.
    void warnBlockedDNS(const Plan& p, const leakFilters& list);
    // Keeps the outbound interface tracker current while the tunnel runs.
    base::Status watchTracker();
    base::Status configure(uint32_t index, bool v4Routed, bool v6Routed, bool ipv6Off,
                           const std::vector<routing::RouteRow>& routes,
                           const std::vector<Prefix>& gateways);
    base::Status setDNS(const std::vector<Addr>& servers);
    void restoreDNS();
    std::vector<Addr> tunOnlyDNS();
    void flushDNS();

    Config cfg_;
    std::unique_ptr<LinuxPath> path_;
    std::string ifname_;
    // Set by the first Close; it makes later calls return without repeating the teardown.
    std::atomic<bool> closing_{false};
    // The parsed form of cfg_.DNS. The refresher thread reads it, so it must stay unchanged while
    // that thread runs.
    std::vector<Addr> dns_;

    bool resolved_ = false;
    ResolverFile resolver_{kResolverFile};
    std::unique_ptr<firewall::Installed> wfp_;
    std::unique_ptr<routing::Watch> watch_;  // keeps the tracker current
    std::jthread refresher_;
};

base::Status LinuxTun::configure(uint32_t index, bool v4Routed, bool v6Routed, bool ipv6Off,
                                 const std::vector<routing::RouteRow>& routes,
                                 const std::vector<Prefix>& gateways) {
    // The link goes up first: Linux refuses routes on a link that is down.
    if (auto st = routing::setLink(index, cfg_.MTU, cfg_.Name); !st)
        return base::failWrap("unable to set metric and MTU", st.error());
    for (int fam : {4, 6}) {
        bool routed = fam == 4 ? v4Routed : v6Routed;
        bool hasGw = std::any_of(gateways.begin(), gateways.end(),
                                 [&](const Prefix& p) { return (p.addr().is4() ? 4 : 6) == fam; });
        auto step = [&]() -> base::Status {
            if (hasGw) {
                // The family's addresses become exactly the gateway prefixes.
                auto have = routing::addresses(index, fam);
                if (have)
                    for (const auto& a : *have)
                        if (std::find(gateways.begin(), gateways.end(), a) == gateways.end())
                            (void)routing::deleteAddress(index, a);
                for (const auto& g : gateways) {
                    if ((g.addr().is4() ? 4 : 6) != fam) continue;
                    if (auto st = routing::addAddress(index, g); !st)
                        return base::failWrap("unable to set ips", st.error());
                }
            }
            if (fam == 6 && (hasGw || routed)) {
                // No router discovery and no duplicate address detection on the TUN.
                std::string dir = "/proc/sys/net/ipv6/conf/" + ifname_ + "/";
                (void)writeInPlace(dir + "accept_ra", "0");
                (void)writeInPlace(dir + "dad_transmits", "0");
            }
            if (routed) {
                // The family's routes on the adapter become exactly the list.
                auto table = routing::routeTable(fam);
                if (!table) return base::failWrap("unable to set routes", table.error());
                for (const auto& r : *table)
                    if (r.index == index && r.protocol == 4 /* static */)
                        (void)routing::deleteRoute(r);
                for (const auto& r : routes) {
                    if (r.family != fam) continue;
                    auto st = routing::addRoute(r);
                    if (!st && st.error().osError() != EEXIST)
                        return base::failWrap("unable to set routes", st.error());
                }
            }
            return {};
        };
        auto st = step();
        if (!st) {
            if (fam == 6 && ipv6Off) {
                log(Severity::Error,
                    "[tun] ignored, as DisabledComponents turns IPv6 off: " + st.error().message());
                continue;
            }
            return st;
        }
    }
    if (auto st = setDNS(dns_); !st) return base::failWrap("unable to set DNS", st.error());
    return {};
}

base::Status LinuxTun::setDNS(const std::vector<Addr>& servers) {
    if (servers.empty()) return {};
    resolved_ = resolvedHere();
    if (resolved_) {
        std::vector<std::string> argv = {"resolvectl", "dns", ifname_};
        for (const auto& a : servers) argv.push_back(a.toString());
        if (auto st = run(argv); !st) return st;
        return run({"resolvectl", "domain", ifname_, "~."});
    }
    if (auto st = resolver_.Set(servers); !st) return st;
    std::lock_guard l(gSystemMu);
    gSystemServers = nameservers(resolver_.saved()->value_or(""));
    return {};
}

void LinuxTun::restoreDNS() {
    if (resolved_) {
        (void)run({"resolvectl", "revert", ifname_});
        resolved_ = false;
    }
    if (resolver_.saved()) {
        if (auto st = resolver_.Restore(); !st)
            log(Severity::Error, "[tun] unable to put the resolver file back (tried again when "
                                 "the service starts): " + st.error().message());
        std::lock_guard l(gSystemMu);
        gSystemServers.reset();
    }
}

std::vector<Addr> LinuxTun::tunOnlyDNS() {
    // The servers the system had before this adapter set its own.
    std::vector<Addr> others;
    if (const auto& saved = resolver_.saved(); saved && *saved) others = nameservers(**saved);
    std::vector<Addr> out;
    for (const auto& a : dns_)
        if (std::find(others.begin(), others.end(), a.unmap()) == others.end()) out.push_back(a);
    return out;
}

void LinuxTun::flushDNS() {
    // Only systemd-resolved keeps a cache; the resolver file has none.
    if (resolvedHere()) {
        if (auto st = run({"resolvectl", "flush-caches"}); !st)
            log(Severity::Info, "[tun] unable to flush DNS cache: " + st.error().message());
    }
}

base::Result<LinuxTun::Plan> LinuxTun::plan() {
    Plan p;
    for (const auto& g : cfg_.Gateway) {
        auto pre = Prefix::parse(g);
        if (!pre) return base::fail("invalid gateway " + g);
        p.gateways.push_back(*pre);
    }
    dns_.clear();
    for (const auto& d : cfg_.DNS) {
        auto a = Addr::parse(d);
        if (!a) return base::fail("invalid dns " + d);
        dns_.push_back(*a);
    }
    auto index = Index();
    if (!index) return std::unexpected(index.error());
    p.index = *index;
    for (const auto& r : cfg_.AutoSystemRoutingTable) {
        auto pre = Prefix::parse(r);
        if (!pre) return base::fail("invalid route " + r);
        routing::RouteRow row{.family = pre->addr().is4() ? 4 : 6,
                              .dest = pre->masked(),
                              .next = pre->addr().is4() ? Addr::v4(0u) : Addr::v6({}),
                              .index = p.index,
                              .metric = 0,
                              .protocol = 4};
        bool dup = std::any_of(p.routes.begin(), p.routes.end(),
                               [&](const routing::RouteRow& x) { return x.dest == row.dest; });
        if (dup) continue;
        (row.family == 4 ? p.v4Routed : p.v6Routed) = true;
        p.routes.push_back(row);
    }
    p.ipv6Off = ipv6Disabled();
    return p;
}

base::Status LinuxTun::configureRetrying(const Plan& p) {
    std::optional<base::Error> last;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            if (attempt > 15) return std::unexpected(*last);
            log(Severity::Error, "Interface configuration failed, retrying attempt " +
                                     std::to_string(attempt) + "/15: " + last->message());
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        auto st = configure(p.index, p.v4Routed, p.v6Routed, p.ipv6Off, p.routes, p.gateways);
        if (st) return {};
        // An interface that is not there yet is worth another try.
        if (st.error().osError() != ENODEV) return st;
        last = st.error();
    }
}

void LinuxTun::skipTunOnlyDNS() {
    SkipDNSServers(tunOnlyDNS());
    // The system's own servers may change while the tunnel runs.
    refresher_ = std::jthread([this](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        while (!cv.wait_for(l, stop, std::chrono::seconds(5), [] { return false; })) {
            if (stop.stop_requested()) return;
            SkipDNSServers(tunOnlyDNS());
        }
    });
}

base::Status LinuxTun::blockLeaks(const Plan& p) {
    auto expanded = ExpandWfpBlockLeak(cfg_.AutoSystemWfpBlockLeak);
    if (!expanded) return std::unexpected(expanded.error());
    const bool v6Active = p.v6Routed && !p.ipv6Off;
    leakFilters list = newLeakFilters(*expanded, p.v4Routed, v6Active);
    const bool routed = p.v4Routed || p.v6Routed;
    if (!routed) return {};
    bool dnsRelated =
        std::any_of(list.begin(), list.end(), [](const leak& l) { return l.dnsRelated(); });
    if (dnsRelated && dns_.empty())
        return base::fail("keeping the system's DNS inside the TUN needs dns to be set");
    std::string text = String(list);
    if (text.empty()) return {};
    auto inst = firewall::install(leakPolicy(ifname_, list), firewall::localIdentities({}));
    if (!inst)
        return base::failWrap("unable to block " + text +
                                  " outside the TUN (remove autoSystemWfpBlockLeak to run "
                                  "without)",
                              inst.error());
    wfp_ = std::move(*inst);
    log(Severity::Info, "[tun] blocked outside the TUN: " + text);
    warnBlockedDNS(p, list);
    return {};
}

void LinuxTun::warnBlockedDNS(const Plan& p, const leakFilters& list) {
    for (const auto& d : dns_) {
        auto a = d.unmap();
        if (a.isLoopback()) continue;
        bool inside =
            std::any_of(p.gateways.begin(), p.gateways.end(),
                        [&](const Prefix& g) { return g.masked().contains(a); }) ||
            std::any_of(p.routes.begin(), p.routes.end(),
                        [&](const routing::RouteRow& r) { return r.dest.contains(a); });
        if (inside) continue;
        int fam = a.is4() ? 4 : 6;
        bool blocked = std::any_of(list.begin(), list.end(), [&](const leak& l) {
            return l.appliesTo(fam) && (!l.prefix || l.prefix->contains(a)) &&
                   (l.dnsRelated() || l.name == "misconfigtun");
        });
        if (blocked)
            log(Severity::Warning, "[tun] DNS server " + a.toString() +
                                       " is in neither gateway nor autoSystemRoutingTable, "
                                       "so queries to it cannot go through the TUN and are "
                                       "blocked");
    }
}

base::Status LinuxTun::watchTracker() {
    auto t = tracker();
    if (!t) return {};
    t->Update();
    auto w = routing::watchDefault([t] { t->Update(); });
    if (!w) return std::unexpected(w.error());
    watch_ = std::move(*w);
    return {};
}

base::Status LinuxTun::Start() {
    auto p = plan();
    if (!p) return std::unexpected(p.error());
    if (auto st = configureRetrying(*p); !st) return st;
    if (!dns_.empty()) skipTunOnlyDNS();
    if (auto st = blockLeaks(*p); !st) return st;
    if (!dns_.empty() || p->v4Routed || p->v6Routed) flushDNS();
    return watchTracker();
}

// The order matters. Readers are woken first, then the watch and the filters go, then the
// refresher is joined before the state it reads is cleared, and the interface itself goes near the
// end.
base::Status LinuxTun::Close() {
    if (closing_.exchange(true)) return {};
    path_->stop();  // wakes blocked readers; packet I/O fails from here on
    watch_.reset();
    wfp_.reset();  // removes every leak filter
    if (refresher_.joinable()) {
        refresher_.request_stop();
        // Joined before the two calls below: a late pass of the thread could fill the skip list
        // again, or read savedResolver_ while restoreDNS resets it.
        refresher_.join();
    }
    SkipDNSServers({});
    // Before the queues close, because resolvectl needs the interface to exist by name.
    restoreDNS();
    // Closing the queues deletes the interface with its addresses and routes.
    path_->close();
    // Decided by the configuration and not by what Start achieved, so a Start that failed halfway
    // is followed by a flush too.
    if (!cfg_.DNS.empty() || !cfg_.AutoSystemRoutingTable.empty()) flushDNS();
    return {};
}

}  // namespace

std::vector<base::Addr> systemDNSServers() {
    {
        std::lock_guard l(gSystemMu);
        if (gSystemServers) return *gSystemServers;
    }
    auto text = readResolver(kResolverFile);
    if (!text || !*text) return {};
    return nameservers(original(**text).value_or(""));
}

base::Status RestoreResolver() {
    return restoreResolver(kResolverFile);
}

// Creates the interface without configuring it; that waits for Start. open reports the interface's
// actual name through ifname, and the device uses that name from then on. An MTU of 0 gives the
// data path 1500, while cfg_ keeps the 0 as configured.
base::Result<std::unique_ptr<Tun>> NewTun(const Config& c) {
    std::string name = linuxName(c.Name), ifname;
    PathOptions opt{.queues = defaultQueues(), .offload = true, .mtu = int(c.MTU ? c.MTU : 1500)};
    auto path = LinuxPath::open(name, opt, &ifname);
    if (!path) {
        // A kernel without multiple queues or offload on TUN still runs, slower.
        opt.queues = 1;
        opt.offload = false;
        path = LinuxPath::open(name, opt, &ifname);
    }
    if (!path) return std::unexpected(path.error());
    return std::make_unique<LinuxTun>(c, std::move(*path), ifname);
}

namespace detail {

// Both steps run even if the first fails, and the errors are joined into one. The binding sends
// the socket out of the physical interface despite the TUN's routes, and the mark lets it pass the
// leak filters.
base::Status bindToInterface(std::string_view, const Chosen& iface, intptr_t handle) {
    int fd = static_cast<int>(handle);
    std::vector<base::Error> errs;
    // One option binds both families on Linux, dual-stack sockets included.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.name.c_str(),
                   static_cast<socklen_t>(iface.name.size())) != 0)
        errs.push_back(base::Error::os("SO_BINDTODEVICE", errno));
    if (auto st = firewall::markService(fd); !st) errs.push_back(st.error());
    if (!errs.empty())
        return base::failWrap("[tun] falied to set interface", base::Error::join(errs));
    return {};
}

}  // namespace detail

}  // namespace ovrin::tun
