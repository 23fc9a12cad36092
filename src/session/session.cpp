#include "session/session.hpp"

#include <algorithm>
#include <utility>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/patterns.hpp"
#include "connect/order.hpp"
#include "ipc/framing.hpp"
#include "net/header.hpp"
#include "session/network.hpp"

namespace ovrin::session {

using namespace std::chrono_literals;
using base::Context;
using base::Duration;
using base::Time;

const base::Error kBusy = base::Error::sentinel("busy");

namespace {

constexpr auto kHandshakeFresh = 180s;
constexpr auto kSampleWindow = 180s;
constexpr auto kFastFailure = 5s;  // real time, never scaled
constexpr auto kConnectLimit = 12s;

const std::string kDisconnected = "disconnected";
const std::string kConnecting = "connecting";
const std::string kConnected = "connected";
const std::string kReasserting = "reasserting";
const std::string kDisconnecting = "disconnecting";

const std::string kUnreachable = "SERVER_UNREACHABLE";
const std::string kTunnelFailed = "TUNNEL_FAILED";
const std::string kTokenInvalid = "TOKEN_INVALID";
const std::string kAccountBlocked = "ACCOUNT_BLOCKED";
const std::string kNoAnswer = "NO_ANSWER";  // never leaves the monitor

// Runs f when the scope ends.
template <typename F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <typename F>
Finally(F) -> Finally<F>;

}  // namespace

// ---- small synchronisation pieces -------------------------------------------

void Signal::fire() {
    std::lock_guard l(m_);
    set_ = true;
    cv_.notify_all();
}

void Signal::wait() {
    std::unique_lock l(m_);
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

bool Mailbox::offer(std::string location) {
    std::lock_guard l(m_);
    if (try_) return false;
    try_ = std::move(location);
    cv_.notify_all();
    return true;
}

Mailbox::Got Mailbox::wait(const Context& ctx, Duration d, bool tries, std::string& location) {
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
        if (rerun_) {
            rerun_ = false;
            return Got::Rerun;
        }
        if (base::SteadyClock::now() >= until) return Got::Time;
        cv_.wait_until(l, until);
    }
}

// ---- the physical network --------------------------------------------------

Network::Network(Session& s) : s_(s), looked_(s.Now()) {}

std::pair<bool, Time> Network::look() {
    const bool up = s_.Core->Interface().up;
    const Time now = s_.Now();
    std::lock_guard l(mu_);
    if ((up && down_) || now - looked_ > 2 * s_.Tick) back_ = now;
    down_ = !up;
    looked_ = now;
    return {up, back_};
}

void Network::watch(const Context& ctx) {
    while (!ctx.waitFor(s_.Tick / 10)) look();
}

bool Network::settling(Time since) {
    return s_.Now() - since < 18 * s_.Tick;
}

bool Network::counts(const Context& ctx, Time t) {
    s_.sleep(ctx, 2s);
    auto [up, back] = look();
    return up && back.before(t) && !settling(back);
}

Watcher::Watcher(Session& s, const Context& parent) : net(std::make_shared<Network>(s)) {
    auto [ctx, cancel] = Context::withCancel(parent);
    cancel_ = std::move(cancel);
    thread_ = std::thread([n = net, ctx] { n->watch(ctx); });
}

Watcher::~Watcher() {
    cancel_();
    thread_.join();
}

// ---- making and closing ------------------------------------------------------

Session::Session() {
    auto [ctx, cancel] = Context::withCancel(Context());
    life = ctx;
    endLife = std::move(cancel);
}

std::unique_ptr<Session> Session::New(session::Core& core, SessionOptions opts) {
    std::unique_ptr<Session> s(new Session());
    s->Core = &core;
    s->Now = opts.Now ? std::move(opts.Now) : base::systemClock();
    s->Build = std::move(opts.Build);
    s->Tick = opts.Tick;
    s->Scale = opts.Scale;
    s->Lease = opts.Lease;
    s->Abort = std::move(opts.Abort);
    s->Patience = opts.Patience;
    s->Log = std::move(opts.Log);
    s->run = base::randomId();
    return s;
}

Session::~Session() {
    bool wasClosed = false;
    {
        std::lock_guard l(mu);
        wasClosed = closed;
    }
    if (!wasClosed) Close();
    endLife();
    std::thread g;
    {
        std::lock_guard b(block);
        g = std::move(guardThread);
    }
    if (g.joinable()) g.join();
    std::lock_guard o(ops);
    if (runThread.joinable()) runThread.join();
}

void Session::Close() {
    {
        std::lock_guard l(mu);
        closed = true;
    }
    std::lock_guard o(ops);
    end();
    unblock();
}

// ---- requests ------------------------------------------------------------------

ipc::State Session::errorAnswer(const std::string& error) const {
    ipc::State st;
    st.V = ipc::kVersion;
    st.Error = error;
    st.Build = Build;
    st.Status = kDisconnected;
    return st;
}

ipc::State Session::foreignAnswer() {
    ipc::State st;
    st.V = ipc::kVersion;
    st.Build = Build;
    st.Status = kDisconnected;
    std::lock_guard l(mu);
    st.Blocked = blocked;
    if (cancel) st.Error = "busy";
    return st;
}

void Session::dropUserData() {
    start.reset();
    result.reset();
    batch = ipc::Batch{};
    sent.reset();
    lastSync = Time{};
}

bool Session::owns(const std::string& client) {
    std::lock_guard l(mu);
    return owner.empty() || owner == client;
}

ipc::State Session::Handle(const std::string& client, uint32_t pid, const ipc::Request& req) {
    if (req.V != ipc::kVersion) return errorAnswer("invalid");
    bool ok = false, running = false;
    {
        std::lock_guard l(mu);
        ok = owner.empty() || owner == client;
        running = static_cast<bool>(cancel);
        if (ok) {
            if (client != last) {
                last = client;
                dropUserData();
            }
            seen = now();
            this->pid = pid;
            if (sent && req.Ack == sent->ID) sent.reset();
        }
    }
    if (req.Op == "open") open();
    if (!ok && !(req.Op == "start" && !running)) return foreignAnswer();

    if (req.Op == "state" || req.Op == "open") return state();
    if (req.Op == "stop") {
        {
            std::lock_guard o(ops);
            if (owns(client)) {
                if (req.Hold) {
                    hold();
                    end();
                } else {
                    end();
                    unblock();
                }
            }
        }
        return state();
    }
    if (req.Op == "start") {
        if (!req.Start || !ipc::Valid(*req.Start)) return errorAnswer("invalid");
        auto st = begin(client, pid, *req.Start);
        if (!st) return errorAnswer(st.error().is(kBusy) ? "busy" : "invalid");
        return state();
    }
    if (req.Op == "update") {
        if (!req.Update || !update(client, *req.Update)) return errorAnswer("invalid");
        return state();
    }
    return errorAnswer("invalid");
}

base::Status Session::begin(const std::string& client, uint32_t pid, const ipc::Start& rec) {
    auto parsed = connect::ParseConnect(rec.Config);
    if (!parsed) return std::unexpected(parsed.error());

    std::lock_guard o(ops);
    {
        std::lock_guard l(mu);
        if (!owner.empty() && owner != client && cancel) return base::fail(kBusy);
    }
    if (rec.Prefs.KillSwitch) hold();
    end();
    // A run that ended on its own has left its finished task behind.
    if (runThread.joinable()) runThread.join();

    auto [ctx, cancelRun] = Context::withCancel(life);
    auto sig = std::make_shared<Signal>();
    {
        std::lock_guard l(mu);
        if (closed) {
            cancelRun();
            return base::fail(kBusy);
        }
        if (client != last) {
            last = client;
            dropUserData();
        }
        seen = now();
        this->pid = pid;
        held = false;
        owner = client;
        start = std::make_shared<const ipc::Start>(rec);
        result = std::make_shared<const connect::ConnectResult>(std::move(*parsed));
        cancel = cancelRun;
        done = sig;
        queues = std::make_shared<Mailbox>();
        trying = autoRows = autoTry = changed = false;
        status = kConnecting;
        protocol.clear();
        connectedAt = Time{};
        baseUp = baseDown = 0;
        // What the old run learned is still delivered; why it stopped is not.
        batch.Notice.clear();
        batch.StopReason.clear();
        if (sent) {
            sent->Notice.clear();
            sent->StopReason.clear();
        }
    }
    runThread = std::thread([this, ctx, sig] { runTask(ctx, sig); });
    return {};
}

void Session::end() {
    base::CancelFn c;
    std::shared_ptr<Signal> d;
    {
        std::lock_guard l(mu);
        if (!cancel) return;
        if (status != kDisconnected) status = kDisconnecting;
        c = cancel;
        d = done;
    }
    c();
    if (Abort && !d->waitFor(Patience)) Abort();
    d->wait();
    if (runThread.joinable()) runThread.join();
}

bool Session::update(const std::string& client, const ipc::Update& u) {
    if (u.Prefs && !ipc::Valid(*u.Prefs)) return false;
    if (u.Account && !ipc::Valid(*u.Account)) return false;
    if (u.Try && !base::patterns::identifier(u.Try->LocationID)) return false;
    if (u.Kinds && !u.Kinds->Valid()) return false;

    std::lock_guard o(ops);
    bool unblockIt = false;
    {
        std::lock_guard l(mu);
        unblockIt = u.Prefs && !u.Prefs->KillSwitch && client == owner && blocked;
    }
    if (unblockIt) unblock();

    std::lock_guard l(mu);
    if (!start || status == kDisconnected || client != owner) return !u.Try;
    if (u.Try) {
        if (status != kConnected || !result || result->Kind != "stealth" || trying) return false;
        if (!queues || !queues->offer(u.Try->LocationID)) return false;
        trying = true;
    }
    auto c = std::make_shared<ipc::Start>(*start);
    bool rebuild = false;
    if (u.Prefs) {
        rebuild = u.Prefs->KillSwitch != c->Prefs.KillSwitch ||
                  u.Prefs->DirectSites != c->Prefs.DirectSites;
        c->Prefs = *u.Prefs;
    }
    if (u.Account) c->Account = *u.Account;
    if (u.Kinds) c->Kinds = *u.Kinds;
    start = std::move(c);
    if (rebuild && queues) queues->poke();
    return true;
}

ipc::State Session::state() {
    bool engine = false;
    {
        std::lock_guard l(mu);
        engine = !protocol.empty();
    }
    Figures f;
    if (engine) f = Core->Stats();

    std::lock_guard l(mu);
    ipc::State st;
    st.V = ipc::kVersion;
    st.Build = Build;
    st.Run = run;
    st.Status = status;
    st.Blocked = blocked;
    st.Protocol = protocol;
    st.ConnectedAt = connectedAt;
    st.LastSyncAt = lastSync;
    st.Trying = trying;
    if (status == kConnected && !trying) st.StableSince = stableSince;
    if (result) {
        st.LocationID = result->LocationID;
        st.Kind = result->Kind;
        st.CountryCode = result->CountryCode;
        st.City = result->City;
    }
    if (start) {
        st.Memory = start->Memory;
        st.LastGood = start->Hosts.LastGood;
        st.LastGoodAt = start->Hosts.LastGoodAt;
    }
    if (!protocol.empty() || !connectedAt.isZero()) {
        st.Up = f.up + baseUp;
        st.Down = f.down + baseDown;
    }
    if (!sent && !ipc::Empty(batch)) {
        sent = std::move(batch);
        sent->ID = base::randomId();
        batch = ipc::Batch{};
    }
    st.Batch = sent;
    return st;
}

// ---- the firewall block --------------------------------------------------------

void Session::hold() {
    std::lock_guard b(block);
    bool doBlock = false;
    {
        std::lock_guard l(mu);
        doBlock = start && start->Prefs.KillSwitch && !connectedAt.isZero();
        held = true;
    }
    if (!doBlock) return;
    auto st = Core->Block(true);
    if (!st) log("block", st.error());
    bool startIt = false;
    {
        std::lock_guard l(mu);
        blocked = st.has_value();
        if (blocked && !guarded) {
            guarded = true;
            startIt = true;
        }
    }
    if (startIt) startGuard();
}

void Session::startGuard() {
    // The previous guard, if any, has seen the block gone and is returning.
    if (guardThread.joinable()) guardThread.join();
    guardThread = std::thread([this] { guard(); });
}

void Session::unblock() {
    std::lock_guard b(block);
    lift();
}

void Session::lift() {
    (void)Core->Block(false);
    std::lock_guard l(mu);
    blocked = false;
    if (!cancel) owner.clear();
}

void Session::up() {
    std::lock_guard b(block);
    bool liftIt = false;
    {
        std::lock_guard l(mu);
        status = kConnected;
        connectedAt = now();
        stableSince = connectedAt;
        liftIt = blocked && !held;
    }
    if (liftIt) lift();
}

void Session::open() {
    std::lock_guard o(ops);
    unblock();
}

void Session::guard() {
    for (;;) {
        if (life.waitFor(Tick)) {
            std::lock_guard l(mu);
            guarded = false;
            return;
        }
        std::lock_guard o(ops);
        bool expired = false, isBlocked = false;
        uint32_t p = 0;
        std::string who;
        {
            std::lock_guard l(mu);
            expired = !cancel && now() - seen > Lease;
            isBlocked = blocked;
            p = pid;
            who = owner;
            guarded = blocked;
        }
        if (isBlocked && expired && !Core->Alive(p, who)) unblock();
        if (!isBlocked) return;
    }
}

// ---- fields shared with the run task -------------------------------------------

std::pair<std::shared_ptr<const ipc::Start>, std::shared_ptr<const connect::ConnectResult>>
Session::config() {
    std::lock_guard l(mu);
    return {start, result};
}

void Session::use(connect::ConnectResult r) {
    auto p = std::make_shared<const connect::ConnectResult>(std::move(r));
    std::lock_guard l(mu);
    result = std::move(p);
}

void Session::set(const std::string& s) {
    std::lock_guard l(mu);
    status = s;
    if (s == kConnected) stableSince = now();
}

void Session::tell(const std::string& notice) {
    std::lock_guard l(mu);
    if (trying && autoTry) {
        // The desktop program hears of the service's own tries only when they worked.
        if (notice == "TRY_WORKED") batch.Notice = "AUTO_NORMAL";
    } else {
        batch.Notice = notice;
    }
    trying = false;
    autoTry = false;
}

void Session::add(const std::function<void(ipc::Batch&)>& change) {
    std::lock_guard l(mu);
    change(batch);
    batch.Reports = connect::PruneReports(batch.Reports, now());
}

void Session::setAuto(bool on) {
    std::lock_guard l(mu);
    autoRows = on;
}

bool Session::isAutoTry() {
    std::lock_guard l(mu);
    return autoTry;
}

void Session::poke() {
    std::shared_ptr<Mailbox> q;
    {
        std::lock_guard l(mu);
        q = queues;
    }
    if (q) q->poke();
}

void Session::replaceStart(const std::function<void(ipc::Start&)>& change) {
    if (!start) return;
    auto c = std::make_shared<ipc::Start>(*start);
    change(*c);
    start = std::move(c);
}

// ---- the run -------------------------------------------------------------------

void Session::runTask(Context ctx, std::shared_ptr<Signal> sig) {
    runBody(ctx);
    Core->Stop();
    Core->Routes({}, nullptr);
    (void)Core->Gate(false);
    base::CancelFn c;
    {
        std::lock_guard l(mu);
        status = kDisconnected;
        protocol.clear();
        connectedAt = Time{};
        c = std::move(cancel);
        cancel = nullptr;
        trying = false;
        if (!blocked) owner.clear();
        if (start) {
            // Later answers still carry the remembered steps and the last good host.
            auto kept = std::make_shared<ipc::Start>();
            kept->Memory = start->Memory;
            kept->Hosts = start->Hosts;
            start = std::move(kept);
        }
    }
    if (c) c();
    sig->fire();
}

void Session::runBody(const Context& ctx) {
    auto stop = [this](const std::string& reason) {
        add([&](ipc::Batch& b) { b.StopReason = reason; });
    };
    Reason reason = first(ctx);
    if (!reason.empty()) {
        if (!ctx.done()) stop(reason);
        return;
    }
    up();
    for (;;) {
        reason = monitor(ctx);
        if (reason == kUnreachable && !ctx.done()) {
            auto [r, resume] = retry(ctx);
            reason = r;
            if (resume) continue;
        }
        break;
    }
    if (!reason.empty() && !ctx.done()) {
        hold();
        stop(reason);
    }
}

// ---- connect sequence ------------------------------------------------------------

base::Duration Session::scaled(Duration d) const {
    return d / std::max(Scale, 1);
}

bool Session::sleep(const Context& ctx, Duration d) {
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

Session::Reason Session::first(const Context& ctx) {
    auto [st, res] = config();
    if (st->Auto && res->Kind == "normal") {
        const ipc::Auto a = *st->Auto;
        Watcher w(*this, ctx);
        const Time t0 = now();
        const Time deadline = a.MoveBack ? t0.add(scaled(13s)) : Time{};
        setAuto(a.MoveBack);
        Reason reason = runOrder(ctx, false, nullptr, deadline);
        setAuto(false);
        if (reason.empty()) {
            if (a.MoveBack) {
                kinds(connect::MovedBack(now()));
                {
                    std::lock_guard l(mu);
                    changed = true;
                }
                tell("AUTO_NORMAL");
            } else if (a.DeadStealth.empty()) {
                kinds(connect::Running("normal", now()));
            }
            return {};
        }
        if (reason == kTunnelFailed || ctx.done() || a.Stealth.empty() || !w.net->counts(ctx, t0))
            return reason;

        setAuto(!a.MoveBack);
        Finally resetAuto{[this] { setAuto(false); }};
        auto f = connect(ctx, a.Stealth, "stealth", false);
        if (f.code == "PROVISION_TIMEOUT") f = connect(ctx, a.Stealth, "stealth", false);
        if (ctx.done()) return reason;
        if (f.result && f.result->Kind == "stealth") {
            use(std::move(*f.result));
            Reason r2 = runOrder(ctx, false, nullptr, Time{});
            if (!r2.empty()) return r2;
            if (a.MoveBack) {
                kinds(connect::BackFailed(now()));
            } else {
                kinds(connect::ToStealth(now()));
                {
                    std::lock_guard l(mu);
                    changed = true;
                }
                tell("AUTO_STEALTH");
            }
            return {};
        }
        if (f.code == "ACCOUNT_BLOCKED") return kAccountBlocked;
        if (f.code == "UNAUTHENTICATED") return kTokenInvalid;
        return kUnreachable;
    }
    setAuto(st->AutoRows);
    Reason reason = runOrder(ctx, false, nullptr, Time{});
    setAuto(false);
    if (st->Auto && reason.empty()) kinds(connect::Running(res->Kind, now()));
    return reason;
}

Session::Reason Session::runOrder(const Context& ctx, bool keep, Deferred* deferred,
                                  Time deadline) {
    auto [st, res] = config();
    auto [key, label] = networkKey(*st);
    const auto remembered = st->Memory.Step(key, res->Kind, now());
    const auto list = connect::Steps(res->Kind, st->Prefs.Protocol, res->Order, remembered);
    if (keep) foldCounters();
    {
        std::lock_guard l(mu);
        protocol.clear();
    }
    Reason reason = kTunnelFailed;
    for (const auto& s : list.steps) {
        if (ctx.done() || (!deadline.isZero() && !now().before(deadline))) return reason;
        auto engine = step(s, *st, *res);
        if (!engine) continue;
        if (keep || st->Prefs.KillSwitch) {
            if (auto g = Core->Gate(true); !g) {
                log("gate", g.error());
                return kTunnelFailed;
            }
        }
        Core->Stop();
        routes(*st, engine->server);
        const Time t = now();
        auto err = engine->start();
        if (!err && now() - t < kFastFailure && sleep(ctx, 1s)) err = engine->start();
        if (!err) {
            log("start " + s.Protocol, err.error());
            continue;
        }
        (void)Core->Gate(false);
        const bool ok = waitUp(ctx, s, list.fixed, *st, now(), deadline);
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
            std::lock_guard l(mu);
            protocol = s.Protocol;
            return {};
        }
        reason = kUnreachable;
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
        return Engine{wg.Server(), [this, wg, adapter, key]() -> base::Status {
                          auto text = wg.UAPI(key);
                          if (!text) return std::unexpected(text.error());
                          return Core->StartWireGuard(*text, adapter);
                      }};
    }
    const std::optional<connect::Tovo>* rec = nullptr;
    if (s == connect::kRealityRawStep) rec = &res.Tovo;
    if (s == connect::kRealityXhttpStep) rec = &res.TovoXhttp;
    if (rec && *rec) {
        auto tovo = **rec;
        auto adapter = tovo.Adapter(connect::kAdapterName, ks);
        return Engine{tovo.Server(),
                      [this, tovo, adapter] { return Core->StartTovo(tovo, adapter); }};
    }
    return std::nullopt;
}

bool Session::waitUp(const Context& ctx, const connect::Step& s, bool fixed, const ipc::Start& st,
                     Time t0, Time deadline) {
    auto earliest = [&](Time t) { return !deadline.isZero() && deadline.before(t) ? deadline : t; };
    Duration budget = fixed ? Duration(13s) : Duration(8s);
    if (s.Protocol == "wireguard") {
        const Time until = earliest(t0.add(scaled(fixed ? 10s : 5s)));
        while (Core->Stats().handshake <= 0) {
            if (!now().before(until) || !sleep(ctx, 100ms)) return false;
        }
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
        stopOne();
        if (ok) break;
        sleep(probeCtx, 300ms);
    }
    stopProbe();
    return ok;
}

void Session::routes(const ipc::Start& st, const base::Addr& server) {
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
    add([&](ipc::Batch& b) {
        auto r = rep;
        r.Auto = autoRows;  // add holds mu
        b.Reports.push_back(std::move(r));
    });
}

void Session::remember(const std::function<connect::Memory(const connect::Memory&)>& change) {
    std::lock_guard l(mu);
    replaceStart([&](ipc::Start& s) { s.Memory = change(s.Memory); });
}

void Session::kinds(const connect::KindUpdate& update) {
    const std::string type = Core->Interface().type;
    std::lock_guard l(mu);
    if (!start) return;
    std::string label;
    if (auto it = start->Networks.find(type); it != start->Networks.end()) label = it->second;
    const std::string key = connect::NetworkKey(type, label);
    const Time t = now();
    const std::string kind = start->Kinds.Kind(key, t, stealthUntil(*start));
    auto next = start->Kinds.With(key, kind, t, update);
    replaceStart([&](ipc::Start& s) { s.Kinds = next; });
    batch.Kinds = std::move(next);
}

bool Session::pinnedNormal(const ipc::Start& st, Time t) {
    auto [key, label] = networkKey(st);
    auto e = st.Kinds.Get(key, t);
    return e && e->Kind == "normal" && e->pinned(t);
}

void Session::foldCounters() {
    const Figures f = Core->Stats();
    std::lock_guard l(mu);
    baseUp += f.up;
    baseDown += f.down;
}

// ---- monitor -------------------------------------------------------------------------

Monitor::Monitor(Session& s, const Context& ctx, Network& net)
    : s_(s), ctx_(ctx), net_(net), lastCheck_(s.now()), handshakeSeenAt_(s.now()) {}

void Monitor::fresh() {
    attempts_ = 0;
    lastCheck_ = s_.now();
    probeFailures_ = 0;
    lastHandshake_ = 0;
    handshakeSeenAt_ = s_.now();
}

Session::Reason Monitor::run() {
    std::shared_ptr<Mailbox> q;
    {
        std::lock_guard l(s_.mu);
        q = s_.queues;
    }
    const Duration tick = s_.Tick;
    for (;; ++pass_) {
        const Time t = s_.now();
        std::string location;
        const auto got = q->wait(ctx_, tick, true, location);
        if (got == Mailbox::Got::Done) return {};
        if (got == Mailbox::Got::Try) {
            auto r = attempt(location);
            if (!r.empty() || ctx_.done()) return r;
            continue;
        }
        if (got == Mailbox::Got::Rerun) attempts_ = std::max(attempts_, 1);

        // A pass held up for long (the computer slept) is not the owner's silence.
        if (s_.now() - t > 2 * tick) {
            std::lock_guard l(s_.mu);
            s_.seen = s_.now();
        }
        Time seen;
        std::string protocol, owner;
        std::shared_ptr<const ipc::Start> st;
        uint32_t pid = 0;
        {
            std::lock_guard l(s_.mu);
            seen = s_.seen;
            protocol = s_.protocol;
            st = s_.start;
            pid = s_.pid;
            owner = s_.owner;
        }
        if (s_.now() - seen > s_.Lease && !s_.Core->Alive(pid, owner)) return {};

        auto [up, back] = net_.look();
        if (!up) {
            s_.set(kReasserting);
            continue;
        }
        if (back != lastBack_) {
            lastCheck_ = s_.now();
            probeFailures_ = 0;
            handshakeSeenAt_ = s_.now();
            if (attempts_ == 0) s_.set(kConnected);
            lastBack_ = back;
            continue;
        }
        ++adapterMisses_;
        if (s_.Core->Adapter()) adapterMisses_ = 0;
        if (adapterMisses_ >= 2) {
            attempts_ = std::max(attempts_, 1);
            adapterMisses_ = 0;
        }
        if (attempts_ > 0) {
            auto r = recoverWithFallback();
            if (!r.empty()) return r;
            continue;
        }

        bool healthy = false;
        if (protocol == "wireguard") {
            const int64_t hs = s_.Core->Stats().handshake;
            if (hs != lastHandshake_) {
                lastHandshake_ = hs;
                handshakeSeenAt_ = s_.now();
            }
            healthy = hs > 0 && s_.now() - handshakeSeenAt_ < kHandshakeFresh;
        } else if (protocol == "vless-reality") {
            if (pass_ % 3 == 0 && !net_.settling(lastBack_)) {
                auto [pc, stop] = Context::withTimeout(ctx_, 5s);
                const bool ok = s_.Core->Probe(pc, s_.firstHost(*st)).has_value();
                stop();
                probeFailures_ = ok ? 0 : probeFailures_ + 1;
            }
            healthy = probeFailures_ < 3;
        }

        const std::string loc = s_.switchDuring(*st, samples_, switched_);
        if (!loc.empty()) {
            {
                std::lock_guard l(s_.mu);
                s_.trying = true;
                s_.autoTry = true;
            }
            auto r = attempt(loc);
            if (!r.empty() || ctx_.done()) return r;
            switched_ = true;
            continue;
        }

        const bool steady = healthy || net_.settling(lastBack_);
        if (steady) reconnected_ = false;
        const Time n = s_.now();
        if (n - lastCheck_ >= 30 * tick || (!steady && n - lastCheck_ >= 6 * tick)) {
            lastCheck_ = n;
            if (!steady) {
                const bool c = net_.counts(ctx_, lastCheck_);
                if (ctx_.done()) return {};
                if (c) {
                    auto r = reconnectStep();
                    if (!r.empty()) return r;
                }
            }
        }
    }
}

Session::Reason Monitor::reconnectStep() {
    if (reconnected_) return kUnreachable;
    reconnected_ = true;
    const Time t = s_.now();
    auto [st, res] = s_.config();
    std::string target;
    if (st->Auto && res->Kind == "normal") {
        if (!st->Auto->Stealth.empty()) {
            target = st->Auto->Stealth;
        } else if (!s_.pinnedNormal(*st, s_.now())) {
            target = st->Auto->DeadStealth;
        }
    }
    s_.setAuto(!target.empty());
    auto r = s_.reconnect(ctx_, false, target);
    afterUp_ = nullptr;
    if (target.empty() || !r.empty()) {
        s_.setAuto(false);
    } else {
        afterUp_ = [this] { stealthAfterUp(); };
    }
    if (r == kNoAnswer) return net_.counts(ctx_, t) ? kUnreachable : Session::Reason{};
    if (!r.empty()) return r;
    attempts_ = 3;
    return recover();
}

void Monitor::stealthAfterUp() {
    s_.setAuto(false);
    auto [st, res] = s_.config();
    auto [key, label] = s_.networkKey(*st);
    const std::string before = st->Kinds.Kind(key, s_.now(), s_.stealthUntil(*st));
    s_.kinds(connect::ToStealth(s_.now()));
    if (before == "normal") pendingNotice_ = "AUTO_STEALTH";
}

Session::Reason Monitor::recover() {
    const Time t = s_.now();
    auto r = s_.again(ctx_);
    if (r.empty()) {
        fresh();
        if (afterUp_) {
            auto f = std::move(afterUp_);
            afterUp_ = nullptr;
            f();
        }
        if (!pendingNotice_.empty()) {
            s_.tell(pendingNotice_);
            pendingNotice_.clear();
        }
        return {};
    }
    if (r == kTunnelFailed) return r;
    if (attempts_ >= 3 && net_.counts(ctx_, t)) return r;
    ++attempts_;
    return {};
}

Session::Reason Monitor::recoverWithFallback() {
    auto r = recover();
    if (r.empty() || r == kTunnelFailed || pendingNotice_ != "TRY_FAILED" || reconnected_) return r;
    reconnected_ = true;
    auto r2 = s_.reconnect(ctx_, false, "");
    if (r2 == kNoAnswer) return kUnreachable;
    if (!r2.empty()) return r2;
    attempts_ = 3;
    return recover();
}

Session::Reason Monitor::attempt(const std::string& location) {
    auto [st0, stealth] = s_.config();
    auto [up, back] = net_.look();
    if (!up || attempts_ > 0 || stealth->Kind != "stealth") {
        s_.tell("TRY_VOID");
        return {};
    }
    const Time t = s_.now();
    s_.set(kReasserting);
    auto f = s_.connect(ctx_, location, "normal", true);
    if (f.code == "PROVISION_TIMEOUT") f = s_.connect(ctx_, location, "normal", true);
    if (ctx_.done()) return {};

    if (f.result && f.result->Kind == "normal") {
        const connect::ConnectResult res = *f.result;
        s_.use(res);
        {
            std::lock_guard l(s_.mu);
            s_.autoRows = s_.autoTry;
        }
        Finally resetAuto{[this] { s_.setAuto(false); }};
        Session::Deferred deferred;
        auto r = s_.runOrder(ctx_, true, &deferred, Time{});
        if (ctx_.done()) return {};
        if (r.empty()) {
            s_.sleep(ctx_, 10s);
            auto [cur, _] = s_.config();
            auto [pc, stop] = Context::withTimeout(ctx_, s_.scaled(5s));
            const bool ok = s_.Core->Probe(pc, s_.firstHost(*cur)).has_value();
            stop();
            if (ctx_.done()) return {};
            if (ok) {
                for (auto& a : deferred.actions) a();
                fresh();
                s_.set(kConnected);
                if (s_.isAutoTry()) {
                    s_.kinds(connect::MovedBack(s_.now()));
                    std::lock_guard l(s_.mu);
                    s_.changed = true;
                }
                s_.tell("TRY_WORKED");
                return {};
            }
            const Time at = s_.now();
            deferred.actions.push_back([this, res, at] { rememberedFailure(res, at); });
            r = kUnreachable;
        }
        const bool isVoid = r != kTunnelFailed && !net_.counts(ctx_, t);
        if (!isVoid) {
            for (auto& a : deferred.actions) a();
            s_.setAuto(false);
            if (s_.isAutoTry()) s_.kinds(connect::BackFailed(s_.now()));
            s_.use(*stealth);
            pendingNotice_ = "TRY_FAILED";
            attempts_ = 3;
            reconnected_ = false;
            return recoverWithFallback();
        }
        s_.use(*stealth);
        attempts_ = 1;
        s_.tell("TRY_VOID");
        return {};
    }

    auto check = connect::SelfCheck(f.code, !f.code.empty(), false);
    if (check.outcome == connect::Check::Stop) return check.code;
    s_.set(kConnected);
    const bool c = net_.counts(ctx_, t);
    if (ctx_.done()) return {};
    s_.tell(c ? "TRY_NOT_FETCHED" : "TRY_VOID");
    return {};
}

void Monitor::rememberedFailure(const connect::ConnectResult& res, Time at) {
    auto [st, _] = s_.config();
    auto [key, label] = s_.networkKey(*st);
    auto step = st->Memory.Step(key, res.Kind, s_.now());
    if (!step) return;
    s_.report(s_.makeReport(res, *step, "failure", at, st->Country, label));
    const std::string kind = res.Kind;
    const Time n = s_.now();
    s_.remember([key, kind, n](const connect::Memory& m) { return m.Forget(key, kind, n); });
}

Session::Reason Session::monitor(const Context& ctx) {
    Watcher w(*this, ctx);
    Monitor m(*this, ctx, *w.net);
    return m.run();
}

Session::Reason Session::again(const Context& ctx) {
    set(kReasserting);
    auto r = runOrder(ctx, true, nullptr, Time{});
    if (r.empty()) set(kConnected);
    return r;
}

Session::Reason Session::reconnect(const Context& ctx, bool through, const std::string& target) {
    set(kReasserting);
    std::string location, kind;
    if (target.empty()) {
        auto [st, res] = config();
        location = res->LocationID;
        kind = res->Kind;
    } else {
        location = target;
        kind = "stealth";
    }
    auto f = connect(ctx, location, kind, through);
    if (f.result) {
        use(std::move(*f.result));
        return {};
    }
    if (f.code == "ACCOUNT_BLOCKED") return kAccountBlocked;
    if (f.code == "UNAUTHENTICATED") return kTokenInvalid;
    if (f.code.empty()) return kNoAnswer;
    if (f.code == "MACHINE_FULL" || f.code == "LOCATION_UNAVAILABLE") return f.code;
    return kUnreachable;
}

std::pair<Session::Reason, bool> Session::retry(const Context& ctx) {
    {
        auto [st, res] = config();
        if (!st || !st->Prefs.OnDemand) return {kUnreachable, false};
    }
    bool wasTrying = false;
    {
        std::lock_guard l(mu);
        wasTrying = trying;
    }
    if (wasTrying) tell("TRY_FAILED");
    setAuto(false);

    std::shared_ptr<Mailbox> q;
    {
        std::lock_guard l(mu);
        q = queues;
    }
    Watcher w(*this, ctx);
    Time back = w.net->look().second;
    int counted = 0;
    while (counted < 3) {
        set(kReasserting);
        const Duration wait = counted == 0 ? Duration(15s) : Duration(30s);
        Time until = now().add(scaled(wait));
        while (now().before(until)) {
            {
                auto [st, res] = config();
                if (!st || !st->Prefs.OnDemand) return {kUnreachable, false};
            }
            Time seenAt;
            uint32_t p = 0;
            std::string who;
            {
                std::lock_guard l(mu);
                seenAt = seen;
                p = pid;
                who = owner;
            }
            if (now() - seenAt > Lease && !Core->Alive(p, who)) return {{}, false};
            auto [up, back2] = w.net->look();
            if (!up) {
                until = now().add(scaled(wait));  // the wait starts again once a network is there
            } else if (back2 != back) {
                back = back2;
                break;
            }
            std::string unused;
            const auto got = q->wait(ctx, Tick / 10, false, unused);
            if (got == Mailbox::Got::Done) return {{}, false};
            if (got == Mailbox::Got::Rerun) break;
        }
        const Time t = now();
        auto r = again(ctx);
        if (ctx.done()) return {{}, false};
        if (r.empty()) return {{}, true};
        if (r == kTunnelFailed) return {r, false};
        if (w.net->counts(ctx, t)) ++counted;
    }
    return {kUnreachable, false};
}

std::string Session::switchDuring(const ipc::Start& st, std::vector<connect::Sample>& samples,
                                  bool switched) {
    if (!st.Auto || !st.Auto->SwitchDuring || st.Auto->Normal.empty()) return {};
    const Figures f = Core->Stats();
    Time n, since;
    int64_t bu = 0, bd = 0;
    std::string kind, stat;
    bool tr = false, ch = false;
    {
        std::lock_guard l(mu);
        n = now();
        bu = baseUp;
        bd = baseDown;
        since = stableSince;
        kind = result ? result->Kind : std::string();
        stat = status;
        tr = trying;
        ch = changed;
    }
    std::erase_if(samples, [&](const connect::Sample& s) { return n - s.At > kSampleWindow; });
    samples.push_back({n, bu + bd + f.up + f.down});
    if (switched || ch || tr || kind != "stealth" || stat != kConnected) return {};
    auto [key, label] = networkKey(st);
    if (!st.Kinds.MayMoveBack(key, n, stealthUntil(st))) return {};
    const int scale = std::max(Scale, 1);
    auto stretch = [&](Time t) { return since.add((t - since) * scale); };
    std::vector<connect::Sample> stretched;
    stretched.reserve(samples.size());
    for (const auto& s : samples) stretched.push_back({stretch(s.At), s.Bytes});
    if (connect::Idle(stretched, since, stretch(n))) return st.Auto->Normal;
    return {};
}

// ---- backend calls ----------------------------------------------------------------------

namespace {

std::string errorCode(std::string_view body) {
    auto v = base::json::parse(body);
    if (v && v->isObject()) {
        if (const auto* e = v->find("error"); e && e->isObject()) {
            if (const auto* c = e->find("code"); c && c->isString() && !c->str().empty())
                return c->str();
        }
    }
    return "INTERNAL";
}

}  // namespace

std::optional<hosts::Response> Session::call(const Context& ctx, const std::string& method,
                                             const std::string& path, Duration limit, bool through,
                                             std::optional<std::string> body) {
    auto [st, res] = config();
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
    if (ans->Resp.OK()) {
        auto date = base::parseHTTPDate(net::headerValue(ans->Resp.Header, "Date"));
        std::lock_guard l(mu);
        const Time t = now();
        replaceStart([&](ipc::Start& s) {
            s.Hosts.LastGood = ans->Host;
            s.Hosts.LastGoodAt = t;
        });
        lastSync = date ? *date : t;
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
    if (country != "ZZ") w.member("countryCode", country);
    w.member("deviceId", device);
    w.member("kind", kind);
    w.member("locationId", location);
    w.endObject();
    auto resp = call(ctx, "POST", "/v1/connect", kConnectLimit, through, w.take());
    if (!resp) return {};
    if (resp->Status != 200) return {std::nullopt, errorCode(resp->Body)};
    auto parsed = connect::ParseConnect(resp->Body);
    if (!parsed) return {std::nullopt, "INTERNAL"};
    add([&](ipc::Batch& b) { b.Configs.push_back(resp->Body); });
    return {std::move(*parsed), {}};
}

}  // namespace ovrin::session
