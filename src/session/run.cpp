// A run and its connect sequence: the steps tried in order, the wait for the
// tunnel to carry traffic, what is reported and remembered, and the backend
// calls of the run.
#include <algorithm>
#include <utility>

#include "base/json.hpp"
#include "connect/order.hpp"
#include "net/header.hpp"
#include "session/codec.hpp"
#include "session/network.hpp"

namespace ovrin::session {

using namespace std::chrono_literals;
using base::Context;
using base::Duration;
using base::Time;

namespace {

constexpr auto kFastFailure = 5s;  // real time, never scaled
constexpr auto kConnectLimit = 12s;

}  // namespace

// ---- small synchronisation pieces -------------------------------------------

void Signal::fire() {
    std::lock_guard l(m_);
    set_ = true;
    cv_.notify_all();
}

void Signal::wait() {
    std::unique_lock l(m_);
    // The predicate is checked before blocking, so a wait that begins after fire returns at once.
    cv_.wait(l, [&] { return set_; });
}

bool Signal::waitFor(Duration d) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, d, [&] { return set_; });
}

void Mailbox::poke() {
    std::lock_guard l(m_);
    rerun_ = true;
    cv_.notify_all();
}

// Holds one location at a time: a second offer returns false and leaves the pending one untouched.
bool Mailbox::offer(std::string location) {
    std::lock_guard l(m_);
    if (try_) return false;
    try_ = std::move(location);
    cv_.notify_all();
    return true;
}

Mailbox::Got Mailbox::wait(const Context& ctx, Duration d, bool tries, std::string& location) {
    // Taking m_ before notifying closes the gap between the ctx.done() check and the sleep below;
    // without it the end of the context could go unnoticed until d runs out. It is registered
    // before l is taken, so a callback run on this thread would not block on its own lock.
    auto reg = ctx.onDone([this] {
        std::lock_guard l(m_);
        cv_.notify_all();
    });
    std::unique_lock l(m_);
    const auto until = base::SteadyClock::now() + d;
    for (;;) {
        if (ctx.done()) return Got::Done;
        if (tries && try_) {
            location = std::move(*try_);
            try_.reset();
            return Got::Try;
        }
        // A rerun that loses to a try stays set for a later wait.
        if (rerun_) {
            rerun_ = false;
            return Got::Rerun;
        }
        // Tested last, so a d of zero still picks up something already pending.
        if (base::SteadyClock::now() >= until) return Got::Time;
        cv_.wait_until(l, until);
    }
}

// ---- the run -------------------------------------------------------------------

void Session::runTask(Context ctx, std::shared_ptr<Signal> sig) {
    runBody(ctx);
    Core->Stop();
    Core->Routes({}, nullptr);
    (void)Core->Gate(false);
    base::CancelFn c;
    {
        base::Lock l(mu);
        cur.status = Status::Disconnected;
        cur.protocol.clear();
        cur.attempting.clear();
        cur.connectedAt = Time{};
        c = std::move(cur.cancel);
        cur.cancel = nullptr;
        cur.trying = false;
        if (!fence.blocked) own.owner.clear();
        if (data.start) {
            // Later answers still carry the remembered steps and the last good host.
            auto kept = std::make_shared<ipc::Start>();
            kept->Memory = data.start->Memory;
            kept->Hosts = data.start->Hosts;
            data.start = std::move(kept);
        }
    }
    {
        base::Lock b(block);
        keep();
    }
    if (c) c();
    sig->fire();
}

void Session::runBody(const Context& ctx) {
    auto stop = [this](Reason reason) { add([&](ipc::Batch& b) { b.StopReason = text(reason); }); };
    // A run that never came up stops without hold(); one that fails later calls hold() before its
    // reason goes out. A run ended through ctx records no stop reason here in either case.
    Reason reason = first(ctx);
    if (reason != Reason::None) {
        if (!ctx.done()) stop(reason);
        return;
    }
    up();
    for (;;) {
        reason = monitor(ctx);
        if (reason == Reason::Unreachable && !ctx.done()) {
            // With resume set, the loop enters monitor again; otherwise retry's reason, not the
            // monitor's, decides how the run ends.
            auto [r, resume] = retry(ctx);
            reason = r;
            if (resume) continue;
        }
        break;
    }
    if (reason != Reason::None && !ctx.done()) {
        hold();
        stop(reason);
    }
}

// ---- connect sequence ------------------------------------------------------------

base::Duration Session::scaled(Duration d) const {
    // A Scale below 1 is taken as 1, which also rules out a division by zero. With Scale 10, 13s
    // becomes 1.3s.
    return d / std::max(Scale, 1);
}

bool Session::sleep(const Context& ctx, Duration d) {
    // waitFor gives true when the context ended, so true from here means the whole time was slept.
    return !ctx.waitFor(scaled(d));
}

std::pair<std::string, std::string> Session::networkKey(const ipc::Start& st) {
    const std::string type = Core->Interface().type;
    std::string label;
    if (auto it = st.Networks.find(type); it != st.Networks.end()) label = it->second;
    return {connect::NetworkKey(type, label), label};
}

Time Session::stealthUntil(const ipc::Start& st) const {
    if (!st.Auto || st.Auto->StealthUntil == 0) return Time{};
    return Time::fromUnix(st.Auto->StealthUntil);
}

std::string Session::firstHost(const ipc::Start& st) {
    auto order = hosts::Order(st.Hosts, now());
    return order.empty() ? std::string() : order.front();
}

Reason Session::first(const Context& ctx) {
    auto [st, res] = config();
    if (st->Auto && res->Kind == "normal") {
        const ipc::Auto a = *st->Auto;
        Watcher w(*this, ctx);
        const Time t0 = now();
        // A move back has 13s, scaled, for the whole order. A zero Time means no limit to runOrder
        // and waitUp.
        const Time deadline = a.MoveBack ? t0.add(scaled(13s)) : Time{};
        setAuto(a.MoveBack);
        Reason reason = runOrder(ctx, false, nullptr, deadline);
        setAuto(false);
        if (reason == Reason::None) {
            if (a.MoveBack) {
                kinds(connect::MovedBack(now()));
                {
                    base::Lock l(mu);
                    cur.changed = true;
                }
                tell(Notice::AutoNormal);
            } else if (a.DeadStealth.empty()) {
                // While DeadStealth has entries, a normal success is left unrecorded.
                kinds(connect::Running("normal", now()));
            }
            return {};
        }
        // TunnelFailed comes from a gate failure or from no step getting past its start, and
        // stealth isn't tried then. counts stands last because it sleeps before it looks; it turns
        // the failure down if the network is down, came back after t0 or is still settling.
        if (reason == Reason::TunnelFailed || ctx.done() || a.Stealth.empty() ||
            !w.net->counts(ctx, t0))
            return reason;

        setAuto(!a.MoveBack);
        // The returns below leave by several paths; the scope guard resets the flag on each of
        // them.
        Finally resetAuto{[this] { setAuto(false); }};
        auto f = connect(ctx, a.Stealth, "stealth", false);
        // Only a provisioning timeout is asked again, and only once.
        if (f.refusal() == Refusal::ProvisionTimeout) f = connect(ctx, a.Stealth, "stealth", false);
        if (ctx.done()) return reason;
        if (f.result && f.result->Kind == "stealth") {
            // runOrder reads its result through config(), so the stealth one must be in place
            // before the call.
            use(std::move(*f.result));
            Reason r2 = runOrder(ctx, false, nullptr, Time{});
            if (r2 != Reason::None) return r2;
            if (a.MoveBack) {
                kinds(connect::BackFailed(now()));
            } else {
                kinds(connect::ToStealth(now()));
                {
                    base::Lock l(mu);
                    cur.changed = true;
                }
                tell(Notice::AutoStealth);
            }
            return {};
        }
        // Two refusals have reasons of their own; the other outcomes that reach this point, no
        // answer included, end as Unreachable.
        if (f.refusal() == Refusal::AccountBlocked) return Reason::AccountBlocked;
        if (f.refusal() == Refusal::Unauthenticated) return Reason::TokenInvalid;
        return Reason::Unreachable;
    }
    setAuto(st->AutoRows);
    Reason reason = runOrder(ctx, false, nullptr, Time{});
    setAuto(false);
    if (st->Auto && reason == Reason::None) kinds(connect::Running(res->Kind, now()));
    return reason;
}

Reason Session::runOrder(const Context& ctx, bool keep, Deferred* deferred, Time deadline) {
    auto [st, res] = config();
    auto [key, label] = networkKey(*st);
    const auto remembered = st->Memory.Step(key, res->Kind, now());
    const auto list = connect::Steps(res->Kind, st->Prefs.Protocol, res->Order, remembered);
    if (keep) foldCounters();
    {
        base::Lock l(mu);
        cur.protocol.clear();
    }
    Reason reason = Reason::TunnelFailed;
    for (const auto& s : list.steps) {
        if (ctx.done() || (!deadline.isZero() && !now().before(deadline))) return reason;
        auto engine = step(s, *st, *res);
        if (!engine) continue;
        {
            base::Lock l(mu);
            cur.attempting = s.Protocol;
        }
        if (keep || st->Prefs.KillSwitch) {
            if (auto g = Core->Gate(true); !g) {
                log("gate", g.error());
                return Reason::TunnelFailed;
            }
        }
        Core->Stop();
        routes(*st, engine->server);
        const Time t = now();
        StepFigures fig{s};
        const auto began = base::SteadyClock::now();
        auto err = engine->start();
        if (!err && now() - t < kFastFailure && sleep(ctx, 1s)) err = engine->start();
        if (!err) {
            log("start " + s.Protocol, err.error());
            continue;
        }
        fig.start = base::SteadyClock::now() - began;
        (void)Core->Gate(false);
        const bool ok = waitUp(ctx, s, list.fixed, *st, now(), deadline, fig);
        if (Steps) Steps(fig);
        if (ctx.done()) return reason;

        const Time at = now();
        const auto rep = makeReport(*res, s, ok ? "success" : "failure", at, st->Country, label);
        std::function<connect::Memory(const connect::Memory&)> change;
        const std::string kind = res->Kind;
        if (ok) {
            change = [s, key, kind, at](const connect::Memory& m) {
                return m.Remember(s, key, kind, at);
            };
        } else if (remembered && *remembered == connect::normalize(s)) {
            change = [key, kind, at](const connect::Memory& m) { return m.Forget(key, kind, at); };
        }
        if (!deferred) {
            report(rep);
            if (change) remember(change);
        } else {
            if (ok) {
                report(rep);
            } else {
                deferred->actions.push_back([this, rep] { report(rep); });
            }
            if (change) deferred->actions.push_back([this, change] { remember(change); });
        }
        if (ok) {
            base::Lock l(mu);
            cur.protocol = s.Protocol;
            return {};
        }
        reason = Reason::Unreachable;
    }
    return reason;
}

std::optional<Session::Engine> Session::step(const connect::Step& raw, const ipc::Start& st,
                                             const connect::ConnectResult& res) {
    const connect::Step s = connect::normalize(raw);
    const bool ks = st.Prefs.KillSwitch;
    if (s == connect::kWireGuardStep && res.WireGuard) {
        auto wg = *res.WireGuard;
        auto adapter = wg.Adapter(connect::kAdapterName, ks);
        auto key = st.Account.PrivateKey;
        // The captures are copies, so the engine doesn't depend on st or res and can be started
        // twice, as runOrder does after a fast failure. The text is built inside the call, so an
        // error in it counts as a failed start.
        return Engine{wg.Server(), [this, wg, adapter, key]() -> base::Status {
                          auto text = wg.UAPI(key);
                          if (!text) return std::unexpected(text.error());
                          return Core->StartWireGuard(*text, adapter);
                      }};
    }
    const std::optional<connect::Tovo>* rec = nullptr;
    if (s == connect::kRealityRawStep) rec = &res.Tovo;
    if (s == connect::kRealityXhttpStep) rec = &res.TovoXhttp;
    // rec is null for a step of another kind, and *rec is empty when the result has no settings
    // for this one. Either way runOrder skips the step.
    if (rec && *rec) {
        auto tovo = **rec;
        auto adapter = tovo.Adapter(connect::kAdapterName, ks);
        return Engine{tovo.Server(),
                      [this, tovo, adapter] { return Core->StartTovo(tovo, adapter); }};
    }
    return std::nullopt;
}

bool Session::waitUp(const Context& ctx, const connect::Step& s, bool fixed, const ipc::Start& st,
                     Time t0, Time deadline, StepFigures& fig) {
    auto began = base::SteadyClock::now();
    auto earliest = [&](Time t) { return !deadline.isZero() && deadline.before(t) ? deadline : t; };
    Duration budget = fixed ? Duration(13s) : Duration(8s);
    if (s.Protocol == "wireguard") {
        const Time until = earliest(t0.add(scaled(fixed ? 10s : 5s)));
        while (Core->Stats().handshake <= 0) {
            if (!now().before(until) || !sleep(ctx, 100ms)) {
                fig.handshake = base::SteadyClock::now() - began;
                return false;
            }
        }
        fig.handshake = base::SteadyClock::now() - began;
        began = base::SteadyClock::now();
        // The budget is in unscaled time, like the handshake wait it includes.
        budget = fixed ? budget - (now() - t0) * std::max(Scale, 1) : Duration(3s);
        t0 = now();
    }
    const Time until = earliest(t0.add(scaled(budget)));
    auto [probeCtx, stopProbe] =
        Context::withDeadline(ctx, base::SteadyClock::now() + (until - now()));
    const std::string host = firstHost(st);
    bool ok = false;
    while (!probeCtx.done()) {
        auto [one, stopOne] = Context::withTimeout(probeCtx, scaled(4s));
        ok = Core->Probe(one, host).has_value();
        ++fig.probes;
        stopOne();
        if (ok) break;
        sleep(probeCtx, 300ms);
    }
    stopProbe();
    fig.probe = base::SteadyClock::now() - began;
    fig.up = ok;
    return ok;
}

void Session::routes(const ipc::Start& st, const base::Addr& server) {
    // The server's address goes in as a prefix of full length, 32 bits for IPv4, so it covers that
    // one host. The country prefixes join it only while the kill switch is off.
    std::vector<base::Prefix> prefixes{base::Prefix(server, server.bitLen())};
    if (st.Routes && st.Country == "IR" && st.Prefs.DirectSites && !st.Prefs.KillSwitch) {
        for (auto& p : st.Routes->Prefixes()) prefixes.push_back(p);
    }
    Core->Routes(std::move(prefixes), [this] { poke(); });
}

connect::Report Session::makeReport(const connect::ConnectResult& res, const connect::Step& s,
                                    const std::string& outcome, Time at, const std::string& country,
                                    const std::string& label) {
    connect::Report r;
    r.MachineID = res.MachineID;
    r.Kind = res.Kind;
    r.Protocol = s.Protocol;
    r.Transport = s.Transport;
    r.Outcome = outcome;
    r.At = at.utc();
    r.CountryCode = country;
    r.Network = label;
    return r;
}

void Session::report(const connect::Report& rep) {
    base::Lock l(mu);
    auto r = rep;
    // Read when the report is filed, not when it was made, so a deferred one carries the value of
    // that later moment.
    r.Auto = cur.autoRows;
    addLocked([&](ipc::Batch& b) { b.Reports.push_back(std::move(r)); });
}

void Session::remember(const std::function<connect::Memory(const connect::Memory&)>& change) {
    base::Lock l(mu);
    // The change is applied to the memory held now, not to the snapshot runOrder began with, so
    // updates made in between survive.
    replaceStart([&](ipc::Start& s) { s.Memory = change(s.Memory); });
}

void Session::kinds(const connect::KindUpdate& update) {
    // Asked before mu is taken, so the session lock isn't held across the call into Core.
    const std::string type = Core->Interface().type;
    base::Lock l(mu);
    if (!data.start) return;
    std::string label;
    if (auto it = data.start->Networks.find(type); it != data.start->Networks.end())
        label = it->second;
    const std::string key = connect::NetworkKey(type, label);
    const Time t = now();
    const std::string kind = data.start->Kinds.Kind(key, t, stealthUntil(*data.start));
    auto next = data.start->Kinds.With(key, kind, t, update);
    // next must be copied here before the move below empties it. The batch has room for one Kinds
    // value, so a later update replaces an earlier one.
    replaceStart([&](ipc::Start& s) { s.Kinds = next; });
    data.batch.Kinds = std::move(next);
}

bool Session::pinnedNormal(const ipc::Start& st, Time t) {
    auto [key, label] = networkKey(st);
    auto e = st.Kinds.Get(key, t);
    return e && e->Kind == "normal" && e->pinned(t);
}

void Session::foldCounters() {
    const Figures f = Core->Stats();
    base::Lock l(mu);
    // These add up over rebuilds, so an engine's figures must be folded once only or they count
    // twice.
    cur.baseUp += f.up;
    cur.baseDown += f.down;
}

// ---- backend calls ----------------------------------------------------------------------

std::optional<hosts::Response> Session::call(const Context& ctx, const std::string& method,
                                             const std::string& path, Duration limit, bool through,
                                             std::optional<std::string> body) {
    auto [st, res] = config();
    // An empty result means no start data or no answer; an answer with an error status is still
    // returned to the caller.
    if (!st) return std::nullopt;
    hosts::Request req;
    req.Method = method;
    req.Path = path;
    req.Timeout = limit;
    req.Header["Authorization"] = "Device " + st->Account.ConnectToken;
    if (body) {
        req.Header["Content-Type"] = "application/json";
        req.Body = std::move(*body);
    }
    const hosts::Sender sender = through ? Core->Through() : Core->Outside();
    auto ans = hosts::Do(ctx, hosts::Order(st->Hosts, now()), std::nullopt, !through, sender, req);
    if (!ans) return std::nullopt;
    // Only an OK answer makes its host the last good one, which later calls pass to hosts::Order.
    if (ans->Resp.OK()) {
        auto date = base::parseHTTPDate(net::headerValue(ans->Resp.Header, "Date"));
        base::Lock l(mu);
        const Time t = now();
        replaceStart([&](ipc::Start& s) {
            s.Hosts.LastGood = ans->Host;
            s.Hosts.LastGoodAt = t;
        });
        // The server's Date is preferred; the session's clock stands in when the header doesn't
        // parse.
        data.lastSync = date ? *date : t;
    }
    return std::move(ans->Resp);
}

Session::Fetched Session::connect(const Context& ctx, const std::string& location,
                                  const std::string& kind, bool through) {
    std::string country, device;
    {
        auto [st, res] = config();
        if (st) {
            country = st->Country;
            device = st->Account.DeviceID;
        }
    }
    base::json::Writer w;
    w.beginObject();
    // The code ZZ is left out of the request instead of being sent as a country.
    if (country != "ZZ") w.member("countryCode", country);
    w.member("deviceId", device);
    w.member("kind", kind);
    w.member("locationId", location);
    w.endObject();
    auto resp = call(ctx, "POST", "/v1/connect", kConnectLimit, through, w.take());
    // With neither result nor code, the caller can tell that no answer came, as opposed to a
    // backend error.
    if (!resp) return {};
    // An error answer without a code is still an answer: the backend failed.
    if (resp->Status != 200) return {std::nullopt, hosts::errorCode(resp->Body, "INTERNAL")};
    auto parsed = connect::ParseConnect(resp->Body);
    if (!parsed) return {std::nullopt, "INTERNAL"};
    // The body is stored as received, but only once it has parsed.
    add([&](ipc::Batch& b) { b.Configs.push_back(resp->Body); });
    return {std::move(*parsed), {}};
}

}  // namespace ovrin::session
