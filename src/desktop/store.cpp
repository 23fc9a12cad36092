// The engine's store: the two files and their codecs, preferences, kept
// connect results, the interface's key/value store and sign-out.
#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/patterns.hpp"
#include "base/private.hpp"
#include "desktop/engine.hpp"

namespace ovrin::desktop {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Both keep() and Configs() test the age with >=, so a result exactly 720 hours old already counts
// as expired.
constexpr auto kConfigAge = std::chrono::hours(24 * 30);
// Limits in bytes, not characters, and both inclusive: a 64-byte key still fits, a 65-byte one
// does not.
constexpr size_t kMaxUIKey = 64;
constexpr size_t kMaxUIValue = 1048576;

bool validProtocol(std::string_view p) {
    return p == "auto" || p == "wireguard" || p == "vless-reality";
}

void mapMember(json::Writer& w, std::string_view k, const std::map<std::string, std::string>& m) {
    w.key(k).beginObject();
    for (const auto& [a, b] : m) w.member(a, b);
    w.endObject();
}

// Raw is spliced in as JSON text rather than quoted as a string. An empty Raw would leave the key
// without a value and break the document, so it is written as null, which decodeStored() turns
// back into empty.
void encodeStored(json::Writer& w, const Stored& st) {
    w.beginObject();
    w.key("raw").raw(st.Raw.empty() ? "null" : st.Raw);
    w.key("at").string(base::formatRFC3339(st.At));
    w.endObject();
}

base::Result<Stored> decodeStored(const json::Value& v) {
    Stored st;
    json::Reader r(v);
    r.getRaw("raw", st.Raw).get("at", st.At);
    if (!r.ok()) return std::unexpected(r.status().error());
    if (st.Raw == "null") st.Raw.clear();
    return st;
}

// The member names must match those decodePrefs() and ipc::decodePrefs() read. onDemand is written
// only when true; when it is absent, the reader's default applies.
void encodePrefs(json::Writer& w, const Prefs& p) {
    w.beginObject();
    w.member("protocol", p.Protocol);
    w.member("killSwitch", p.KillSwitch);
    w.member("directSites", p.DirectSites);
    if (p.OnDemand) w.member("onDemand", true);
    w.member("launchAtLogin", p.LaunchAtLogin);
    w.member("connectAtLogin", p.ConnectAtLogin);
    w.member("autoOn", p.AutoOn);
    w.endObject();
}

// Text that does not parse, does not decode or is not Valid() gives nullopt, so read() handles a
// damaged table just like a missing one.
std::optional<connect::DirectRoutes> parseRoutes(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    auto r = connect::decodeDirectRoutes(*v);
    if (!r || !r->Valid()) return std::nullopt;
    return *r;
}

}  // namespace

// Reads the same object twice: ipc::decodePrefs() takes the part shared with the service, then a
// second reader takes the three members only the desktop keeps.
base::Result<Prefs> decodePrefs(const json::Value& v) {
    // Members missing from the file take the service record's defaults.
    auto service = ipc::decodePrefs(v);
    if (!service) return std::unexpected(service.error());
    Prefs p;
    // Assigns the base part only, so the desktop's own members keep their initial values until the
    // reader below finds them.
    static_cast<ipc::Prefs&>(p) = *service;
    json::Reader r(v);
    r.get("launchAtLogin", p.LaunchAtLogin)
        .get("connectAtLogin", p.ConnectAtLogin)
        .get("autoOn", p.AutoOn);
    if (!r.ok()) return std::unexpected(r.status().error());
    return p;
}

std::string encodePrefsJSON(const Prefs& p) {
    json::Writer w;
    encodePrefs(w, p);
    return w.take();
}

// ---- codecs of the two files -------------------------------------------------------

std::string Engine::encodePlain(const Plain& p) const {
    // Each name here has its counterpart in decodePlain(), and a member added to one must be added
    // to the other or it is lost at the next start. ETags and Routes are not written: read()
    // empties the first and rebuilds the second from the routes file and the built-in table.
    json::Writer w;
    w.beginObject();
    w.member("installationId", p.InstallationID);
    w.key("prefs");
    encodePrefs(w, p.Prefs);
    w.key("hosts");
    hosts::encode(w, p.Hosts);
    mapMember(w, "addresses", p.Addresses);
    w.member("hostsTried", p.HostsTried);
    w.memberIfSet("hostsFetchedAt", p.HostsFetchedAt);
    w.member("country", p.Country);
    mapMember(w, "networks", p.Networks);
    w.key("memory");
    connect::encode(w, p.Memory);
    w.key("kinds");
    connect::encode(w, p.Kinds);
    w.memberIfSet("stealthUntil", p.StealthUntil);
    w.key("reports");
    connect::encode(w, p.Reports);
    w.memberIfSet("lastSyncAt", p.LastSyncAt);
    w.member("routesETag", p.RoutesETag);
    w.memberIfSet("routesAt", p.RoutesAt);
    mapMember(w, "ui", p.UI);
    w.member("ack", p.Ack);
    // Update holds raw JSON, so an empty one is left out; a key with nothing after it would make
    // the whole file unreadable.
    if (!p.Update.empty()) w.key("update").raw(p.Update);
    w.memberIfSet("updateAt", p.UpdateAt);
    w.member("updateSeen", p.UpdateSeen);
    w.member("updateFetched", p.UpdateFetched);
    w.endObject();
    return w.take();
}

namespace {

base::Result<Plain> decodePlain(const json::Value& v) {
    Plain p;
    json::Reader r(v);
    r.get("installationId", p.InstallationID)
        .getWith("prefs", p.Prefs, decodePrefs)
        .getWith("hosts", p.Hosts, hosts::decodeState)
        .get("addresses", p.Addresses)
        .get("hostsTried", p.HostsTried)
        .get("hostsFetchedAt", p.HostsFetchedAt)
        .get("country", p.Country)
        .get("networks", p.Networks)
        .getWith("memory", p.Memory, connect::decodeMemory)
        .getWith("kinds", p.Kinds, connect::decodeKinds)
        .get("stealthUntil", p.StealthUntil)
        .getWith("reports", p.Reports, connect::decodeReports)
        .get("lastSyncAt", p.LastSyncAt)
        .get("routesETag", p.RoutesETag)
        .get("routesAt", p.RoutesAt)
        .get("ui", p.UI)
        .get("ack", p.Ack)
        .getRaw("update", p.Update)
        .get("updateAt", p.UpdateAt)
        .get("updateSeen", p.UpdateSeen)
        .get("updateFetched", p.UpdateFetched);
    if (!r.ok()) return std::unexpected(r.status().error());
    // A literal null means no update. Emptying it keeps the test in encodePlain() a plain check
    // for empty.
    if (p.Update == "null") p.Update.clear();
    return p;
}

base::Result<Secrets> decodeSecrets(const json::Value& v) {
    Secrets s;
    json::Reader r(v);
    r.get("access", s.Access)
        .get("refresh", s.Refresh)
        .getBytes("wgKey", s.WGKey)
        .get("deviceId", s.DeviceID)
        .get("connectToken", s.ConnectToken)
        .getWith("prefetch", s.Prefetch,
                 [](const json::Value& x) -> base::Result<std::optional<Stored>> {
                     // The member is optional while decodeStored() returns a plain Stored, so the
                     // result is wrapped here and an error passed through.
                     auto st = decodeStored(x);
                     if (!st) return std::unexpected(st.error());
                     return std::optional<Stored>(std::move(*st));
                 });
    if (!r.ok()) return std::unexpected(r.status().error());
    // An absent or null configs leaves the map empty. One bad entry fails the whole decode, and
    // readFiles() then sets the entire secrets file aside.
    if (const auto* c = r.member("configs"); c && !c->isNull()) {
        if (!c->isObject()) return std::unexpected(json::decodeError("configs: want an object"));
        for (const auto& [k, val] : c->members()) {
            auto st = decodeStored(val);
            if (!st) return std::unexpected(st.error());
            s.Configs[k] = std::move(*st);
        }
    }
    return s;
}

}  // namespace

// Empty members are left out, so a signed-out store shrinks to little more than its key. The key
// is written as base64, the form getBytes reads back in decodeSecrets().
std::string Engine::encodeSecrets(const Secrets& s) const {
    json::Writer w;
    w.beginObject();
    if (!s.Access.empty()) w.member("access", s.Access);
    if (!s.Refresh.empty()) w.member("refresh", s.Refresh);
    if (!s.WGKey.empty()) w.member("wgKey", base::base64Encode(s.WGKey));
    if (!s.DeviceID.empty()) w.member("deviceId", s.DeviceID);
    if (!s.ConnectToken.empty()) w.member("connectToken", s.ConnectToken);
    if (!s.Configs.empty()) {
        w.key("configs").beginObject();
        for (const auto& [k, st] : s.Configs) {
            w.key(k);
            encodeStored(w, st);
        }
        w.endObject();
    }
    if (s.Prefetch) {
        w.key("prefetch");
        encodeStored(w, *s.Prefetch);
    }
    w.endObject();
    return w.take();
}

// Turns what the files held into a usable store. made is only ever set to true here, so the caller
// must start it at false to learn whether the installation id is new.
base::Result<Engine::StoreData> Engine::read(std::string_view builtInRoutes, bool& made) {
    auto d = readFiles();
    if (!d) return d;
    Plain& p = d->p;
    if (p.InstallationID.empty()) {
        p.InstallationID = uuid();
        made = true;
    }
    // An unknown protocol resets all the preferences to their defaults, not just the protocol.
    if (!validProtocol(p.Prefs.Protocol)) p.Prefs = desktop::Prefs{};
    if (!base::patterns::country(p.Country)) p.Country = "ZZ";
    p.ETags.clear();
    if (auto text = base::readPrivateFile(Dir / "direct-routes.json"))
        p.Routes = parseRoutes(*text);
    // The built-in table wins only with a strictly higher version. With version 5 in the file, a
    // built-in 5 leaves the file's table in place and a built-in 6 replaces it.
    if (auto b = parseRoutes(builtInRoutes); b && (!p.Routes || b->Version > p.Routes->Version))
        p.Routes = b;
    return d;
}

// A missing file is a normal first start and leaves defaults. Other read errors are returned,
// because going on with defaults would let the next save() overwrite a file that may still be
// good.
base::Result<Engine::StoreData> Engine::readFiles() {
    StoreData d;
    auto statePath = Dir / "state.json";
    auto text = base::readPrivateFile(statePath);
    if (!text) {
        if (text.error().osError() != ENOENT) return std::unexpected(text.error());
    } else {
        auto v = json::parse(*text);
        base::Result<Plain> pl =
            v ? decodePlain(*v) : base::Result<Plain>(std::unexpected(v.error()));
        if (pl) {
            d.p = std::move(*pl);
        } else {
            // Content that cannot be decoded is moved aside before defaults are used, so the next
            // save() does not write over it. If the move fails, the load fails too.
            d.p = Plain{};
            std::error_code ec;
            fs::rename(statePath, Dir / "state.json.bad", ec);
            if (ec) return base::failOs("rename " + statePath.string(), ec.value());
        }
    }
    auto secretsPath = Dir / "secrets.bin";
    auto sealed = base::readPrivateFile(secretsPath);
    if (!sealed) {
        if (sealed.error().osError() == ENOENT) return d;
        return std::unexpected(sealed.error());
    }
    // Only a starting value: the loop runs at least once and replaces it.
    base::Result<std::string> plain = std::unexpected(base::Error("no host"));
    // Up to four tries with three pauses between them. Only a refusal by the host is retried; text
    // that opens but does not decode goes straight to being set aside.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(Timing.UnprotectGap);
        plain = Host->Unprotect(*sealed);
        if (plain) break;
    }
    if (plain) {
        auto v = json::parse(*plain);
        if (v) {
            if (auto sec = decodeSecrets(*v)) {
                d.s = std::move(*sec);
                return d;
            }
        }
    }
    // Reached when the secrets did not open, did not parse or did not decode. The plain state read
    // above is kept and only the secrets start afresh.
    d.s = Secrets{};
    std::error_code ec;
    fs::rename(secretsPath, Dir / "secrets.bad", ec);
    if (ec) return base::failOs("rename " + secretsPath.string(), ec.value());
    return d;
}

// saveMu is held from snapshot to last write, so two saves cannot interleave and leave older data
// on disk. mu is taken inside it, and only while encoding, so protection and disk writes do not
// block the engine. Callers in this file release mu first.
base::Status Engine::save() {
    base::Lock sl(saveMu);
    std::string plainJSON, secretsJSON;
    {
        base::Lock l(mu);
        plainJSON = encodePlain(store.p);
        secretsJSON = encodeSecrets(store.s);
    }
    auto written = [&]() -> base::Status {
        // Sealing comes before either write, so a refusal leaves both files as they were.
        auto sealed = Host->Protect(secretsJSON);
        if (!sealed) return std::unexpected(sealed.error());
        std::vector<base::Error> errs;
        // A failure of the first write does not skip the second. A single error is returned as it
        // is, two are joined.
        if (auto st = base::writeFile(Dir / "state.json", plainJSON); !st)
            errs.push_back(st.error());
        if (auto st = base::writeFile(Dir / "secrets.bin", *sealed); !st)
            errs.push_back(st.error());
        if (errs.size() == 1) return std::unexpected(errs[0]);
        if (!errs.empty()) return std::unexpected(base::Error::join(errs));
        return {};
    }();
    {
        base::Lock l(mu);
        unsaved = !written;
    }
    // report() locks mu itself, so it is called after the block above has let go of it.
    if (!written) report("save (tried again shortly)", written.error());
    return written;
}

// For callers with no use for the status; a failure still sets unsaved and reaches the log through
// save().
void Engine::persist() {
    (void)save();
}

// Error texts may quote what a call was given, so the current tokens and the key in its base64
// form are cut out before logging. They are copied under mu; the search and the log write run
// without it.
void Engine::report(std::string_view what, const base::Error& err) {
    std::vector<std::string> secrets;
    {
        base::Lock l(mu);
        secrets = {store.s.Access, store.s.Refresh, store.s.ConnectToken};
        if (!store.s.WGKey.empty()) secrets.push_back(base::base64Encode(store.s.WGKey));
    }
    std::string text = err.message();
    for (const auto& secret : secrets) {
        // find() matches an empty string at position 0 every time, so the loop below would never
        // end.
        if (secret.empty()) continue;
        for (size_t at; (at = text.find(secret)) != std::string::npos;)
            text.replace(at, secret.size(), "[secret]");
    }
    log->write(what, text);
}

// ---- the interface's store and preferences -----------------------------------------

std::map<std::string, std::string> Engine::Load() {
    base::Lock l(mu);
    return store.p.UI;
}

base::Status Engine::Save(std::string_view key, std::optional<std::string> value) {
    {
        base::Lock l(mu);
        // No value removes the key, while an empty string is stored as a value. A pair over either
        // limit leaves the map unchanged.
        if (!value) {
            store.p.UI.erase(std::string(key));
        } else if (key.size() <= kMaxUIKey && value->size() <= kMaxUIValue) {
            store.p.UI[std::string(key)] = std::move(*value);
        }
    }
    return save();
}

desktop::Prefs Engine::Prefs() {
    desktop::Prefs out;
    {
        base::Lock l(mu);
        out = store.p.Prefs;
    }
    // The host's answer replaces the stored flag, since the user can change start at sign-in in
    // the system's own settings.
    out.LaunchAtLogin = Host->LaunchAtLogin();
    return out;
}

// The service gets on-demand only if autoOn is set as well. With onDemand true and autoOn false it
// is sent false, while the stored preference stays true.
ipc::Prefs Engine::servicePrefs(const desktop::Prefs& pr) const {
    ipc::Prefs out = pr;
    out.OnDemand = pr.OnDemand && pr.AutoOn;
    return out;
}

base::Status Engine::SetPrefs(const desktop::Prefs& np) {
    if (!validProtocol(np.Protocol)) return std::unexpected(kNotAllowed);
    // Taken before the new values go in, and outside the lock because Prefs() takes mu itself.
    auto old = Prefs();
    bool tell = false;
    {
        base::Lock l(mu);
        tell = tunnel.state.Status != "disconnected" || tunnel.state.Blocked;
        store.p.Prefs = np;
    }
    if (np.LaunchAtLogin != old.LaunchAtLogin) {
        if (auto st = Host->SetLaunchAtLogin(np.LaunchAtLogin); !st) {
            base::Lock l(mu);
            store.p.Prefs.LaunchAtLogin = old.LaunchAtLogin;
            return st;
        }
    }
    auto now = servicePrefs(np);
    // Compares what the service would receive, not the full preferences. Switching autoOn while
    // onDemand is false changes nothing for it, so no request goes out.
    if (tell && !(now == servicePrefs(old))) {
        ipc::Request req;
        req.Op = "update";
        req.Update = ipc::Update{};
        req.Update->Prefs = now;
        (void)pipe(req);
        wake();
    }
    return save();
}

// ---- kept connect results -------------------------------------------------------------

void Engine::keep(std::string_view raw, const connect::ConnectResult& r) {
    // One result is kept per location and kind, so a newer one replaces the older. The same pass
    // drops expired entries; the new one has age zero and stays. Only memory changes here, the
    // file follows with a later save().
    base::Lock l(mu);
    auto now = Now();
    store.s.Configs[r.LocationID + "|" + r.Kind] = Stored{std::string(raw), now};
    for (auto it = store.s.Configs.begin(); it != store.s.Configs.end();) {
        if (now - it->second.At >= kConfigAge) {
            // erase() returns the next entry, so the iterator advances in the other branch only.
            it = store.s.Configs.erase(it);
        } else {
            ++it;
        }
    }
}

// Newest first, with equal times left in the map's order. It takes no lock, so the caller must
// hold mu, as Configs() does.
std::vector<std::pair<std::string, Stored>> Engine::sorted() const {
    std::vector<std::pair<std::string, Stored>> out(store.s.Configs.begin(), store.s.Configs.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second.At > b.second.At; });
    return out;
}

std::vector<StoredConfig> Engine::Configs() {
    base::Lock l(mu);
    auto now = Now();
    std::vector<Stored> all;
    // The prefetched result leads the list whatever its age relative to the others.
    if (store.s.Prefetch) all.push_back(*store.s.Prefetch);
    for (auto& [k, st] : sorted()) all.push_back(st);
    std::vector<StoredConfig> out;
    for (const auto& st : all) {
        // Checked again here because keep() prunes only when a new result arrives, and never
        // touches the prefetched one.
        if (now - st.At >= kConfigAge) continue;
        auto r = connect::ParseConnect(st.Raw);
        if (!r) continue;
        out.push_back(
            StoredConfig{r->LocationID, r->Kind, r->CountryCode, r->City, st.At.unixMillis()});
    }
    return out;
}

// Clears tunnel fields in memory only; nothing in the store changes, so no save is needed.
void Engine::forget() {
    base::Lock l(mu);
    tunnel.up.reset();
    tunnel.since = base::Time{};
    tunnel.tried = false;
}

// Drops what belongs to the device registration. The access and refresh tokens and the key stay,
// so the user remains signed in.
base::Status Engine::DropDevice() {
    {
        base::Lock l(mu);
        store.s.DeviceID.clear();
        store.s.ConnectToken.clear();
        store.s.Configs.clear();
        store.s.Prefetch.reset();
    }
    info();
    return save();
}

// Works in two steps around the stop request. The tokens go first, so code running during the pipe
// call no longer finds them in the store; the remaining account data goes once the service has
// answered or failed to.
base::Status Engine::signOut(bool full, bool hold) {
    std::string ack;
    {
        base::Lock l(mu);
        ++backend.epoch;
        tunnel.reason.clear();
        tunnel.notice.clear();
        tunnel.up.reset();
        store.s.Access.clear();
        store.s.Refresh.clear();
        ack = store.p.Ack;
    }
    ipc::Request req;
    req.Op = "stop";
    req.Hold = hold;
    req.Ack = ack;
    // A failed call does not stop the sign-out; the local data is wiped either way.
    if (auto answer = pipe(req)) apply(*answer);
    {
        base::Lock l(mu);
        // Resetting the secrets would lose the key too, so it is moved out and put back. Only a
        // full sign-out then clears it.
        auto key = std::move(store.s.WGKey);
        store.s = Secrets{};
        store.s.WGKey = std::move(key);
        store.p.Memory.clear();
        store.p.Reports.clear();
        store.p.LastSyncAt = base::Time{};
        store.p.Kinds.clear();
        store.p.StealthUntil = base::Time{};
        store.p.ETags.clear();
        // A full sign-out also gives up this installation's identity: no key is left and the id is
        // a new one. Preferences, hosts and the interface's values survive both kinds.
        if (full) {
            store.s.WGKey.clear();
            store.p.InstallationID = uuid();
            updates.asks = false;
        }
    }
    info();
    wake();
    return save();
}

base::Status Engine::SignOut(bool full) {
    return signOut(full, false);
}

}  // namespace ovrin::desktop
