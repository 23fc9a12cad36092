// Tunnel control over the pipe: starting, stopping and steering the service,
// the poll loop, taking answers and batches, surviving a service that restarts
// or stops answering, and the per-network kinds the user edits.
#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "base/patterns.hpp"
#include "desktop/engine.hpp"
#include "desktop/records.hpp"

namespace ovrin::desktop {

namespace json = base::json;
using namespace std::chrono_literals;

// Stamps the protocol version on each request here, so the code that builds one need not set it.
// The callers below do so without holding mu, since the service may take a while to answer.
base::Result<ipc::State> Engine::pipe(ipc::Request req) {
    req.V = ipc::kVersion;
    return Host->Service(req);
}

// Builds a request that also acknowledges the last batch apply() took. It locks mu itself, so call
// it before taking that lock.
ipc::Request Engine::request(std::string op) {
    ipc::Request req;
    req.Op = std::move(op);
    base::Lock l(mu);
    req.Ack = store.p.Ack;
    return req;
}

// The flag is set under pokeMu, so a wake that comes while Run() is still talking to the service
// is not lost: the loop sees poked before it sleeps and goes round at once.
void Engine::wake() {
    base::Lock l(pokeMu);
    poked = true;
    pokeCv.notify_all();
}

// Starts from what is already stored and asks the backend for nothing. Everything the service
// needs is copied under mu, and the lock is released before the pipe call. An error in the answer
// is returned without apply(), so the refused pair never becomes tunnel.up.
base::Status Engine::Start(std::string_view location, std::string_view kind,
                           const std::optional<ipc::Auto>& autoRec) {
    if (autoRec && !ipc::Valid(autoRec)) return std::unexpected(kNotAllowed);
    ipc::Request req;
    req.Op = "start";
    {
        base::Lock l(mu);
        std::string raw;
        // Configurations are keyed as location, bar, kind: location "a1" and kind "normal" give
        // "a1|normal". The prefetched answer is the fallback, and only if it parses to this same
        // location and kind.
        auto it = store.s.Configs.find(std::string(location) + "|" + std::string(kind));
        if (it != store.s.Configs.end()) {
            raw = it->second.Raw;
        } else if (store.s.Prefetch) {
            auto r = connect::ParseConnect(store.s.Prefetch->Raw);
            if (r && r->LocationID == location && r->Kind == kind) raw = store.s.Prefetch->Raw;
        }
        // Without a device ID, a token and a 32-byte WireGuard key there is no account to send,
        // and the start ends like one without a configuration.
        bool account = !store.s.DeviceID.empty() && !store.s.ConnectToken.empty() &&
                       store.s.WGKey.size() == 32;
        if (raw.empty() || !account) return std::unexpected(kNothingStored);
        ipc::Start st;
        st.Config = raw;
        st.Account = ipc::Account{store.s.DeviceID, store.s.ConnectToken, store.s.WGKey};
        st.Prefs = servicePrefs(store.p.Prefs);
        st.Country = store.p.Country;
        st.Networks = store.p.Networks;
        st.Memory = store.p.Memory;
        st.Hosts = store.p.Hosts;
        if (store.p.Country == "IR") st.Routes = store.p.Routes;
        if (autoRec) {
            st.Auto = *autoRec;
            // The stored deadline replaces whatever the caller's record held; 0 means that none is
            // set.
            st.Auto->StealthUntil = store.p.StealthUntil.isZero() ? 0 : store.p.StealthUntil.unix;
            st.Kinds = store.p.Kinds;
        }
        req.Start = std::move(st);
        req.Ack = store.p.Ack;
    }
    forget();
    auto answer = pipe(req);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->Error.empty()) return base::fail(answer->Error);
    {
        base::Lock l(mu);
        // Must come before apply(): once a run has been seen, follow() ignores a running tunnel
        // while up is empty, so this start would not be followed.
        tunnel.up = std::make_pair(std::string(location), std::string(kind));
    }
    apply(*answer);
    wake();
    return {};
}

// An error text in the answer is not returned here. It goes through apply(), where follow() drops
// tunnel.up because of it.
base::Status Engine::Stop(bool hold) {
    forget();
    ipc::Request req = request("stop");
    req.Hold = hold;
    auto answer = pipe(req);
    if (!answer) return std::unexpected(answer.error());
    apply(*answer);
    return {};
}

// Sends the trial as an update to the running service. tunnel.up is not touched here: follow()
// keeps the earlier pair while the trial lasts, so there is something to go back to.
base::Status Engine::TryNormal(std::string_view location) {
    ipc::Request req = request("update");
    req.Update = ipc::Update{};
    req.Update->Try = ipc::Try{std::string(location)};
    auto answer = pipe(req);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->Error.empty()) return base::fail(answer->Error);
    apply(*answer);
    return {};
}

base::Status Engine::Unblock() {
    ipc::Request req = request("open");
    auto answer = pipe(req);
    if (!answer) return std::unexpected(answer.error());
    apply(*answer);
    return {};
}

// Accepts the result of a trial. Until this call, tried makes follow() ignore answers of kind
// "normal", so up still names the pair from before. Here the running pair becomes the one to
// restart, and tried is cleared. While the trial is still going on, nothing changes.
void Engine::KeepRunning() {
    base::Lock l(mu);
    if (tunnel.up && !tunnel.state.Trying) {
        tunnel.up = std::make_pair(tunnel.state.LocationID, tunnel.state.Kind);
        tunnel.tried = false;
    }
}

// Fetches one configuration ahead of need, for Start() to fall back on. A stored one younger than
// 24 hours ends the call early, whatever its location. An answer other than 200 counts as success
// with nothing stored, as the prefetch is optional.
base::Status Engine::PrefetchNormal(const base::Context& ctx, std::string_view location) {
    if (!base::patterns::identifier(location)) return std::unexpected(kNotAllowed);
    uint64_t ep;
    {
        base::Lock l(mu);
        if (store.s.Prefetch && Now() - store.s.Prefetch->At < std::chrono::hours(24)) return {};
        ep = backend.epoch;
    }
    json::Writer w;
    w.beginObject().member("locationId", location).member("kind", "normal").endObject();
    auto body = fill("POST", "/v1/connect", w.str());
    if (!body) return std::unexpected(body.error());
    auto resp = request(ctx, "POST", "/v1/connect", true, {}, *body);
    if (!resp) return std::unexpected(resp.error());
    if (resp->Status != 200) return {};
    auto r = connect::ParseConnect(resp->Body);
    if (!r) return std::unexpected(r.error());
    {
        base::Lock l(mu);
        // The epoch was read before the request. If it has changed since, the answer belongs to a
        // session that is over and must not be stored.
        if (backend.epoch != ep) return std::unexpected(kSignedOut);
        store.s.Prefetch = Stored{resp->Body, Now()};
    }
    return save();
}

// ---- taking answers ---------------------------------------------------------------------------

bool Engine::follow(const ipc::State& a) {
    // Updates which pair the engine follows and returns true only if the service must be started
    // again. The comparison has to precede the assignment to tunnel.run below. Example: run "a" is
    // stored, the answer says run "b" and "disconnected", and up is set, so the service restarted
    // and lost the tunnel. Needs mu.
    bool restarted = !tunnel.run.empty() && !a.Run.empty() && tunnel.run != a.Run;
    bool seen = !tunnel.run.empty();
    // Answers during a trial leave the stored run alone, so later comparisons are still made
    // against the last run seen outside one.
    if (!a.Run.empty() && !a.Trying) tunnel.run = a.Run;
    // Any answer ends the outage that Run() is timing.
    tunnel.since = base::Time{};
    if (a.Batch && a.Batch->Notice == "AUTO_NORMAL") tunnel.tried = false;
    // An error or a stop reason is a real end. Tested before the restart case, since otherwise a
    // tunnel that was stopped would be brought up again.
    if (!a.Error.empty() || (a.Batch && !a.Batch->StopReason.empty())) {
        tunnel.up.reset();
        return false;
    }
    if (a.Status.empty() || a.Status == "disconnected") {
        if (restarted && tunnel.up) {
            tunnel.state.Status = "reasserting";
            return true;
        }
        return false;
    }
    // A trial counts only if there was a pair to return to. From then on "normal" answers leave up
    // as it is, also after Trying ends, until KeepRunning() or the AUTO_NORMAL notice clears the
    // flag.
    if (a.Trying) tunnel.tried = tunnel.up.has_value();
    if (tunnel.tried && a.Kind == "normal") return false;
    // With up empty, a running tunnel is adopted only if no run was known before, as when the app
    // opens while the service is already connected.
    if (!tunnel.up && seen) return false;
    // An answer without a location (a run still choosing) gives nothing to follow.
    if (a.LocationID.empty()) return false;
    tunnel.up = std::make_pair(a.LocationID, a.Kind);
    tunnel.tried = false;
    return false;
}

void Engine::apply(const ipc::State& a) {
    std::optional<std::pair<std::string, std::string>> restart;
    bool fresh = false;
    bool signedIn;
    std::string noteReason, noteNotice;
    std::vector<std::string> configs;
    {
        base::Lock l(mu);
        auto now = Now();
        tunnel.state = a;
        tunnel.service = true;
        tunnel.known = a.Error.empty();
        auto old = tunnel.up;
        if (follow(a)) {
            restart = old;
            tunnel.up.reset();
        }
        if (tunnel.state.Status.empty()) tunnel.state.Status = "disconnected";
        signedIn = !store.s.Access.empty();
        if (signedIn && a.Memory.Valid() && !a.Memory.empty()) store.p.Memory = a.Memory;
        if (base::patterns::hostName(a.LastGood) && a.LastGoodAt > store.p.Hosts.LastGoodAt) {
            store.p.Hosts.LastGood = a.LastGood;
            store.p.Hosts.LastGoodAt = a.LastGoodAt;
        }
        if (signedIn && a.LastSyncAt > store.p.LastSyncAt && a.LastSyncAt < now.add(24h))
            store.p.LastSyncAt = a.LastSyncAt;
        if (a.Batch && a.Batch->ID != store.p.Ack) {
            fresh = true;
            store.p.Ack = a.Batch->ID;
            if (signedIn) {
                noteReason = a.Batch->StopReason;
                noteNotice = a.Batch->Notice;
                auto all = store.p.Reports;
                all.insert(all.end(), a.Batch->Reports.begin(), a.Batch->Reports.end());
                store.p.Reports = connect::PruneReports(all, now);
                // The service leaves the list out when it holds nothing new.
                if (!a.Batch->Kinds.empty() && a.Batch->Kinds.Valid())
                    store.p.Kinds = a.Batch->Kinds;
                configs = a.Batch->Configs;
            }
        }
    }
    if (fresh) {
        for (const auto& raw : configs)
            if (auto r = connect::ParseConnect(raw)) keep(raw, *r);
        persist();
    }
    bool isReady;
    {
        base::Lock l(mu);
        if (!noteReason.empty()) tunnel.reason = noteReason;
        if (!noteNotice.empty()) tunnel.notice = noteNotice;
        isReady = tunnel.ready;
    }
    if (restart) {
        auto target = *restart;
        spawn([this, target] {
            if (!Start(target.first, target.second, std::nullopt)) lost();
        });
    }
    if (isReady) emit(take1());
    if (fresh) wake();
}

// Gives the tunnel up, after an outage longer than Timing.Lost or a failed restart. With up empty,
// follow() will not ask for another restart.
void Engine::lost() {
    bool isReady;
    {
        base::Lock l(mu);
        tunnel.up.reset();
        tunnel.since = base::Time{};
        tunnel.state.Status = "disconnected";
        tunnel.reason = "SERVER_UNREACHABLE";
        isReady = tunnel.ready;
    }
    if (isReady) emit(take1());
}

// Needs mu held. Times become Unix milliseconds, with 0 for unset. The pending reason and notice
// are left out; only take1() adds them.
TunnelState Engine::tunnelLocked() const {
    TunnelState t;
    t.Status = tunnel.state.Status;
    t.LocationID = tunnel.state.LocationID;
    t.Kind = tunnel.state.Kind;
    t.CountryCode = tunnel.state.CountryCode;
    t.City = tunnel.state.City;
    t.Protocol = tunnel.state.Protocol;
    t.Up = tunnel.state.Up;
    t.Down = tunnel.state.Down;
    t.ConnectedAt = tunnel.state.ConnectedAt.isZero() ? 0 : tunnel.state.ConnectedAt.unixMillis();
    t.StableSince = tunnel.state.StableSince.isZero() ? 0 : tunnel.state.StableSince.unixMillis();
    t.Trying = tunnel.state.Trying;
    t.Service = tunnel.service;
    t.Busy = tunnel.state.Error == "busy";
    t.Blocked = tunnel.state.Blocked;
    return t;
}

TunnelState Engine::Tunnel() {
    base::Lock l(mu);
    return tunnelLocked();
}

// Hands out the reason and notice once. They are cleared explicitly because a moved-from string
// has no specified content. The first call also sets ready, which lets apply() and lost() emit.
TunnelState Engine::take1() {
    base::Lock l(mu);
    auto t = tunnelLocked();
    t.StopReason = std::move(tunnel.reason);
    t.Notice = std::move(tunnel.notice);
    tunnel.reason.clear();
    tunnel.notice.clear();
    tunnel.ready = true;
    return t;
}

// A state that encodes to the same text as the last one is not sent again, so polling an idle
// tunnel raises no events.
void Engine::emit(const TunnelState& t) {
    auto text = encodeTunnel(t);
    {
        base::Lock l(mu);
        if (text == tunnel.lastJS) return;
        tunnel.lastJS = text;
    }
    Host->Emit("tunnel", text);
}

void Engine::Run(const base::Context& ctx) {
    auto reg = ctx.onDone([this] { wake(); });
    auto retrySave = [this] {
        bool again;
        {
            base::Lock l(mu);
            again = unsaved;
        }
        if (again) persist();
    };
    while (!ctx.done()) {
        retrySave();
        auto answer = pipe(request("state"));
        if (!answer) {
            bool gone = false;
            {
                base::Lock l(mu);
                tunnel.service = false;
                tunnel.known = false;
                if (tunnel.up) {
                    auto now = Now();
                    if (tunnel.since.isZero()) tunnel.since = now;
                    bool wasTrying = tunnel.state.Trying;
                    tunnel.state.Status = "reasserting";
                    tunnel.state.Protocol.clear();
                    tunnel.state.Blocked = false;
                    if (wasTrying) {
                        tunnel.state.LocationID = tunnel.up->first;
                        tunnel.state.Kind = tunnel.up->second;
                        tunnel.state.CountryCode.clear();
                        tunnel.state.City.clear();
                        tunnel.state.Trying = false;
                    }
                    gone = now - tunnel.since > Timing.Lost;
                } else {
                    tunnel.state = ipc::State{};
                    tunnel.state.Status = "disconnected";
                }
            }
            if (gone) lost();
            emit(Tunnel());
        } else {
            apply(*answer);
        }
        info();
        lookForUpdate();
        bool fast;
        {
            base::Lock l(mu);
            fast = tunnel.state.Status != "disconnected";
        }
        fast = fast || Host->Visible();
        const auto until =
            std::chrono::steady_clock::now() + (fast ? Timing.PollFast : Timing.PollSlow);
        base::UniqueLock l(pokeMu);
        while (!poked && !ctx.done() && l.waitUntil(pokeCv, until) == std::cv_status::no_timeout) {
        }
        poked = false;
    }
    retrySave();
}

// ---- per-network kinds -------------------------------------------------------------------------

std::string Engine::key(const NetInterface& i) const {
    // Reads the store, so mu must be held. An interface type without a stored network gets an
    // empty second part.
    auto it = store.p.Networks.find(i.Type);
    return connect::NetworkKey(i.Type, it == store.p.Networks.end() ? "" : it->second);
}

// Walks the stored list from its end, so later entries come first. Each network is listed once,
// with its values taken from the pruned list; entries that were pruned away are skipped.
std::vector<desktop::Network> Engine::Networks() {
    base::Lock l(mu);
    auto now = Now();
    auto pruned = store.p.Kinds.pruned(now);
    std::vector<desktop::Network> out;
    for (auto it = store.p.Kinds.rbegin(); it != store.p.Kinds.rend(); ++it) {
        auto found = std::find_if(pruned.begin(), pruned.end(), [&](const connect::NetKind& k) {
            return k.Network == it->Network;
        });
        if (found == pruned.end()) continue;
        if (std::any_of(out.begin(), out.end(),
                        [&](const desktop::Network& n) { return n.Key == found->Network; }))
            continue;
        desktop::Network n;
        n.Key = found->Network;
        // "wifi|home" gives type "wifi" and net "home". Without a bar the whole key is the type
        // and the net stays empty.
        auto bar = n.Key.find('|');
        n.Type = n.Key.substr(0, bar);
        n.Net = bar == std::string::npos ? "" : n.Key.substr(bar + 1);
        n.Kind = found->Kind;
        n.Choice = found->pinned(now) ? found->Kind : "auto";
        out.push_back(std::move(n));
    }
    return out;
}

// Common path of all edits. The change runs with mu held and must not lock it. An active tunnel is
// told after the lock is released, and its answer is ignored: the edit stands and is saved even if
// the service does not hear of it.
base::Status Engine::editKinds(const std::function<connect::Kinds(const connect::Kinds&)>& change) {
    std::optional<connect::Kinds> tell;
    {
        base::Lock l(mu);
        store.p.Kinds = change(store.p.Kinds);
        if (tunnel.state.Status != "disconnected") tell = store.p.Kinds;
    }
    if (tell) {
        ipc::Request req;
        req.Op = "update";
        req.Update = ipc::Update{};
        req.Update->Kinds = *tell;
        (void)pipe(req);
    }
    info();
    return save();
}

// An empty key clears the whole list. A key with no current entry is left alone and counts as
// success, so this call cannot create entries.
base::Status Engine::SetNetwork(std::string_view k, std::string_view choice) {
    if (k.empty()) return editKinds([](const connect::Kinds&) { return connect::Kinds{}; });
    if ((choice != "auto" && choice != "normal" && choice != "stealth") || k.size() > 64)
        return std::unexpected(kNotAllowed);
    auto now = Now();
    {
        base::Lock l(mu);
        if (!store.p.Kinds.Get(k, now)) return {};
    }
    std::string key(k), c(choice);
    return editKinds([&](const connect::Kinds& kinds) {
        return kinds.With(key, "normal", now, connect::Choose(c, now));
    });
}

// The interface is asked for before mu is taken; the lock is needed only to build the key from the
// store.
base::Status Engine::KeepStealth() {
    auto iface = Host->Interface();
    auto now = Now();
    std::string k;
    {
        base::Lock l(mu);
        k = key(iface);
    }
    return editKinds([&](const connect::Kinds& kinds) {
        return kinds.With(k, "stealth", now, connect::Keep(now));
    });
}

base::Status Engine::Migrate(bool on) {
    if (!on) return {};
    auto now = Now();
    std::vector<std::string> nets;
    {
        base::Lock l(mu);
        // 30 days. Start() passes this on with an automatic start, and the save inside editKinds()
        // writes it to disk.
        store.p.StealthUntil = now.add(std::chrono::hours(24 * 30));
        std::set<std::string> seen;
        // Memory may name a network several times; insert() reports true only for the first, so
        // each is marked once, in the order found.
        for (const auto& m : store.p.Memory)
            if (seen.insert(m.Network).second) nets.push_back(m.Network);
    }
    return editKinds([&](const connect::Kinds& kinds) {
        auto out = kinds;
        for (const auto& n : nets)
            out = out.With(n, "stealth", now, connect::Running("stealth", now));
        return out;
    });
}

}  // namespace ovrin::desktop
