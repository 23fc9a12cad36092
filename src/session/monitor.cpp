// The monitor of a run that came up, its tries and reconnects, and the
// retries of a run on demand.
#include <algorithm>
#include <utility>

#include "connect/order.hpp"
#include "session/codec.hpp"
#include "session/network.hpp"

namespace ovrin::session {

using namespace std::chrono_literals;
using base::Context;
using base::Duration;
using base::Time;

namespace {

constexpr auto kHandshakeFresh = 180s;
constexpr auto kSampleWindow = 180s;
// Sent in one pass with nothing back, this is traffic a live tunnel answers:
// more than WireGuard keepalives (32 bytes each, even one a second), about two
// handshake attempts and a few connection attempts.
constexpr int64_t kUnansweredBytes = 512;
// Less than this back is no answer: a WireGuard keepalive (32 bytes) that a
// peer sent just before it fell silent is not one.
constexpr int64_t kAnswerBytes = 64;
// Passes in a row with traffic out and nothing in before the tunnel counts as dead.
constexpr int kSilentPasses = 2;

}  // namespace

// ---- monitor -------------------------------------------------------------------------

Monitor::Monitor(Session& s, const Context& ctx, Network& net)
    : s_(s), ctx_(ctx), net_(net), lastCheck_(s.now()), handshakeSeenAt_(s.now()) {}

void Monitor::fresh() {
    attempts_ = 0;
    lastCheck_ = s_.now();
    probeFailures_ = 0;
    lastHandshake_ = 0;
    handshakeSeenAt_ = s_.now();
    silentPasses_ = 0;
    lastFigures_ = {};
    shownDead_ = false;
}

void Monitor::count(const Figures& f) {
    // A new engine counts from zero: start over with it.
    if (f.up < lastFigures_.up || f.down < lastFigures_.down) {
        lastFigures_ = f;
        silentPasses_ = 0;
        return;
    }
    if (f.down - lastFigures_.down >= kAnswerBytes)
        silentPasses_ = 0;
    else if (f.up - lastFigures_.up >= kUnansweredBytes)
        ++silentPasses_;
    lastFigures_ = f;
}

void Monitor::show(bool dead) {
    if (dead) {
        if (s_.change(Status::Connected, Status::Reasserting)) shownDead_ = true;
    } else if (shownDead_) {
        shownDead_ = false;
        s_.change(Status::Reasserting, Status::Connected);
    }
}

Reason Monitor::run() {
    std::shared_ptr<Mailbox> q;
    {
        base::Lock l(s_.mu);
        q = s_.cur.queues;
    }
    const Duration tick = s_.Tick;
    for (;; ++pass_) {
        const Time t = s_.now();
        std::string location;
        const auto got = q->wait(ctx_, tick, true, location);
        if (got == Mailbox::Got::Done) return {};
        if (got == Mailbox::Got::Try) {
            auto r = attempt(location);
            if (r != Reason::None || ctx_.done()) return r;
            continue;
        }
        if (got == Mailbox::Got::Rerun) attempts_ = std::max(attempts_, 1);

        // A pass held up for long (the computer slept) is not the owner's silence.
        if (s_.now() - t > 2 * tick) {
            base::Lock l(s_.mu);
            s_.own.seen = s_.now();
        }
        Time seen;
        std::string protocol, owner;
        std::shared_ptr<const ipc::Start> st;
        uint32_t pid = 0;
        {
            base::Lock l(s_.mu);
            seen = s_.own.seen;
            protocol = s_.cur.protocol;
            st = s_.data.start;
            pid = s_.own.pid;
            owner = s_.own.owner;
        }
        if (s_.now() - seen > s_.Lease && !s_.Core->Alive(pid, owner)) return {};

        auto [up, back] = net_.look();
        if (!up) {
            s_.set(Status::Reasserting);
            continue;
        }
        if (back != lastBack_) {
            lastCheck_ = s_.now();
            probeFailures_ = 0;
            handshakeSeenAt_ = s_.now();
            if (attempts_ == 0) s_.set(Status::Connected);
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
            if (r != Reason::None) return r;
            continue;
        }

        const Figures figures = s_.Core->Stats();
        count(figures);
        const bool settling = net_.settling(lastBack_);
        bool healthy = false;
        if (protocol == "wireguard") {
            const int64_t hs = figures.handshake;
            if (hs != lastHandshake_) {
                lastHandshake_ = hs;
                handshakeSeenAt_ = s_.now();
            }
            healthy = hs > 0 && s_.now() - handshakeSeenAt_ < kHandshakeFresh;
        } else if (protocol == "vless-reality") {
            // Unanswered traffic is probed at once rather than at the next third pass.
            if ((pass_ % 3 == 0 || silentPasses_ > 0) && !settling) {
                auto [pc, stop] = Context::withTimeout(ctx_, 5s);
                const bool ok = s_.Core->Probe(pc, s_.firstHost(*st)).has_value();
                stop();
                probeFailures_ = ok ? 0 : probeFailures_ + 1;
            }
            healthy = probeFailures_ < 3;
        }
        // What the status says follows what the monitor sees at once; acting
        // on it (rebuild, reconnect) keeps its own, slower pace.
        show(adapterMisses_ > 0 || silentPasses_ >= kSilentPasses || probeFailures_ > 0 ||
             (!healthy && !settling));

        const std::string loc = s_.switchDuring(*st, samples_, switched_);
        if (!loc.empty()) {
            {
                base::Lock l(s_.mu);
                s_.cur.trying = true;
                s_.cur.autoTry = true;
            }
            auto r = attempt(loc);
            if (r != Reason::None || ctx_.done()) return r;
            switched_ = true;
            continue;
        }

        const bool steady = healthy || settling;
        if (steady) reconnected_ = false;
        const Time n = s_.now();
        if (n - lastCheck_ >= 30 * tick || (!steady && n - lastCheck_ >= 6 * tick)) {
            lastCheck_ = n;
            if (!steady) {
                const bool c = net_.counts(ctx_, lastCheck_);
                if (ctx_.done()) return {};
                if (c) {
                    auto r = reconnectStep();
                    if (r != Reason::None) return r;
                }
            }
        }
    }
}

// Fetches a new connection once per bad spell: a second call gives Unreachable unless reconnected_
// was cleared in between. In automatic mode a normal connection is replaced by a stealth one, from
// Stealth if set, else from DeadStealth unless normal is pinned. An empty target asks for the
// current location and kind again.
Reason Monitor::reconnectStep() {
    if (reconnected_) return Reason::Unreachable;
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
    if (target.empty() || r != Reason::None) {
        s_.setAuto(false);
    } else {
        // Put off until recover has the tunnel up, so a stealth location that does not work leaves
        // no change of kind behind.
        afterUp_ = [this] { stealthAfterUp(); };
    }
    if (r == Reason::NoAnswer) return net_.counts(ctx_, t) ? Reason::Unreachable : Reason::None;
    if (r != Reason::None) return r;
    // Starts at the limit, so the first failure that counts ends the run.
    attempts_ = 3;
    return recover();
}

void Monitor::stealthAfterUp() {
    s_.setAuto(false);
    auto [st, res] = s_.config();
    auto [key, label] = s_.networkKey(*st);
    // Read before the change is stored, since the notice is due only when the network was normal
    // until now. recover sends it right after this hook.
    const std::string before = st->Kinds.Kind(key, s_.now(), s_.stealthUntil(*st));
    s_.kinds(connect::ToStealth(s_.now()));
    if (before == "normal") pendingNotice_ = Notice::AutoStealth;
}

// Makes one attempt. None does not mean the tunnel is up: a tolerated failure also gives None and
// raises attempts_, which brings the next pass back here. From 1, counted failures lead to 2, then
// 3, and the next one is returned. TunnelFailed is returned at once. On success the hook runs
// before the notice is sent, because the hook may set it.
Reason Monitor::recover() {
    const Time t = s_.now();
    auto r = s_.again(ctx_);
    if (r == Reason::None) {
        fresh();
        if (afterUp_) {
            auto f = std::move(afterUp_);
            afterUp_ = nullptr;
            f();
        }
        if (pendingNotice_) {
            s_.tell(*pendingNotice_);
            pendingNotice_.reset();
        }
        return {};
    }
    if (r == Reason::TunnelFailed) return r;
    if (attempts_ >= 3 && net_.counts(ctx_, t)) return r;
    ++attempts_;
    return {};
}

// Adds one more chance after a failed try, when the old stealth connection does not come up
// either. A pendingNotice_ of TryFailed shows that state, as a successful recover clears it.
Reason Monitor::recoverWithFallback() {
    auto r = recover();
    if (r == Reason::None || r == Reason::TunnelFailed || pendingNotice_ != Notice::TryFailed ||
        reconnected_)
        return r;
    reconnected_ = true;
    auto r2 = s_.reconnect(ctx_, false, "");
    if (r2 == Reason::NoAnswer) return Reason::Unreachable;
    if (r2 != Reason::None) return r2;
    attempts_ = 3;
    return recover();
}

// Tries a normal connection while a stealth one is in use, and returns to stealth if it fails. It
// is void from the start when the network is down, a recovery is outstanding or the current kind
// is not stealth.
Reason Monitor::attempt(const std::string& location) {
    auto [st0, stealth] = s_.config();
    auto [up, back] = net_.look();
    if (!up || attempts_ > 0 || stealth->Kind != "stealth") {
        s_.tell(Notice::TryVoid);
        return {};
    }
    const Time t = s_.now();
    s_.set(Status::Reasserting);
    auto f = s_.connect(ctx_, location, "normal", true);
    if (f.refusal() == Refusal::ProvisionTimeout) f = s_.connect(ctx_, location, "normal", true);
    if (ctx_.done()) return {};

    if (f.result && f.result->Kind == "normal") {
        const connect::ConnectResult res = *f.result;
        s_.use(res);
        {
            base::Lock l(s_.mu);
            s_.cur.autoRows = s_.cur.autoTry;
        }
        Finally resetAuto{[this] { s_.setAuto(false); }};
        // Holds back what runOrder wants done until the outcome is known. The actions run after a
        // success or a real failure and are dropped when the try is void.
        Session::Deferred deferred;
        auto r = s_.runOrder(ctx_, true, &deferred, Time{});
        if (ctx_.done()) return {};
        if (r == Reason::None) {
            // Coming up is not enough: after this pause a probe must pass through the new tunnel
            // as well.
            s_.sleep(ctx_, 10s);
            auto [cur, _] = s_.config();
            auto [pc, stop] = Context::withTimeout(ctx_, s_.scaled(5s));
            const bool ok = s_.Core->Probe(pc, s_.firstHost(*cur)).has_value();
            stop();
            if (ctx_.done()) return {};
            if (ok) {
                for (auto& a : deferred.actions) a();
                fresh();
                s_.set(Status::Connected);
                if (s_.isAutoTry()) {
                    s_.kinds(connect::MovedBack(s_.now()));
                    base::Lock l(s_.mu);
                    // From here switchDuring gives no location, so the connection is not moved a
                    // second time.
                    s_.cur.changed = true;
                }
                s_.tell(Notice::TryWorked);
                return {};
            }
            const Time at = s_.now();
            // Goes last in the list, so it sees the memory as the actions before it leave it.
            deferred.actions.push_back([this, res, at] { rememberedFailure(res, at); });
            r = Reason::Unreachable;
        }
        const bool isVoid = r != Reason::TunnelFailed && !net_.counts(ctx_, t);
        if (!isVoid) {
            for (auto& a : deferred.actions) a();
            s_.setAuto(false);
            if (s_.isAutoTry()) s_.kinds(connect::BackFailed(s_.now()));
            // The old connection must be back in use before the recovery, which starts whatever is
            // current. TryFailed is told only once that is up.
            s_.use(*stealth);
            pendingNotice_ = Notice::TryFailed;
            attempts_ = 3;
            reconnected_ = false;
            return recoverWithFallback();
        }
        s_.use(*stealth);
        // The stealth connection is current again but still has to be started; 1 makes the next
        // pass do it.
        attempts_ = 1;
        s_.tell(Notice::TryVoid);
        return {};
    }

    // No normal connection was fetched, so runOrder was not called. Unless the code demands a
    // stop, the status simply goes back to Connected.
    auto check = connect::SelfCheck(f.code, !f.code.empty(), false);
    if (check.outcome == connect::Check::Stop) return reasonOf(check.code);
    s_.set(Status::Connected);
    const bool c = net_.counts(ctx_, t);
    if (ctx_.done()) return {};
    s_.tell(c ? Notice::TryNotFetched : Notice::TryVoid);
    return {};
}

// Reports the step remembered for this network as failed, then forgets it. With no remembered step
// there is nothing to do.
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

Reason Session::monitor(const Context& ctx) {
    // Declared before the monitor, so that the network object the monitor refers to outlives it.
    Watcher w(*this, ctx);
    Monitor m(*this, ctx, *w.net);
    return m.run();
}

Reason Session::again(const Context& ctx) {
    set(Status::Reasserting);
    auto r = runOrder(ctx, true, nullptr, Time{});
    if (r == Reason::None) set(Status::Connected);
    return r;
}

// Fetches a connection and makes it current, but starts no engine; that is left to a following
// recover or again. A missing result without a code means the backend gave no answer, which
// reconnectStep may forgive.
Reason Session::reconnect(const Context& ctx, bool through, const std::string& target) {
    set(Status::Reasserting);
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
    if (f.refusal() == Refusal::AccountBlocked) return Reason::AccountBlocked;
    if (f.refusal() == Refusal::Unauthenticated) return Reason::TokenInvalid;
    if (f.code.empty()) return Reason::NoAnswer;
    if (f.refusal() == Refusal::MachineFull) return Reason::MachineFull;
    if (f.refusal() == Refusal::LocationUnavailable) return Reason::LocationUnavailable;
    return Reason::Unreachable;
}

// Waits and tries again while on-demand is set. The second value tells whether the tunnel is up;
// None with false is an orderly end. Three counted failures give up, while those that counts
// rejects do not bring the end nearer.
std::pair<Reason, bool> Session::retry(const Context& ctx) {
    {
        auto [st, res] = config();
        if (!st || !st->Prefs.OnDemand) return {Reason::Unreachable, false};
    }
    bool wasTrying = false;
    {
        base::Lock l(mu);
        wasTrying = cur.trying;
    }
    if (wasTrying) tell(Notice::TryFailed);
    setAuto(false);

    std::shared_ptr<Mailbox> q;
    {
        base::Lock l(mu);
        q = cur.queues;
    }
    Watcher w(*this, ctx);
    Time back = w.net->look().second;
    int counted = 0;
    while (counted < 3) {
        set(Status::Reasserting);
        // 15 s until a failure has counted, 30 s after that.
        const Duration wait = counted == 0 ? Duration(15s) : Duration(30s);
        Time until = now().add(scaled(wait));
        while (now().before(until)) {
            {
                auto [st, res] = config();
                if (!st || !st->Prefs.OnDemand) return {Reason::Unreachable, false};
            }
            Time seenAt;
            uint32_t p = 0;
            std::string who;
            {
                base::Lock l(mu);
                seenAt = own.seen;
                p = own.pid;
                who = own.owner;
            }
            if (now() - seenAt > Lease && !Core->Alive(p, who)) return {{}, false};
            auto [up, back2] = w.net->look();
            if (!up) {
                until = now().add(scaled(wait));  // the wait starts again once a network is there
            } else if (back2 != back) {
                // A changed network is worth trying at once, so the rest of the wait is skipped.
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
        if (r == Reason::None) return {{}, true};
        if (r == Reason::TunnelFailed) return {r, false};
        if (w.net->counts(ctx, t)) ++counted;
    }
    return {Reason::Unreachable, false};
}

// Returns the normal location once a stealth connection is idle and may move back, else the empty
// text. The sample is stored before the conditions are checked, so the history is already there
// when they come to hold.
std::string Session::switchDuring(const ipc::Start& st, std::vector<connect::Sample>& samples,
                                  bool switched) {
    if (!st.Auto || !st.Auto->SwitchDuring || st.Auto->Normal.empty()) return {};
    const Figures f = Core->Stats();
    Time n, since;
    int64_t bu = 0, bd = 0;
    std::string kind;
    Status stat = Status::Disconnected;
    bool tr = false, ch = false;
    {
        base::Lock l(mu);
        n = now();
        bu = cur.baseUp;
        bd = cur.baseDown;
        since = cur.stableSince;
        kind = data.result ? data.result->Kind : std::string();
        stat = cur.status;
        tr = cur.trying;
        ch = cur.changed;
    }
    std::erase_if(samples, [&](const connect::Sample& s) { return n - s.At > kSampleWindow; });
    samples.push_back({n, bu + bd + f.up + f.down});
    if (switched || ch || tr || kind != "stealth" || stat != Status::Connected) return {};
    auto [key, label] = networkKey(st);
    if (!st.Kinds.MayMoveBack(key, n, stealthUntil(st))) return {};
    const int scale = std::max(Scale, 1);
    // Stretches distances from since by the scale, so Idle can judge shortened runs by its usual
    // lengths: at scale 10, a sample 6 s after since counts as 60 s after it.
    auto stretch = [&](Time t) { return since.add((t - since) * scale); };
    std::vector<connect::Sample> stretched;
    stretched.reserve(samples.size());
    for (const auto& s : samples) stretched.push_back({stretch(s.At), s.Bytes});
    if (connect::Idle(stretched, since, stretch(n))) return st.Auto->Normal;
    return {};
}

}  // namespace ovrin::session
