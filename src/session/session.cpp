#include "session/session.hpp"

#include <utility>

#include "base/encoding.hpp"
#include "base/patterns.hpp"
#include "connect/order.hpp"
#include "ipc/framing.hpp"
#include "session/codec.hpp"
#include "session/network.hpp"

namespace ovrin::session {

using namespace std::chrono_literals;
using base::Context;
using base::Duration;
using base::Time;

const base::Error kBusy = base::Error::sentinel("busy");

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
    st.Status = text(Status::Disconnected);
    return st;
}

ipc::State Session::foreignAnswer() {
    ipc::State st;
    st.V = ipc::kVersion;
    st.Build = Build;
    st.Status = text(Status::Disconnected);
    std::lock_guard l(mu);
    st.Blocked = blocked;
    if (cancel) st.Error = kBusyText;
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
    if (req.V != ipc::kVersion) return errorAnswer(kInvalidText);
    const Op op = opOf(req.Op);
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
    if (op == Op::Open) open();
    if (!ok && !(op == Op::Start && !running)) return foreignAnswer();

    if (op == Op::State || op == Op::Open) return state();
    if (op == Op::Stop) {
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
    if (op == Op::Start) {
        if (!req.Start || !ipc::Valid(*req.Start)) return errorAnswer(kInvalidText);
        auto st = begin(client, pid, *req.Start);
        if (!st) return errorAnswer(st.error().is(kBusy) ? kBusyText : kInvalidText);
        return state();
    }
    if (op == Op::Update) {
        if (!req.Update || !update(client, *req.Update)) return errorAnswer(kInvalidText);
        return state();
    }
    return errorAnswer(kInvalidText);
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
        status = Status::Connecting;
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
        if (status != Status::Disconnected) status = Status::Disconnecting;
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
    if (!start || status == Status::Disconnected || client != owner) return !u.Try;
    if (u.Try) {
        if (status != Status::Connected || !result || result->Kind != "stealth" || trying)
            return false;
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
    st.Status = text(status);
    st.Blocked = blocked;
    st.Protocol = protocol;
    st.ConnectedAt = connectedAt;
    st.LastSyncAt = lastSync;
    st.Trying = trying;
    if (status == Status::Connected && !trying) st.StableSince = stableSince;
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
        status = Status::Connected;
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

void Session::set(Status s) {
    std::lock_guard l(mu);
    status = s;
    if (s == Status::Connected) stableSince = now();
}

void Session::tell(Notice notice) {
    std::lock_guard l(mu);
    if (trying && autoTry) {
        // The desktop program hears of the service's own tries only when they worked.
        if (notice == Notice::TryWorked) batch.Notice = text(Notice::AutoNormal);
    } else {
        batch.Notice = text(notice);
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

}  // namespace ovrin::session
