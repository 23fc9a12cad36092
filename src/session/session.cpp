/*
 * Serves desktop clients that share one tunnel run and the firewall block around it. Handle()
 * checks who owns the session, then starts, stops or updates the run, and state() builds the
 * answer from fields guarded by mu. begin() ends the old run, resets the run's fields and starts a
 * thread that shares them through helpers such as config(), set() and tell(). Starting, stopping
 * and updating hold ops throughout, while core calls run with mu released. hold() raises the block
 * before a run goes down, up() lifts it when the next one works, and guard() lifts it once a
 * silent owner is gone.
 */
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
    // Each run's context is derived from life, and the guard sleeps on it, so endLife() reaches
    // both.
    auto [ctx, cancel] = Context::withCancel(Context());
    life = ctx;
    endLife = std::move(cancel);
}

std::unique_ptr<Session> Session::New(session::Core& core, SessionOptions opts) {
    // The constructor is private, so std::make_unique could not reach it. The core is kept as a
    // plain pointer and is still called during destruction, so it must outlive the session.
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
    s->Steps = std::move(opts.Steps);
    s->run = base::randomId();
    return s;
}

Session::~Session() {
    bool wasClosed = false;
    {
        base::Lock l(mu);
        wasClosed = closed;
    }
    if (!wasClosed) Close();
    endLife();
    std::thread g;
    {
        base::Lock b(block);
        // The guard may still want ops and block before it returns, so its thread is moved out
        // under the lock and joined with no lock held. Joining while holding block could deadlock.
        g = std::move(guardThread);
    }
    if (g.joinable()) g.join();
    base::Lock o(ops);
    if (runThread.joinable()) runThread.join();
}

void Session::Close() {
    {
        base::Lock l(mu);
        // Set before waiting for ops: a begin() that holds ops either sees the flag and refuses,
        // or has installed its run already, which end() below then finishes.
        closed = true;
    }
    base::Lock o(ops);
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

// Tells a client that does not own the session only whether the block is on. Busy is reported just
// while a run exists, since without one that client's Start would be accepted.
ipc::State Session::foreignAnswer() {
    ipc::State st;
    st.V = ipc::kVersion;
    st.Build = Build;
    st.Status = text(Status::Disconnected);
    base::Lock l(mu);
    st.Blocked = fence.blocked;
    if (cur.cancel) st.Error = kBusyText;
    return st;
}

void Session::dropUserData() {
    data.start.reset();
    data.result.reset();
    data.batch = ipc::Batch{};
    data.sent.reset();
    data.lastSync = Time{};
}

bool Session::owns(const std::string& client) {
    base::Lock l(mu);
    return own.owner.empty() || own.owner == client;
}

ipc::State Session::Handle(const std::string& client, uint32_t pid, const ipc::Request& req) {
    if (req.V != ipc::kVersion) return errorAnswer(kInvalidText);
    const Op op = opOf(req.Op);
    bool ok = false, running = false;
    {
        base::Lock l(mu);
        // With no owner, the session serves whoever asks. If that client differs from the last one
        // served, the previous user's start record, result and batches are dropped before an
        // answer is built.
        ok = own.owner.empty() || own.owner == client;
        running = static_cast<bool>(cur.cancel);
        if (ok) {
            if (client != own.last) {
                own.last = client;
                dropUserData();
            }
            // Refused clients do not get here, so their polling cannot prolong the owner's lease.
            own.seen = now();
            own.pid = pid;
            // state() repeats the sent batch in its answers until a request acknowledges its ID.
            // Only then can the next batch go out.
            if (data.sent && req.Ack == data.sent->ID) data.sent.reset();
        }
    }
    // Runs ahead of the ownership test, so the block is lifted whichever client asks, and the
    // answer already shows it gone.
    if (op == Op::Open) open();
    // A client that is not the owner may still take over with Start when no run exists; begin()
    // checks this again under ops.
    if (!ok && !(op == Op::Start && !running)) return foreignAnswer();

    if (op == Op::State || op == Op::Open) return state();
    if (op == Op::Stop) {
        {
            base::Lock o(ops);
            // Ownership is tested again because another client may have taken the session while
            // this request waited for ops.
            if (owns(client)) {
                if (req.Hold) {
                    // The block goes up before the tunnel goes down; the other way round, traffic
                    // could leave unprotected in between.
                    hold();
                    end();
                } else {
                    // The run must end first: lift() gives up ownership only when cur.cancel is
                    // empty.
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
    // Parsed before any lock or change, so a bad config leaves the current run untouched.
    auto parsed = connect::ParseConnect(rec.Config);
    if (!parsed) return std::unexpected(parsed.error());

    base::Lock o(ops);
    {
        base::Lock l(mu);
        // Two clients can both pass the test in Handle() while no run exists. The second waits for
        // ops here, then finds the first one's run and is refused.
        if (!own.owner.empty() && own.owner != client && cur.cancel) return base::fail(kBusy);
    }
    if (rec.Prefs.KillSwitch) hold();
    end();
    // A run that ended on its own has left its finished task behind.
    if (runThread.joinable()) runThread.join();

    auto [ctx, cancelRun] = Context::withCancel(life);
    auto sig = std::make_shared<Signal>();
    {
        base::Lock l(mu);
        if (closed) {
            cancelRun();
            return base::fail(kBusy);
        }
        if (client != own.last) {
            own.last = client;
            dropUserData();
        }
        own.seen = now();
        own.pid = pid;
        // Marks a block left from before as temporary: up() lifts it once this run connects. A
        // later hold() sets the flag again, and the block then stays.
        fence.held = false;
        own.owner = client;
        data.start = std::make_shared<const ipc::Start>(rec);
        data.result = std::make_shared<const connect::ConnectResult>(std::move(*parsed));
        cur.cancel = cancelRun;
        cur.done = sig;
        // A fresh mailbox per run, so tries and pokes meant for the old run do not reach this one.
        cur.queues = std::make_shared<Mailbox>();
        cur.trying = cur.autoRows = cur.autoTry = cur.changed = false;
        cur.status = Status::Connecting;
        cur.protocol.clear();
        cur.attempting.clear();
        cur.connectedAt = Time{};
        cur.baseUp = cur.baseDown = 0;
        // What the old run learned is still delivered; why it stopped is not.
        data.batch.Notice.clear();
        data.batch.StopReason.clear();
        if (data.sent) {
            data.sent->Notice.clear();
            data.sent->StopReason.clear();
        }
    }
    // The old thread has to be joined by now, because assigning over a joinable std::thread
    // terminates the process.
    runThread = std::thread([this, ctx, sig] { runTask(ctx, sig); });
    return {};
}

// Cancels the run and returns only when its task has finished. With no run it returns at once, and
// a finished thread may then remain for begin() or the destructor to join.
void Session::end() {
    base::CancelFn c;
    std::shared_ptr<Signal> d;
    {
        base::Lock l(mu);
        if (!cur.cancel) return;
        if (cur.status != Status::Disconnected) cur.status = Status::Disconnecting;
        c = cur.cancel;
        d = cur.done;
    }
    // Called and waited on without mu, which the run task needs in order to finish.
    c();
    // With the default Patience of 20 seconds, a run still going after that triggers Abort, and
    // the wait then continues without limit. With no Abort set, only the unlimited wait applies.
    if (Abort && !d->waitFor(Patience)) Abort();
    d->wait();
    if (runThread.joinable()) runThread.join();
}

bool Session::update(const std::string& client, const ipc::Update& u) {
    if (u.Prefs && !ipc::Valid(*u.Prefs)) return false;
    if (u.Account && !ipc::Valid(*u.Account)) return false;
    if (u.Try && !base::patterns::identifier(u.Try->LocationID)) return false;
    if (u.Kinds && !u.Kinds->Valid()) return false;

    base::Lock o(ops);
    bool unblockIt = false;
    {
        base::Lock l(mu);
        // Turning the kill switch off lifts an existing block even when no run exists, which is
        // why this precedes the early return below.
        unblockIt = u.Prefs && !u.Prefs->KillSwitch && client == own.owner && fence.blocked;
    }
    if (unblockIt) unblock();

    {
        base::Lock l(mu);
        // Without a live run of this client, preferences, account and kinds are accepted but not
        // stored, while a try is refused.
        if (!data.start || cur.status == Status::Disconnected || client != own.owner)
            return !u.Try;
        if (u.Try) {
            if (cur.status != Status::Connected || !data.result ||
                data.result->Kind != "stealth" || cur.trying)
                return false;
            // The flag is set only after the mailbox took the try, so a refusal leaves the way
            // open for another. tell() clears it when the try is decided.
            if (!cur.queues || !cur.queues->offer(u.Try->LocationID)) return false;
            cur.trying = true;
        }
        // Changes go into a copy that then replaces the shared record, so a snapshot the run task
        // got from config() does not change under it.
        auto c = std::make_shared<ipc::Start>(*data.start);
        bool rebuild = false;
        if (u.Prefs) {
            // Compared before the new preferences overwrite the old. Only these two fields wake
            // the run; other changes wait until it next reads the record.
            rebuild = u.Prefs->KillSwitch != c->Prefs.KillSwitch ||
                      u.Prefs->DirectSites != c->Prefs.DirectSites;
            c->Prefs = *u.Prefs;
        }
        if (u.Account) c->Account = *u.Account;
        if (u.Kinds) c->Kinds = *u.Kinds;
        data.start = std::move(c);
        if (rebuild && cur.queues) cur.queues->poke();
    }
    // The kill switch turned on or off keeps or drops what outlives a crash.
    if (u.Prefs) {
        base::Lock b(block);
        keep();
    }
    return true;
}

ipc::State Session::state() {
    bool engine = false;
    {
        base::Lock l(mu);
        // The core must not be called under mu, so this first look decides whether to ask for
        // figures, and the rest is read under a second lock.
        engine = !cur.protocol.empty();
    }
    Figures f;
    if (engine) f = Core->Stats();

    base::Lock l(mu);
    ipc::State st;
    st.V = ipc::kVersion;
    st.Build = Build;
    st.Run = run;
    st.Status = text(cur.status);
    st.Blocked = fence.blocked;
    // While connecting, the step being tried, so the user sees what takes long.
    st.Protocol = cur.status == Status::Connecting && cur.protocol.empty() ? cur.attempting
                                                                            : cur.protocol;
    st.ConnectedAt = cur.connectedAt;
    st.LastSyncAt = data.lastSync;
    st.Trying = cur.trying;
    if (cur.status == Status::Connected && !cur.trying) st.StableSince = cur.stableSince;
    if (data.result) {
        st.LocationID = data.result->LocationID;
        st.Kind = data.result->Kind;
        st.CountryCode = data.result->CountryCode;
        st.City = data.result->City;
    }
    if (data.start) {
        st.Memory = data.start->Memory;
        st.LastGood = data.start->Hosts.LastGood;
        st.LastGoodAt = data.start->Hosts.LastGoodAt;
    }
    if (!cur.protocol.empty() || !cur.connectedAt.isZero()) {
        // The engine's counters cover only the current engine. If earlier ones carried 700 bytes
        // down and this one 300, the answer says 1000.
        st.Up = f.up + cur.baseUp;
        st.Down = f.down + cur.baseDown;
    }
    // One batch is outstanding at a time. What is learned meanwhile gathers in data.batch and gets
    // its own ID once the sent one is acknowledged.
    if (!data.sent && !ipc::Empty(data.batch)) {
        data.sent = std::move(data.batch);
        data.sent->ID = base::randomId();
        data.batch = ipc::Batch{};
    }
    st.Batch = data.sent;
    return st;
}

// ---- the firewall block --------------------------------------------------------

void Session::hold() {
    base::Lock b(block);
    bool doBlock = false;
    {
        base::Lock l(mu);
        // Blocks only for a run that has connected with the kill switch on; held is set either
        // way.
        doBlock = data.start && data.start->Prefs.KillSwitch && !cur.connectedAt.isZero();
        fence.held = true;
    }
    if (!doBlock) return;
    auto st = Core->Block(true);
    if (!st) log("block", st.error());
    bool startIt = false;
    {
        base::Lock l(mu);
        fence.blocked = st.has_value();
        // The flag is tested and set under one lock, so a second hold() does not start another
        // guard.
        if (fence.blocked && !fence.guarded) {
            fence.guarded = true;
            startIt = true;
        }
    }
    keep();
    if (startIt) startGuard();
}

void Session::Restore(const Keeper& keeper) {
    base::Lock o(ops);
    base::Lock b(block);
    auto st = Core->Block(true);
    if (!st) log("block", st.error());
    bool startIt = false;
    {
        base::Lock l(mu);
        fence.blocked = st.has_value();
        fence.held = true;
        if (fence.blocked) {
            // The keeper is recognised as owner on its first request, and setting seen to now
            // gives it a full lease before the guard tests whether it is alive.
            own.owner = own.last = keeper.owner;
            own.pid = keeper.pid;
            own.seen = now();
            startIt = !fence.guarded;
            fence.guarded = true;
        }
    }
    // The core takes over what the earlier process kept (made anew, so it is
    // this process's from now on); a block that failed is not kept either.
    std::optional<Keeper> want;
    if (st) want = keeper;
    // Calls the core directly, since keep() would skip the call when the block failed: an empty
    // wish equals the empty kept, and the earlier record would stay.
    if (auto k = Core->Keep(want); !k) {
        log("keep", k.error());
    } else {
        kept = want;
    }
    if (startIt) startGuard();
}

// Brings the core's record in line with the present state: an owner and pid while blocked or while
// a connected run has the kill switch on, otherwise nothing. An unchanged record is not written
// again.
void Session::keep() {
    std::optional<Keeper> want;
    {
        base::Lock l(mu);
        const bool armed = cur.cancel && !cur.connectedAt.isZero() && data.start &&
                           data.start->Prefs.KillSwitch;
        if (fence.blocked || armed) want = Keeper{own.owner, own.pid};
    }
    if (want == kept) return;
    // A record that could not be written leaves the kill switch as it was
    // before the change: the next change tries again.
    if (auto st = Core->Keep(want); !st) {
        log("keep", st.error());
        return;
    }
    kept = std::move(want);
}

void Session::startGuard() {
    // The previous guard, if any, has seen the block gone and is returning.
    if (guardThread.joinable()) guardThread.join();
    guardThread = std::thread([this] { guard(); });
}

void Session::unblock() {
    base::Lock b(block);
    lift();
}

void Session::lift() {
    (void)Core->Block(false);
    {
        base::Lock l(mu);
        fence.blocked = false;
        // During a run the owner stays. Without one, nothing is left to own, and any client may
        // come next.
        if (!cur.cancel) own.owner.clear();
    }
    // Must follow the change above, because keep() reads fence.blocked.
    keep();
}

// Holds block from the status change to the lift, so a hold() from another thread comes wholly
// before or after. The final keep() records the run as armed even when no block had to be lifted.
void Session::up() {
    base::Lock b(block);
    bool liftIt = false;
    {
        base::Lock l(mu);
        cur.status = Status::Connected;
        cur.connectedAt = now();
        cur.stableSince = cur.connectedAt;
        liftIt = fence.blocked && !fence.held;
    }
    if (liftIt) lift();
    keep();
}

void Session::open() {
    base::Lock o(ops);
    unblock();
}

void Session::guard() {
    for (;;) {
        if (life.waitFor(Tick)) {
            base::Lock l(mu);
            fence.guarded = false;
            return;
        }
        // Keeps begin() from installing a new owner between the test below and the lift.
        base::Lock o(ops);
        bool expired = false, isBlocked = false;
        uint32_t p = 0;
        std::string who;
        {
            base::Lock l(mu);
            // With the default lease of 60 seconds and tick of 10, an owner last heard at 0 passes
            // at 60, since the comparison is strict, and is tested at about 70. The block goes
            // only if the core finds that process no longer alive.
            expired = !cur.cancel && now() - own.seen > Lease;
            isBlocked = fence.blocked;
            p = own.pid;
            who = own.owner;
            // Cleared in the same locked step that decides to return, so a later hold() knows it
            // needs a new guard. This one takes no further locks, so startGuard() can join it
            // while holding block.
            fence.guarded = fence.blocked;
        }
        if (isBlocked && expired && !Core->Alive(p, who)) unblock();
        if (!isBlocked) return;
    }
}

// ---- fields shared with the run task -------------------------------------------

std::pair<std::shared_ptr<const ipc::Start>, std::shared_ptr<const connect::ConnectResult>>
Session::config() {
    base::Lock l(mu);
    // Both pointers are read under one lock, so they belong to the same moment, and they stay
    // valid after a later replacement.
    return {data.start, data.result};
}

void Session::use(connect::ConnectResult r) {
    auto p = std::make_shared<const connect::ConnectResult>(std::move(r));
    base::Lock l(mu);
    data.result = std::move(p);
}

void Session::set(Status s) {
    base::Lock l(mu);
    cur.status = s;
    // Restarts only the stable period; connectedAt is left to up(), so a switch within a run does
    // not reset the connection time.
    if (s == Status::Connected) cur.stableSince = now();
}

bool Session::change(Status from, Status to) {
    base::Lock l(mu);
    // Test and change share one lock, so a status that end() has meanwhile moved to Disconnecting
    // is not overwritten.
    if (cur.status != from) return false;
    cur.status = to;
    if (to == Status::Connected) cur.stableSince = now();
    return true;
}

void Session::tell(Notice notice) {
    base::Lock l(mu);
    if (cur.trying && cur.autoTry) {
        // The desktop program hears of the service's own tries only when they worked.
        if (notice == Notice::TryWorked) data.batch.Notice = text(Notice::AutoNormal);
    } else {
        data.batch.Notice = text(notice);
    }
    // Any notice closes the try, even one withheld above; otherwise update() would go on refusing
    // new tries.
    cur.trying = false;
    cur.autoTry = false;
}

void Session::add(const std::function<void(ipc::Batch&)>& change) {
    base::Lock l(mu);
    addLocked(change);
}

void Session::addLocked(const std::function<void(ipc::Batch&)>& change) {
    // Runs under mu, so the callback must not call session methods that take mu. Reports are
    // pruned after each change, not just when sent.
    change(data.batch);
    data.batch.Reports = connect::PruneReports(data.batch.Reports, now());
}

void Session::setAuto(bool on) {
    base::Lock l(mu);
    cur.autoRows = on;
}

bool Session::isAutoTry() {
    base::Lock l(mu);
    return cur.autoTry;
}

void Session::poke() {
    std::shared_ptr<Mailbox> q;
    {
        base::Lock l(mu);
        // The copied pointer keeps the mailbox alive if a new run replaces it once mu is released.
        q = cur.queues;
    }
    if (q) q->poke();
}

void Session::replaceStart(const std::function<void(ipc::Start&)>& change) {
    if (!data.start) return;
    // Copies and swaps as update() does, so snapshots already handed out stay as they were. The
    // caller holds mu throughout, callback included.
    auto c = std::make_shared<ipc::Start>(*data.start);
    change(*c);
    data.start = std::move(c);
}

}  // namespace ovrin::session
