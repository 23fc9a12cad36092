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

base::Result<ipc::State> Engine::pipe(ipc::Request req) {
    req.V = ipc::kVersion;
    return Host->Service(req);
}

ipc::Request Engine::request(std::string op) {
    ipc::Request req;
    req.Op = std::move(op);
    std::lock_guard l(mu);
    req.Ack = p.Ack;
    return req;
}

void Engine::wake() {
    std::lock_guard l(pokeMu);
    poked = true;
    pokeCv.notify_all();
}

base::Status Engine::Start(std::string_view location, std::string_view kind,
                           const std::optional<ipc::Auto>& autoRec) {
    if (autoRec && !ipc::Valid(autoRec)) return std::unexpected(kNotAllowed);
    ipc::Request req;
    req.Op = "start";
    {
        std::lock_guard l(mu);
        std::string raw;
        auto it = s.Configs.find(std::string(location) + "|" + std::string(kind));
        if (it != s.Configs.end()) {
            raw = it->second.Raw;
        } else if (s.Prefetch) {
            auto r = connect::ParseConnect(s.Prefetch->Raw);
            if (r && r->LocationID == location && r->Kind == kind) raw = s.Prefetch->Raw;
        }
        bool account = !s.DeviceID.empty() && !s.ConnectToken.empty() && s.WGKey.size() == 32;
        if (raw.empty() || !account) return std::unexpected(kNothingStored);
        ipc::Start st;
        st.Config = raw;
        st.Account = ipc::Account{s.DeviceID, s.ConnectToken, s.WGKey};
        st.Prefs = servicePrefs(p.Prefs);
        st.Country = p.Country;
        st.Networks = p.Networks;
        st.Memory = p.Memory;
        st.Hosts = p.Hosts;
        if (p.Country == "IR") st.Routes = p.Routes;
        if (autoRec) {
            st.Auto = *autoRec;
            st.Auto->StealthUntil = p.StealthUntil.isZero() ? 0 : p.StealthUntil.unix;
            st.Kinds = p.Kinds;
        }
        req.Start = std::move(st);
        req.Ack = p.Ack;
    }
    forget();
    auto answer = pipe(req);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->Error.empty()) return base::fail(answer->Error);
    {
        std::lock_guard l(mu);
        up = std::make_pair(std::string(location), std::string(kind));
    }
    apply(*answer);
    wake();
    return {};
}

base::Status Engine::Stop(bool hold) {
    forget();
    ipc::Request req = request("stop");
    req.Hold = hold;
    auto answer = pipe(req);
    if (!answer) return std::unexpected(answer.error());
    apply(*answer);
    return {};
}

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

void Engine::KeepRunning() {
    std::lock_guard l(mu);
    if (up && !state.Trying) {
        up = std::make_pair(state.LocationID, state.Kind);
        tried = false;
    }
}

base::Status Engine::PrefetchNormal(const base::Context& ctx, std::string_view location) {
    if (!base::patterns::identifier(location)) return std::unexpected(kNotAllowed);
    uint64_t ep;
    {
        std::lock_guard l(mu);
        if (s.Prefetch && Now() - s.Prefetch->At < std::chrono::hours(24)) return {};
        ep = epoch;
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
        std::lock_guard l(mu);
        if (epoch != ep) return std::unexpected(kSignedOut);
        s.Prefetch = Stored{resp->Body, Now()};
    }
    return save();
}

// ---- taking answers ---------------------------------------------------------------------------

bool Engine::follow(const ipc::State& a) {
    bool restarted = !run.empty() && !a.Run.empty() && run != a.Run;
    bool seen = !run.empty();
    if (!a.Run.empty() && !a.Trying) run = a.Run;
    since = base::Time{};
    if (a.Batch && a.Batch->Notice == "AUTO_NORMAL") tried = false;
    if (!a.Error.empty() || (a.Batch && !a.Batch->StopReason.empty())) {
        up.reset();
        return false;
    }
    if (a.Status.empty() || a.Status == "disconnected") {
        if (restarted && up) {
            state.Status = "reasserting";
            return true;
        }
        return false;
    }
    if (a.Trying) tried = up.has_value();
    if (tried && a.Kind == "normal") return false;
    if (!up && seen) return false;
    // An answer without a location (a run still choosing) gives nothing to follow.
    if (a.LocationID.empty()) return false;
    up = std::make_pair(a.LocationID, a.Kind);
    tried = false;
    return false;
}

void Engine::apply(const ipc::State& a) {
    std::optional<std::pair<std::string, std::string>> restart;
    bool fresh = false;
    bool signedIn;
    std::string noteReason, noteNotice;
    std::vector<std::string> configs;
    {
        std::lock_guard l(mu);
        auto now = Now();
        state = a;
        service = true;
        known = a.Error.empty();
        auto old = up;
        if (follow(a)) {
            restart = old;
            up.reset();
        }
        if (state.Status.empty()) state.Status = "disconnected";
        signedIn = !s.Access.empty();
        if (signedIn && a.Memory.Valid() && !a.Memory.empty()) p.Memory = a.Memory;
        if (base::patterns::hostName(a.LastGood) && a.LastGoodAt > p.Hosts.LastGoodAt) {
            p.Hosts.LastGood = a.LastGood;
            p.Hosts.LastGoodAt = a.LastGoodAt;
        }
        if (signedIn && a.LastSyncAt > p.LastSyncAt && a.LastSyncAt < now.add(24h))
            p.LastSyncAt = a.LastSyncAt;
        if (a.Batch && a.Batch->ID != p.Ack) {
            fresh = true;
            p.Ack = a.Batch->ID;
            if (signedIn) {
                noteReason = a.Batch->StopReason;
                noteNotice = a.Batch->Notice;
                auto all = p.Reports;
                all.insert(all.end(), a.Batch->Reports.begin(), a.Batch->Reports.end());
                p.Reports = connect::PruneReports(all, now);
                // The service leaves the list out when it holds nothing new.
                if (!a.Batch->Kinds.empty() && a.Batch->Kinds.Valid()) p.Kinds = a.Batch->Kinds;
                configs = a.Batch->Configs;
            }
        }
    }
    if (fresh) {
        for (const auto& raw : configs)
            if (auto r = connect::ParseConnect(raw)) keep(raw, *r);
        (void)save();
    }
    bool isReady;
    {
        std::lock_guard l(mu);
        if (!noteReason.empty()) reason = noteReason;
        if (!noteNotice.empty()) notice = noteNotice;
        isReady = ready;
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

void Engine::lost() {
    bool isReady;
    {
        std::lock_guard l(mu);
        up.reset();
        since = base::Time{};
        state.Status = "disconnected";
        reason = "SERVER_UNREACHABLE";
        isReady = ready;
    }
    if (isReady) emit(take1());
}

TunnelState Engine::tunnelLocked() const {
    TunnelState t;
    t.Status = state.Status;
    t.LocationID = state.LocationID;
    t.Kind = state.Kind;
    t.CountryCode = state.CountryCode;
    t.City = state.City;
    t.Protocol = state.Protocol;
    t.Up = state.Up;
    t.Down = state.Down;
    t.ConnectedAt = state.ConnectedAt.isZero() ? 0 : state.ConnectedAt.unixMillis();
    t.StableSince = state.StableSince.isZero() ? 0 : state.StableSince.unixMillis();
    t.Trying = state.Trying;
    t.Service = service;
    t.Busy = state.Error == "busy";
    t.Blocked = state.Blocked;
    return t;
}

TunnelState Engine::Tunnel() {
    std::lock_guard l(mu);
    return tunnelLocked();
}

TunnelState Engine::take1() {
    std::lock_guard l(mu);
    auto t = tunnelLocked();
    t.StopReason = std::move(reason);
    t.Notice = std::move(notice);
    reason.clear();
    notice.clear();
    ready = true;
    return t;
}

void Engine::emit(const TunnelState& t) {
    auto text = encodeTunnel(t);
    {
        std::lock_guard l(mu);
        if (text == lastJS) return;
        lastJS = text;
    }
    Host->Emit("tunnel", text);
}

void Engine::Run(const base::Context& ctx) {
    auto reg = ctx.onDone([this] { wake(); });
    while (!ctx.done()) {
        auto answer = pipe(request("state"));
        if (!answer) {
            bool gone = false;
            {
                std::lock_guard l(mu);
                service = false;
                known = false;
                if (up) {
                    auto now = Now();
                    if (since.isZero()) since = now;
                    bool wasTrying = state.Trying;
                    state.Status = "reasserting";
                    state.Protocol.clear();
                    state.Blocked = false;
                    if (wasTrying) {
                        state.LocationID = up->first;
                        state.Kind = up->second;
                        state.CountryCode.clear();
                        state.City.clear();
                        state.Trying = false;
                    }
                    gone = now - since > Timing.Lost;
                } else {
                    state = ipc::State{};
                    state.Status = "disconnected";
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
            std::lock_guard l(mu);
            fast = state.Status != "disconnected";
        }
        fast = fast || Host->Visible();
        std::unique_lock l(pokeMu);
        pokeCv.wait_for(l, fast ? Timing.PollFast : Timing.PollSlow,
                        [&] { return poked || ctx.done(); });
        poked = false;
    }
}

// ---- per-network kinds -------------------------------------------------------------------------

std::string Engine::key(const NetInterface& i) const {
    auto it = p.Networks.find(i.Type);
    return connect::NetworkKey(i.Type, it == p.Networks.end() ? "" : it->second);
}

std::vector<desktop::Network> Engine::Networks() {
    std::lock_guard l(mu);
    auto now = Now();
    auto pruned = p.Kinds.pruned(now);
    std::vector<desktop::Network> out;
    for (auto it = p.Kinds.rbegin(); it != p.Kinds.rend(); ++it) {
        auto found = std::find_if(pruned.begin(), pruned.end(), [&](const connect::NetKind& k) {
            return k.Network == it->Network;
        });
        if (found == pruned.end()) continue;
        if (std::any_of(out.begin(), out.end(),
                        [&](const desktop::Network& n) { return n.Key == found->Network; }))
            continue;
        desktop::Network n;
        n.Key = found->Network;
        auto bar = n.Key.find('|');
        n.Type = n.Key.substr(0, bar);
        n.Net = bar == std::string::npos ? "" : n.Key.substr(bar + 1);
        n.Kind = found->Kind;
        n.Choice = found->pinned(now) ? found->Kind : "auto";
        out.push_back(std::move(n));
    }
    return out;
}

base::Status Engine::editKinds(const std::function<connect::Kinds(const connect::Kinds&)>& change) {
    std::optional<connect::Kinds> tell;
    {
        std::lock_guard l(mu);
        p.Kinds = change(p.Kinds);
        if (state.Status != "disconnected") tell = p.Kinds;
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

base::Status Engine::SetNetwork(std::string_view k, std::string_view choice) {
    if (k.empty()) return editKinds([](const connect::Kinds&) { return connect::Kinds{}; });
    if ((choice != "auto" && choice != "normal" && choice != "stealth") || k.size() > 64)
        return std::unexpected(kNotAllowed);
    auto now = Now();
    {
        std::lock_guard l(mu);
        if (!p.Kinds.Get(k, now)) return {};
    }
    std::string key(k), c(choice);
    return editKinds([&](const connect::Kinds& kinds) {
        return kinds.With(key, "normal", now, connect::Choose(c, now));
    });
}

base::Status Engine::KeepStealth() {
    auto iface = Host->Interface();
    auto now = Now();
    std::string k;
    {
        std::lock_guard l(mu);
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
        std::lock_guard l(mu);
        p.StealthUntil = now.add(std::chrono::hours(24 * 30));
        std::set<std::string> seen;
        for (const auto& m : p.Memory)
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
