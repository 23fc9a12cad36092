// Engine state and storage: the two files, preferences, kept connect results,
// the interface's key/value store and sign-out.
#include "desktop/engine.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/patterns.hpp"
#include "base/private.hpp"

namespace ovrin::desktop {

namespace fs = std::filesystem;
namespace json = base::json;

const base::Error kNotAllowed = base::Error::sentinel("request not allowed");
const base::Error kSignedOut = base::Error::sentinel("signed out");
const base::Error kNothingStored = base::Error::sentinel("nothing stored");
const base::Error kNoTokens = base::Error::sentinel("no tokens");

namespace {

constexpr auto kConfigAge = std::chrono::hours(24 * 30);
constexpr size_t kMaxUIKey = 64;
constexpr size_t kMaxUIValue = 1048576;

bool validProtocol(std::string_view p) {
    return p == "auto" || p == "wireguard" || p == "vless-reality";
}

void timeMember(json::Writer& w, std::string_view k, const base::Time& t) {
    if (!t.isZero()) w.key(k).string(base::formatRFC3339(t));
}

void mapMember(json::Writer& w, std::string_view k, const std::map<std::string, std::string>& m) {
    w.key(k).beginObject();
    for (const auto& [a, b] : m) w.member(a, b);
    w.endObject();
}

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

}  // namespace

base::Result<Prefs> decodePrefs(const json::Value& v) {
    Prefs p;
    p.Protocol.clear();
    p.DirectSites = false;
    json::Reader r(v);
    r.get("protocol", p.Protocol)
        .get("killSwitch", p.KillSwitch)
        .get("directSites", p.DirectSites)
        .get("onDemand", p.OnDemand)
        .get("launchAtLogin", p.LaunchAtLogin)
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

std::string uuid() {
    auto b = base::randomBytes(16);
    b[6] = 0x40 | (b[6] & 0x0f);
    b[8] = 0x80 | (b[8] & 0x3f);
    auto h = base::hexEncode(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

int64_t buildNumber(std::string_view version) {
    static const RE2 re("([0-9]{1,4})\\.([0-9]{1,4})\\.([0-9]{1,4})");
    int64_t major = 0, minor = 0, patch = 0;
    if (!RE2::FullMatch(re2::StringPiece(version.data(), version.size()), re, &major, &minor,
                        &patch))
        return 0;
    return major * 10000 + minor * 100 + patch;
}

// ---- codecs of the two files -------------------------------------------------------

std::string Engine::encodePlain(const Plain& p) const {
    json::Writer w;
    w.beginObject();
    w.member("installationId", p.InstallationID);
    w.key("prefs");
    encodePrefs(w, p.Prefs);
    w.key("hosts");
    hosts::encode(w, p.Hosts);
    mapMember(w, "addresses", p.Addresses);
    w.member("hostsTried", p.HostsTried);
    timeMember(w, "hostsFetchedAt", p.HostsFetchedAt);
    w.member("country", p.Country);
    mapMember(w, "networks", p.Networks);
    w.key("memory");
    connect::encode(w, p.Memory);
    w.key("kinds");
    connect::encode(w, p.Kinds);
    timeMember(w, "stealthUntil", p.StealthUntil);
    w.key("reports");
    connect::encode(w, p.Reports);
    timeMember(w, "lastSyncAt", p.LastSyncAt);
    w.member("routesETag", p.RoutesETag);
    timeMember(w, "routesAt", p.RoutesAt);
    mapMember(w, "ui", p.UI);
    w.member("ack", p.Ack);
    if (!p.Update.empty()) w.key("update").raw(p.Update);
    timeMember(w, "updateAt", p.UpdateAt);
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
                     auto st = decodeStored(x);
                     if (!st) return std::unexpected(st.error());
                     return std::optional<Stored>(std::move(*st));
                 });
    if (!r.ok()) return std::unexpected(r.status().error());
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

// ---- creation -------------------------------------------------------------------------

bool Engine::usableRoutes(const connect::DirectRoutes& r) const {
    return r.Valid();
}

namespace {

std::optional<connect::DirectRoutes> parseRoutes(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    auto r = connect::decodeDirectRoutes(*v);
    if (!r || !r->Valid()) return std::nullopt;
    return *r;
}

}  // namespace

base::Result<std::unique_ptr<Engine>> Engine::New(fs::path dir, std::string version,
                                                  desktop::Host* host,
                                                  std::string_view builtInRoutes,
                                                  desktop::Timing timing) {
    if (auto st = base::privateDir(dir); !st) return std::unexpected(st.error());
    std::unique_ptr<Engine> e(new Engine());
    e->Dir = std::move(dir);
    e->Version = std::move(version);
    e->Host = host;
    e->Timing = timing;
#if defined(__aarch64__)
    e->Arch = "arm64";
#else
    e->Arch = "x64";
#endif
    e->state.Status = "disconnected";
    e->Send = hosts::Direct(nullptr, nullptr);
    // A save cut short by a crash leaves its temporary file; the files
    // themselves are always whole.
    for (auto name : {"state.json", "secrets.bin", "direct-routes.json"})
        base::removeStaleTemps(e->Dir / name);
    if (auto st = e->read(); !st) return std::unexpected(st.error());
    bool made = false;
    if (e->p.InstallationID.empty()) {
        e->p.InstallationID = uuid();
        made = true;
    }
    if (!validProtocol(e->p.Prefs.Protocol)) e->p.Prefs = desktop::Prefs{};
    if (!base::patterns::country(e->p.Country)) e->p.Country = "ZZ";
    e->p.ETags.clear();
    if (auto text = base::readPrivateFile(e->Dir / "direct-routes.json"))
        e->p.Routes = parseRoutes(*text);
    if (auto b = parseRoutes(builtInRoutes);
        b && (!e->p.Routes || b->Version > e->p.Routes->Version))
        e->p.Routes = b;
    if (made) {
        auto st = e->save();
        if (!st) return std::unexpected(st.error());
    }
    return e;
}

Engine::~Engine() {
    WaitTasks();
}

base::Status Engine::read() {
    auto statePath = Dir / "state.json";
    auto text = base::readPrivateFile(statePath);
    if (!text) {
        if (text.error().osError() != ENOENT) return std::unexpected(text.error());
    } else {
        auto v = json::parse(*text);
        base::Result<Plain> pl =
            v ? decodePlain(*v) : base::Result<Plain>(std::unexpected(v.error()));
        if (pl) {
            p = std::move(*pl);
        } else {
            p = Plain{};
            std::error_code ec;
            fs::rename(statePath, Dir / "state.json.bad", ec);
            if (ec) return base::failOs("rename " + statePath.string(), ec.value());
        }
    }
    auto secretsPath = Dir / "secrets.bin";
    auto sealed = base::readPrivateFile(secretsPath);
    if (!sealed) {
        if (sealed.error().osError() == ENOENT) return {};
        return std::unexpected(sealed.error());
    }
    base::Result<std::string> plain = std::unexpected(base::Error("no host"));
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(Timing.UnprotectGap);
        plain = Host->Unprotect(*sealed);
        if (plain) break;
    }
    if (plain) {
        auto v = json::parse(*plain);
        if (v) {
            if (auto sec = decodeSecrets(*v)) {
                s = std::move(*sec);
                return {};
            }
        }
    }
    s = Secrets{};
    std::error_code ec;
    fs::rename(secretsPath, Dir / "secrets.bad", ec);
    if (ec) return base::failOs("rename " + secretsPath.string(), ec.value());
    return {};
}

base::Status Engine::save() {
    std::lock_guard sl(saveMu);
    std::string plainJSON, secretsJSON;
    {
        std::lock_guard l(mu);
        plainJSON = encodePlain(p);
        secretsJSON = encodeSecrets(s);
    }
    auto sealed = Host->Protect(secretsJSON);
    if (!sealed) return std::unexpected(sealed.error());
    std::vector<base::Error> errs;
    if (auto st = base::writeFile(Dir / "state.json", plainJSON); !st) errs.push_back(st.error());
    if (auto st = base::writeFile(Dir / "secrets.bin", *sealed); !st) errs.push_back(st.error());
    if (errs.size() == 1) return std::unexpected(errs[0]);
    if (!errs.empty()) return std::unexpected(base::Error::join(errs));
    return {};
}

// ---- the interface's store and preferences -----------------------------------------

std::map<std::string, std::string> Engine::Load() {
    std::lock_guard l(mu);
    return p.UI;
}

base::Status Engine::Save(std::string_view key, std::optional<std::string> value) {
    {
        std::lock_guard l(mu);
        if (!value) {
            p.UI.erase(std::string(key));
        } else if (key.size() <= kMaxUIKey && value->size() <= kMaxUIValue) {
            p.UI[std::string(key)] = std::move(*value);
        }
    }
    return save();
}

desktop::Prefs Engine::Prefs() {
    desktop::Prefs out;
    {
        std::lock_guard l(mu);
        out = p.Prefs;
    }
    out.LaunchAtLogin = Host->LaunchAtLogin();
    return out;
}

ipc::Prefs Engine::servicePrefs(const desktop::Prefs& pr) const {
    ipc::Prefs out;
    out.Protocol = pr.Protocol;
    out.KillSwitch = pr.KillSwitch;
    out.DirectSites = pr.DirectSites;
    out.OnDemand = pr.OnDemand && pr.AutoOn;
    return out;
}

base::Status Engine::SetPrefs(const desktop::Prefs& np) {
    if (!validProtocol(np.Protocol)) return std::unexpected(kNotAllowed);
    auto old = Prefs();
    bool tell = false;
    {
        std::lock_guard l(mu);
        tell = state.Status != "disconnected" || state.Blocked;
        p.Prefs = np;
    }
    if (np.LaunchAtLogin != old.LaunchAtLogin) {
        if (auto st = Host->SetLaunchAtLogin(np.LaunchAtLogin); !st) {
            std::lock_guard l(mu);
            p.Prefs.LaunchAtLogin = old.LaunchAtLogin;
            return st;
        }
    }
    auto now = servicePrefs(np);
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
    std::lock_guard l(mu);
    auto now = Now();
    s.Configs[r.LocationID + "|" + r.Kind] = Stored{std::string(raw), now};
    for (auto it = s.Configs.begin(); it != s.Configs.end();) {
        if (now - it->second.At >= kConfigAge) {
            it = s.Configs.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::pair<std::string, Stored>> Engine::sorted() const {
    std::vector<std::pair<std::string, Stored>> out(s.Configs.begin(), s.Configs.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second.At > b.second.At; });
    return out;
}

std::vector<StoredConfig> Engine::Configs() {
    std::lock_guard l(mu);
    auto now = Now();
    std::vector<Stored> all;
    if (s.Prefetch) all.push_back(*s.Prefetch);
    for (auto& [k, st] : sorted()) all.push_back(st);
    std::vector<StoredConfig> out;
    for (const auto& st : all) {
        if (now - st.At >= kConfigAge) continue;
        auto r = connect::ParseConnect(st.Raw);
        if (!r) continue;
        out.push_back(
            StoredConfig{r->LocationID, r->Kind, r->CountryCode, r->City, st.At.unixMillis()});
    }
    return out;
}

void Engine::forget() {
    std::lock_guard l(mu);
    up.reset();
    since = base::Time{};
    tried = false;
}

base::Status Engine::DropDevice() {
    {
        std::lock_guard l(mu);
        s.DeviceID.clear();
        s.ConnectToken.clear();
        s.Configs.clear();
        s.Prefetch.reset();
    }
    info();
    return save();
}

base::Status Engine::signOut(bool full, bool hold) {
    std::string ack;
    {
        std::lock_guard l(mu);
        ++epoch;
        reason.clear();
        notice.clear();
        up.reset();
        s.Access.clear();
        s.Refresh.clear();
        ack = p.Ack;
    }
    ipc::Request req;
    req.Op = "stop";
    req.Hold = hold;
    req.Ack = ack;
    if (auto answer = pipe(req)) apply(*answer);
    {
        std::lock_guard l(mu);
        auto key = std::move(s.WGKey);
        s = Secrets{};
        s.WGKey = std::move(key);
        p.Memory.clear();
        p.Reports.clear();
        p.LastSyncAt = base::Time{};
        p.Kinds.clear();
        p.StealthUntil = base::Time{};
        p.ETags.clear();
        if (full) {
            s.WGKey.clear();
            p.InstallationID = uuid();
            asks = false;
        }
    }
    info();
    wake();
    return save();
}

base::Status Engine::SignOut(bool full) {
    return signOut(full, false);
}

// ---- tasks and snapshots ------------------------------------------------------------------

void Engine::spawn(std::function<void()> f) {
    {
        std::lock_guard l(tasksMu);
        ++tasks;
    }
    std::thread([this, f = std::move(f)] {
        f();
        std::lock_guard l(tasksMu);
        --tasks;
        tasksCv.notify_all();
    }).detach();
}

void Engine::WaitTasks() {
    std::unique_lock l(tasksMu);
    tasksCv.wait(l, [&] { return tasks == 0; });
}

Plain Engine::plainCopy() {
    std::lock_guard l(mu);
    return p;
}

Secrets Engine::secretsCopy() {
    std::lock_guard l(mu);
    return s;
}

ipc::State Engine::stateCopy() {
    std::lock_guard l(mu);
    return state;
}

}  // namespace ovrin::desktop
