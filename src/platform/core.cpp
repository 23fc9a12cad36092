#include "platform/core.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/private.hpp"
#include "firewall/block.hpp"
#include "net/tls.hpp"
#include "pipe/pipe.hpp"
#include "platform/outside.hpp"

namespace ovrin::platform {

Hops hops() {
    Hops h;
    for (int fam : {4, 6}) {
        routing::DefaultRoute d = routing::Default(fam);
        // A family without a default route gets no entry, so set skips its prefixes and a machine
        // with no default at all yields an empty map.
        if (!d.found) continue;
        if (!d.next.isUnspecified() || routing::PointToPoint(d.luid)) h[fam] = {d.luid, d.next};
    }
    return h;
}

void Purge() {
    for (int fam : {4, 6}) {
        auto rows = routing::routeTable(fam);
        if (!rows) continue;
        for (const auto& r : *rows) {
            // Metric and protocol must both match, because a route of another program may share
            // one of them. The length test spares default routes, whose prefix has 0 bits.
            if (r.metric == kRouteMetric && r.protocol == kRouteProtocol && r.dest.bits() > 0)
                (void)routing::deleteRoute(r);
        }
    }
}

int64_t millis(const base::Context& ctx, base::SteadyTime now) {
    auto dl = ctx.deadline();
    if (!dl) return kProbeBudgetMs;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - now).count();
    // The cast drops fractions and a passed deadline gives a negative count, so anything below 2
    // becomes 1: 1.9 ms left gives 1, 250.7 ms gives 250.
    return left < 2 ? 1 : left;
}

ourRoutes::~ourRoutes() {
    {
        // Setting off_ under the lock makes a late watch callback return before it can start the
        // timer again. The watch is reset only after the lock is released, since its callback
        // takes mu_ too.
        std::lock_guard l(mu_);
        off_ = true;
        timer_.stop();
    }
    watch_.reset();
}

void ourRoutes::set(const std::vector<base::Prefix>& prefixes, std::function<void()> onChange) {
    // Held for the whole replacement, so two callers cannot mix their purge, add and watch steps.
    // The watch callback takes only mu_ and does not wait for this lock.
    std::lock_guard ops(ops_);
    if (watch_) {
        {
            std::lock_guard l(mu_);
            off_ = true;
            timer_.stop();
        }
        watch_.reset();
    }
    // Works from the route table, not from a remembered list, so it also clears matching routes
    // left by an earlier process. With an empty list this is all that remains to be done.
    Purge();
    if (prefixes.empty()) return;
    const Hops before = hops();
    for (const auto& p : prefixes) {
        int fam = p.addr().is4() ? 4 : 6;
        auto it = before.find(fam);
        if (it == before.end()) continue;
        (void)routing::addRoute({.family = fam,
                                 .dest = p.masked(),
                                 .next = it->second.Next,
                                 .index = static_cast<uint32_t>(it->second.LUID),
                                 .metric = kRouteMetric,
                                 .protocol = kRouteProtocol});
    }
    {
        std::lock_guard l(mu_);
        off_ = false;
        timer_.stop();
    }
    auto fire = [before, onChange] {
        Hops now = hops();
        // No default route means there is nothing to move to yet, so the callback waits for a
        // later change. A route that went and came back unchanged equals the snapshot taken when
        // the routes were laid.
        if (now.empty() || now == before) return;
        if (onChange) onChange();
    };
    auto w = routing::watchDefault([this, fire] {
        std::lock_guard l(mu_);
        if (off_) return;
        timer_.start(debounce_, fire);
    });
    if (w) watch_ = std::move(*w);
}

Core::Core() : Core(Options{}) {}

Core::Core(Options o) : opts_(std::move(o)), routes_(opts_.debounce) {
    if (opts_.desktopExecutable.empty()) {
        auto self = std::filesystem::path(selfExecutable());
        opts_.desktopExecutable = (self.parent_path() / kDesktopImage).string();
    }
    if (opts_.keptRecord.empty()) opts_.keptRecord = keptRecord();
    if (opts_.tunnel.empty()) opts_.tunnel = tunnelInterface();
}

std::filesystem::path keptRecord() {
    const char* env = std::getenv("OVRIN_KEEP_PATH");
    return env && *env ? std::filesystem::path(env) : defaultKeptRecord();
}

base::Status ReleaseKept(const std::filesystem::path& record) {
    if (auto st = firewall::remove(firewall::kKeptName); !st) return st;
    std::error_code ec;
    std::filesystem::remove(record, ec);
    if (ec) return base::fail("remove " + record.string() + ": " + ec.message());
    return {};
}

Core::~Core() = default;

bool AdapterUp() {
    uint32_t index = adapterIndex();
    if (index == 0) return false;
    auto row = routing::interfaceRow(index);
    if (!row || !row->up) return false;
    auto routes = routing::routeTable(4);
    if (!routes) return false;
    auto has = [&](std::string_view dest) {
        auto want = *base::Prefix::parse(dest);
        return std::any_of(routes->begin(), routes->end(), [&](const routing::RouteRow& r) {
            return r.index == index && r.dest == want &&
                   (!r.next.valid() || r.next.isUnspecified());
        });
    };
    // The two halves together cover all of IPv4 and win over a /0 default by their longer prefix,
    // so one alone would leave half the addresses outside the tunnel.
    return has("0.0.0.0/1") && has("128.0.0.0/1");
}

bool Core::Adapter() {
    return AdapterUp();
}

bool Core::Alive(uint32_t pid, const std::string& owner) {
    // A process that has ended (a zombie included) has no owner.
    auto who = pipe::Owner(pid);
    // The empty test comes first, or an ended process would match an empty expected owner.
    if (who.empty() || who != owner) return false;
    auto image = processImage(pid);
    if (!image) return false;
    std::string name = std::filesystem::path(*image).filename().string();
    std::string want = kDesktopImage;
    // Sizes are compared first because std::equal reads as many characters from want as name has.
    // The casts are needed since tolower is undefined for negative char values.
    return name.size() == want.size() &&
           std::equal(name.begin(), name.end(), want.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

base::Status Core::Block(bool on) {
    std::lock_guard l(mu_);
    // The handle itself is the state: a repeated request changes nothing, and a failed install
    // leaves it null so the next call tries again.
    if (on == (block_ != nullptr)) return {};
    if (!on) {
        block_.reset();
        return {};
    }
    auto inst = firewall::install(firewall::blockPolicy(),
                                  firewall::localIdentities(opts_.desktopExecutable));
    if (!inst) return std::unexpected(inst.error());
    block_ = std::move(*inst);
    return {};
}

base::Status Core::Keep(const std::optional<session::Keeper>& keeper) {
    std::lock_guard l(mu_);
    if (!keeper) {
        // The block goes first: a record without its block is dropped at the
        // next start, a block without its record would stay for good.
        if (keep_) {
            keep_.reset();
        } else if (auto st = firewall::remove(firewall::kKeptName); !st) {
            return st;
        }
        std::error_code ec;
        std::filesystem::remove(opts_.keptRecord, ec);
        return {};
    }
    if (auto st = base::privateDir(opts_.keptRecord.parent_path()); !st) return st;
    base::json::Writer w;
    w.beginObject()
        .member("v", 1)
        .member("owner", keeper->owner)
        .member("pid", static_cast<int64_t>(keeper->pid))
        .endObject();
    if (auto st = base::writeFile(opts_.keptRecord, w.str(), 0600); !st) return st;
    // A new keeper only rewrites the record; the block is the same.
    if (keep_) return {};
    auto inst = firewall::install(firewall::keptPolicy(opts_.tunnel),
                                  firewall::localIdentities(opts_.desktopExecutable));
    if (!inst) return std::unexpected(inst.error());
    keep_ = std::move(*inst);
    return {};
}

std::optional<session::Keeper> Core::Kept() {
    auto text = base::readPrivateFile(opts_.keptRecord);
    if (!text) return std::nullopt;
    session::Keeper k;
    int64_t pid = 0, v = 0;
    auto doc = base::json::parse(*text);
    bool ok = doc.has_value();
    if (ok) {
        base::json::Reader r(*doc);
        r.get("v", v).get("owner", k.owner).get("pid", pid);
        ok = r.ok() && v == 1 && pid >= 0 && pid <= UINT32_MAX;
    }
    if (!ok || !firewall::installed(firewall::kKeptName)) {
        std::error_code ec;
        std::filesystem::remove(opts_.keptRecord, ec);
        return std::nullopt;
    }
    k.pid = static_cast<uint32_t>(pid);
    return k;
}

base::Status Core::Gate(bool on) {
    std::lock_guard l(mu_);
    // Works like Block but with its own handle, so both policies can be in force together.
    if (on == (gated_ != nullptr)) return {};
    if (!on) {
        gated_.reset();
        return {};
    }
    auto inst = firewall::install(firewall::gatePolicy(),
                                  firewall::localIdentities(opts_.desktopExecutable));
    if (!inst) return std::unexpected(inst.error());
    gated_ = std::move(*inst);
    return {};
}

session::Uplink Core::Interface() {
    auto [type, up] = routing::Interface();
    return {type, up};
}

void Core::Routes(std::vector<base::Prefix> prefixes, std::function<void()> onChange) {
    routes_.set(prefixes, std::move(onChange));
}

const base::Error kNothingRuns = base::Error::sentinel("nothing runs");

void Core::setRunning(std::string engine, const std::vector<std::string>& adapterDNS,
                      TovoEngine tovo) {
    std::lock_guard l(mu_);
    running_ = std::move(engine);
    dns_.clear();
    if (running_ == "wireguard" && !adapterDNS.empty())
        dns_ = base::joinHostPort(adapterDNS.front(), "53");
    tovo_ = running_ == "tovo" ? std::move(tovo) : TovoEngine{};
    // Where a filter names the adapter as it was when the filter was added, an
    // adapter made anew for this engine needs the kept block anew. The old one
    // goes first (its handle would delete the new one's objects); meanwhile the
    // running tunnel's leak filters hold.
    if (!running_.empty() && keep_ && kTunnelFixedAtInstall) {
        keep_.reset();
        auto inst = firewall::install(firewall::keptPolicy(opts_.tunnel),
                                      firewall::localIdentities(opts_.desktopExecutable));
        if (inst) keep_ = std::move(*inst);
    }
}

base::Status Core::Probe(const base::Context& ctx, const std::string& host) {
    std::string running, dns;
    TovoEngine tovo;
    {
        // Copied so that the probe, which may take seconds, runs without the lock and does not
        // hold up Block, Gate or setRunning.
        std::lock_guard l(mu_);
        running = running_;
        dns = dns_;
        tovo = tovo_;
    }
    if (running == "tovo") {
        if (!tovo.probe) return std::unexpected(kNothingRuns);
        return tovo.probe(host, 443, millis(ctx));
    }
    if (running != "wireguard") return std::unexpected(kNothingRuns);
    auto server = base::AddrPort::parse(dns);
    if (!server) return base::fail("bad DNS server " + dns);
    return ProbeWireGuard(ctx, host, *server);
}

base::Status ProbeWireGuard(const base::Context& ctx, const std::string& host,
                            const base::AddrPort& dns) {
    // Every lookup goes to the adapter's DNS server, through the tunnel.
    net::Dialer d;
    d.Control = ServiceSocket;
    d.Resolve = serverResolver(dns, ServiceSocket, true);
    auto conn = d.dial(ctx, host, 443);
    if (!conn) return std::unexpected(conn.error());
    auto tls = net::tlsClient(ctx, std::move(*conn), {.ServerName = host});
    if (!tls) return std::unexpected(tls.error());
    (*tls)->close();
    return {};
}

hosts::Sender Core::Outside() {
    return hosts::Direct(OutsideTunnel, outsideResolver());
}

hosts::Sender Core::Through() {
    std::lock_guard l(mu_);
    // The sender gets its own copy of fetch and goes on using it after a later setRunning.
    if (running_ == "tovo" && tovo_.fetch) return tovoSender(tovo_.fetch);
    // With WireGuard up the tunnel's routes carry these connections; the mark
    // lets them pass the firewall as the service's own.
    return hosts::Direct(ServiceSocket, nullptr);
}

hosts::Sender tovoSender(TovoFetchFn fetch) {
    return [fetch](const base::Context&, const std::string& host, const hosts::Request& req,
                   const std::string&) -> base::Result<hosts::Response> {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.Timeout).count();
        // A zero or negative timeout fails here, before the engine is called.
        if (ms < 1) return std::unexpected(base::kDeadlineExceeded);
        base::json::Writer w;
        w.beginObject();
        for (const auto& [k, v] : req.Header) w.member(k, v);
        w.endObject();
        auto text = fetch(req.Method, "https://" + host + req.Path, w.str(), req.Body, ms);
        if (!text) return std::unexpected(text.error());
        auto doc = base::json::parse(*text);
        if (!doc) return std::unexpected(doc.error());
        hosts::Response resp;
        int64_t status = 0;
        std::map<std::string, std::string> headers;
        base::json::Reader r(*doc);
        r.get("status", status).get("headers", headers).get("body", resp.Body);
        // The three reads are chained and checked once, before any of the values but the body is
        // stored.
        if (!r.ok()) return std::unexpected(r.status().error());
        resp.Status = static_cast<int>(status);
        for (auto& [k, v] : headers) resp.Header[net::canonicalHeaderKey(k)] = {v};
        return resp;
    };
}

}  // namespace ovrin::platform
