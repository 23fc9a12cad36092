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
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "firewall/firewall.hpp"
#include "routing/iphelper.hpp"
#include "tun/leak.hpp"
#include "tun/path_linux.hpp"
#include "tun/tun.hpp"

namespace ovrin::tun {

namespace {

using base::Addr;
using base::Prefix;

// Writes in place: the resolver file may be a bind mount, which a rename
// cannot replace.
base::Status writeInPlace(const std::string& path, const std::string& text) {
    // O_TRUNC empties the existing inode instead of making a new one, so a bind mount on the path
    // keeps pointing at what is written here. The mode 0644 matters only when O_CREAT has to
    // create the file.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::failOs("write " + path, errno);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            int e = errno;
            close(fd);
            return base::failOs("write " + path, e);
        }
        // A write may take fewer bytes than asked, so the loop continues from the offset reached
        // so far.
        done += static_cast<size_t>(n);
    }
    close(fd);
    return {};
}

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

std::vector<Addr> nameservers(const std::string& text) {
    std::vector<Addr> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string key, value;
        l >> key >> value;
        if (key != "nameserver") continue;
        if (auto a = Addr::parse(value)) out.push_back(a->unmap().withoutZone());
    }
    return out;
}

// Our resolver file carries the file it replaced, so the original outlives a
// crash of the service: the next start puts it back (RestoreResolver), and a
// tunnel started over our own text takes the original from it instead of
// keeping our text as "the original".
constexpr std::string_view kOurs = "# written by OVRIN VPN while its tunnel runs";
// For human readers: original() does not look for this line. It starts with "# " and not "#= ", so
// it is not taken for a kept line.
constexpr std::string_view kKeptHead =
    "# the file it replaced, put back when the tunnel stops or the service starts again:";
// Put before a kept line and cut off once by original(). An original line that itself begins with
// "#= " gets a second prefix and so comes back unchanged.
constexpr std::string_view kKept = "#= ";

// The marker must be the whole first line: the text either ends there or goes on with a newline. A
// longer first line that merely begins with the same words does not count as ours.
bool ours(const std::string& text) {
    return text.compare(0, kOurs.size(), kOurs) == 0 &&
           (text.size() == kOurs.size() || text[kOurs.size()] == '\n');
}

// The file our text replaced; `text` itself when it is not ours.
std::string original(const std::string& text) {
    // Callers can pass whatever the resolver file holds without checking it first. For our own
    // text the kept lines are joined again with a newline after each, and an original that was
    // empty has no kept lines and gives an empty string.
    if (!ours(text)) return text;
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, kKept.size(), kKept) == 0) out += line.substr(kKept.size()) + "\n";
    return out;
}

// What the resolver file says while a tunnel runs: its servers, the search
// and option lines of the original, and the original itself.
std::string ourText(const std::vector<Addr>& servers, const std::string& before) {
    std::string text = std::string(kOurs) + "\n";
    for (const auto& a : servers) text += "nameserver " + a.toString() + "\n";
    std::istringstream in(before);
    // The lines are collected while the live search and options lines are copied, because the kept
    // block has to follow the live part. An options line thus appears twice: once in force and
    // once behind the prefix.
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("search", 0) == 0 || line.rfind("options", 0) == 0) text += line + "\n";
        lines.push_back(std::move(line));
    }
    text += std::string(kKeptHead) + "\n";
    for (const auto& l : lines) text += std::string(kKept) + l + "\n";
    return text;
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

base::Status writeSysctl(const std::string& path, const std::string& value) {
    return writeInPlace(path, value);
}

// The device as a life cycle: NewTun opens the queues, Start configures the interface and starts
// the helpers, and Close undoes them in a fixed order. The fields double as the record of what has
// to be undone, so Close also works after a Start that stopped halfway.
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

    // True once DNS was handed to systemd-resolved, which tells restoreDNS to revert the link.
    bool resolved_ = false;
    // The resolver file's original text, set once the file is about to be replaced. An empty
    // optional means there is nothing to put back, which differs from an empty text.
    std::optional<std::string> savedResolver_;
    std::unique_ptr<firewall::Installed> wfp_;
    std::unique_ptr<routing::Watch> watch_;  // keeps the tracker current
    std::jthread refresher_;
};

// Brings the interface to the configured state, one family after the other, with DNS last. Start
// calls it again after ENODEV, so a repeated run has to cope with what an earlier one left: stale
// addresses and static routes are removed before the wanted ones are added, and setDNS keeps the
// original it saved first.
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
        // A lambda so that a failure ends this family's work alone; the code after it decides
        // whether the failure counts.
        auto step = [&]() -> base::Status {
            if (hasGw) {
                // The family's addresses become exactly the gateway prefixes.
                auto have = routing::addresses(index, fam);
                // When the addresses cannot be listed the removal is skipped, and the additions
                // below still run.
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
                (void)writeSysctl(dir + "accept_ra", "0");
                (void)writeSysctl(dir + "dad_transmits", "0");
            }
            if (routed) {
                // The family's routes on the adapter become exactly the list.
                auto table = routing::routeTable(fam);
                if (!table) return base::failWrap("unable to set routes", table.error());
                // Limited to static routes on this adapter, the kind Start builds. Routes the
                // kernel adds for the interface's own addresses carry another protocol number and
                // stay.
                for (const auto& r : *table)
                    if (r.index == index && r.protocol == 4 /* static */)
                        (void)routing::deleteRoute(r);
                for (const auto& r : routes) {
                    if (r.family != fam) continue;
                    auto st = routing::addRoute(r);
                    // A route that already exists is the wanted state, so EEXIST passes.
                    if (!st && st.error().osError() != EEXIST)
                        return base::failWrap("unable to set routes", st.error());
                }
            }
            return {};
        };
        auto st = step();
        if (!st) {
            // With IPv6 turned off on the machine its steps are expected to fail, and the tunnel
            // carries on with IPv4. An IPv4 failure, or an IPv6 one while IPv6 is on, ends the
            // configuration.
            if (fam == 6 && ipv6Off) {
                log(Severity::Error,
                    "[tun] ignored, as DisabledComponents turns IPv6 off: " + st.error().message());
                continue;
            }
            return st;
        }
    }
    // Comes after addresses and routes, so an error in those returns before the machine's resolver
    // is touched.
    if (auto st = setDNS(dns_); !st) return base::failWrap("unable to set DNS", st.error());
    return {};
}

base::Status LinuxTun::setDNS(const std::vector<Addr>& servers) {
    if (servers.empty()) return {};
    // Recorded before resolvectl runs, so restoreDNS reverts the link even if one of the two
    // commands fails.
    resolved_ = resolvedHere();
    if (resolved_) {
        std::vector<std::string> argv = {"resolvectl", "dns", ifname_};
        for (const auto& a : servers) argv.push_back(a.toString());
        if (auto st = run(argv); !st) return st;
        // The routing domain "~." matches every name, so systemd-resolved prefers this link's
        // servers for lookups in general and not just for names in a link's own domain.
        return run({"resolvectl", "domain", ifname_, "~."});
    }
    // Saved once per tunnel: on a retry the file may already hold our text. original() covers the
    // other case, a leftover from a crash, and an unreadable file counts as empty.
    if (!savedResolver_) {
        auto old = base::readFile(kResolverFile);
        savedResolver_ = old ? original(*old) : std::string();
        std::lock_guard l(gSystemMu);
        // Published before the file is rewritten, so systemDNSServers answers from memory while
        // the file is truncated and filled.
        gSystemServers = nameservers(*savedResolver_);
    }
    return writeInPlace(kResolverFile, ourText(servers, *savedResolver_));
}

void LinuxTun::restoreDNS() {
    if (resolved_) {
        (void)run({"resolvectl", "revert", ifname_});
        resolved_ = false;
    }
    if (savedResolver_) {
        (void)writeInPlace(kResolverFile, *savedResolver_);
        // The file is back before gSystemServers is cleared, so a caller of systemDNSServers that
        // falls through to the file finds the original there. Clearing both records makes a second
        // call do nothing.
        savedResolver_.reset();
        std::lock_guard l(gSystemMu);
        gSystemServers.reset();
    }
}

std::vector<Addr> LinuxTun::tunOnlyDNS() {
    // The servers the system had before this adapter set its own.
    std::vector<Addr> others;
    if (savedResolver_) others = nameservers(*savedResolver_);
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

// Parses the whole configuration before it changes anything, so a malformed entry fails with the
// system untouched. Then come configure with its retries, the DNS skip list, the leak filters and
// the route watch. Errors after that point return with the earlier steps still in place, for Close
// to undo.
base::Status LinuxTun::Start() {
    std::vector<Prefix> gateways;
    for (const auto& g : cfg_.Gateway) {
        auto p = Prefix::parse(g);
        if (!p) return base::fail("invalid gateway " + g);
        gateways.push_back(*p);
    }
    dns_.clear();
    for (const auto& d : cfg_.DNS) {
        auto a = Addr::parse(d);
        if (!a) return base::fail("invalid dns " + d);
        dns_.push_back(*a);
    }
    auto index = Index();
    if (!index) return std::unexpected(index.error());
    std::vector<routing::RouteRow> routes;
    bool v4Routed = false, v6Routed = false;
    for (const auto& r : cfg_.AutoSystemRoutingTable) {
        auto p = Prefix::parse(r);
        if (!p) return base::fail("invalid route " + r);
        routing::RouteRow row{.family = p->addr().is4() ? 4 : 6,
                              .dest = p->masked(),
                              .next = p->addr().is4() ? Addr::v4(0u) : Addr::v6({}),
                              .index = *index,
                              .metric = 0,
                              .protocol = 4};
        bool dup = std::any_of(routes.begin(), routes.end(),
                               [&](const routing::RouteRow& x) { return x.dest == row.dest; });
        if (dup) continue;
        (row.family == 4 ? v4Routed : v6Routed) = true;
        routes.push_back(row);
    }
    const bool ipv6Off = ipv6Disabled();

    std::optional<base::Error> last;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            // One first try and up to 15 more, a second apart, so at most 16 runs of configure.
            // last is set whenever attempt is above zero, since the loop repeats only after
            // storing an error.
            if (attempt > 15) return std::unexpected(*last);
            log(Severity::Error, "Interface configuration failed, retrying attempt " +
                                     std::to_string(attempt) + "/15: " + last->message());
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        auto st = configure(*index, v4Routed, v6Routed, ipv6Off, routes, gateways);
        if (st) break;
        // An interface that is not there yet is worth another try.
        if (st.error().osError() != ENODEV) return st;
        last = st.error();
    }

    if (!dns_.empty()) {
        SkipDNSServers(tunOnlyDNS());
        // Sets the skip list anew every five seconds until Close. The mutex and condition variable
        // are local because nobody notifies them: they serve as a sleep that a stop request
        // interrupts.
        refresher_ = std::jthread([this](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock l(m);
            while (!cv.wait_for(l, stop, std::chrono::seconds(5), [] { return false; })) {
                // The predicate is constantly false, so wait_for returns false for a timeout and
                // for a stop request alike. This check tells them apart; without it the loop would
                // spin after a stop and Close would hang in join.
                if (stop.stop_requested()) return;
                SkipDNSServers(tunOnlyDNS());
            }
        });
    }

    auto expanded = ExpandWfpBlockLeak(cfg_.AutoSystemWfpBlockLeak);
    if (!expanded) return std::unexpected(expanded.error());
    // IPv6 counts for the filters only when a route sends it into the TUN and the machine has it
    // enabled.
    const bool v6Active = v6Routed && !ipv6Off;
    leakFilters list = newLeakFilters(*expanded, v4Routed, v6Active);
    const bool routed = v4Routed || v6Routed;
    if (routed) {
        bool dnsRelated =
            std::any_of(list.begin(), list.end(), [](const leak& l) { return l.dnsRelated(); });
        // With DNS blocked outside the TUN and no server inside it, no name could be resolved, so
        // Start refuses. By now the interface is configured, and the caller's Close removes it.
        if (dnsRelated && dns_.empty())
            return base::fail("keeping the system's DNS inside the TUN needs dns to be set");
    }
    std::string text = String(list);
    if (routed && !text.empty()) {
        auto inst = firewall::install(leakPolicy(ifname_, list), firewall::localIdentities({}));
        if (!inst)
            return base::failWrap("unable to block " + text +
                                      " outside the TUN (remove autoSystemWfpBlockLeak to run "
                                      "without)",
                                  inst.error());
        // Owning the handle is what keeps the filters installed; Close removes them by resetting
        // it.
        wfp_ = std::move(*inst);
        log(Severity::Info, "[tun] blocked outside the TUN: " + text);
        // Looks for servers that the filters just installed would cut off. The result is a warning
        // and Start goes on. Loopback servers are passed over, since queries to them do not leave
        // the machine.
        for (const auto& d : dns_) {
            auto a = d.unmap();
            if (a.isLoopback()) continue;
            bool inside =
                std::any_of(gateways.begin(), gateways.end(),
                            [&](const Prefix& g) { return g.masked().contains(a); }) ||
                std::any_of(routes.begin(), routes.end(),
                            [&](const routing::RouteRow& r) { return r.dest.contains(a); });
            if (inside) continue;
            int fam = a.is4() ? 4 : 6;
            bool blocked = std::any_of(list.begin(), list.end(), [&](const leak& l) {
                // A filter without a prefix covers any address of its family.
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
    // Drops answers cached from the servers used before the tunnel.
    if (!dns_.empty() || routed) flushDNS();

    if (auto t = tracker()) {
        // Called once directly because the watch reports changes from now on and not the present
        // state. The callback holds its own copy of t, so replacing the tracker later does not
        // invalidate it.
        t->Update();
        auto w = routing::watchDefault([t] { t->Update(); });
        if (!w) return std::unexpected(w.error());
        watch_ = std::move(*w);
    }
    return {};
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

// While a tunnel has the resolver file replaced, the remembered list answers. Otherwise the file
// is read through original(), so the leftover of a crash still yields the machine's servers. The
// lock is released before the file is read.
std::vector<base::Addr> systemDNSServers() {
    {
        std::lock_guard l(gSystemMu);
        if (gSystemServers) return *gSystemServers;
    }
    auto text = base::readFile(kResolverFile);
    return nameservers(original(text ? *text : std::string()));
}

base::Status RestoreResolver() {
    auto text = base::readFile(kResolverFile);
    // An unreadable file, or one without our marker, is success with nothing written, so calling
    // this twice does no harm.
    if (!text || !ours(*text)) return {};
    return writeInPlace(kResolverFile, original(*text));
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
