// The call surface offered to the web interface, the Info record and its push.
#include <re2/re2.h>

#include <cmath>

#include "base/json.hpp"
#include "desktop/engine.hpp"
#include "desktop/records.hpp"

namespace ovrin::desktop {

namespace json = base::json;

// ---- records -----------------------------------------------------------------------

namespace {

// Leaves the whole "city" key out when the map is empty. encodeConfigs does not go through here
// and writes an empty object instead, so readers of the two records see different shapes for a
// place without a city.
void cityMember(json::Writer& w, const std::map<std::string, std::string>& city) {
    if (city.empty()) return;
    w.key("city").beginObject();
    for (const auto& [k, v] : city) w.member(k, v);
    w.endObject();
}

}  // namespace

// Only status, up, down and service are written unconditionally. The rest are left out when empty,
// zero or false, so a reader has to take a missing key as that value and not as an error.
std::string encodeTunnel(const TunnelState& t) {
    json::Writer w;
    w.beginObject();
    w.member("status", t.Status);
    if (!t.LocationID.empty()) w.member("locationId", t.LocationID);
    if (!t.Kind.empty()) w.member("kind", t.Kind);
    if (!t.CountryCode.empty()) w.member("countryCode", t.CountryCode);
    cityMember(w, t.City);
    if (!t.Protocol.empty()) w.member("protocol", t.Protocol);
    w.member("up", t.Up);
    w.member("down", t.Down);
    if (t.ConnectedAt) w.member("connectedAt", t.ConnectedAt);
    if (t.StableSince) w.member("stableSince", t.StableSince);
    // These flags are written only as true; a missing key stands for false.
    if (t.Trying) w.member("trying", true);
    if (!t.StopReason.empty()) w.member("stopReason", t.StopReason);
    if (!t.Notice.empty()) w.member("notice", t.Notice);
    w.member("service", t.Service);
    if (t.Busy) w.member("busy", true);
    if (t.Blocked) w.member("blocked", true);
    w.endObject();
    return w.take();
}

std::string encodeAnswer(const APIAnswer& a) {
    json::Writer w;
    w.beginObject();
    w.member("status", a.Status);
    w.member("body", a.Body);
    // Tests whether a value is present, not what it is, so a retryAfter of 0 is still written.
    if (a.RetryAfter) w.member("retryAfter", *a.RetryAfter);
    w.endObject();
    return w.take();
}

std::string encodeConfigs(const std::vector<StoredConfig>& list) {
    json::Writer w;
    w.beginArray();
    for (const auto& c : list) {
        w.beginObject();
        w.member("locationId", c.LocationID);
        w.member("kind", c.Kind);
        w.member("countryCode", c.CountryCode);
        // Always present, as {} when no names are stored, unlike the city in encodeTunnel.
        w.key("city").beginObject();
        for (const auto& [k, v] : c.City) w.member(k, v);
        w.endObject();
        w.member("at", c.At);
        w.endObject();
    }
    w.endArray();
    return w.take();
}

std::string encodeNetworks(const std::vector<desktop::Network>& list) {
    json::Writer w;
    w.beginArray();
    for (const auto& n : list) {
        w.beginObject();
        w.member("key", n.Key).member("type", n.Type).member("network", n.Net);
        w.member("kind", n.Kind).member("choice", n.Choice);
        w.endObject();
    }
    w.endArray();
    return w.take();
}

// The reader keeps the state of all the gets, so the calls are chained freely and ok() is asked
// once at the end. Until then r may be half filled, and it is returned only when ok() holds.
base::Result<APIRequest> decodeAPIRequest(const json::Value& v) {
    APIRequest r;
    json::Reader rd(v);
    bool auth = true;
    rd.get("method", r.Method)
        .get("path", r.Path)
        .getRaw("body", r.Body)
        .get("conditional", r.Conditional);
    // Three cases are kept apart: true, false, and not given. A missing or null "auth" leaves
    // r.Auth as APIRequest sets it up, so an explicit false is not confused with silence. That is
    // why the plain bool is read first and copied over only here.
    if (const auto* a = rd.member("auth"); a && !a->isNull()) {
        rd.get("auth", auth);
        r.Auth = auth;
    }
    if (!rd.ok()) return std::unexpected(rd.status().error());
    return r;
}

base::Result<desktop::Tray> decodeTray(const json::Value& v) {
    desktop::Tray t;
    json::Reader rd(v);
    rd.get("open", t.Open)
        .get("hold", t.Hold)
        .get("settings", t.Settings)
        .get("quit", t.Quit)
        .get("tooltip", t.Tooltip);
    // Reads an optional string. A missing or null member leaves out untouched, while "" sets it to
    // an empty string, so the two stay distinct in the Tray.
    auto opt = [&](std::string_view name, std::optional<std::string>& out) {
        std::string s;
        if (const auto* m = rd.member(name); m && !m->isNull()) {
            rd.get(name, s);
            out = s;
        }
    };
    opt("connect", t.Connect);
    opt("disconnect", t.Disconnect);
    opt("unblock", t.Unblock);
    if (!rd.ok()) return std::unexpected(rd.status().error());
    return t;
}

// ---- Info ------------------------------------------------------------------------------

std::string dottedOS(std::string_view v) {
    // Both patterns pass a version of three dotted numbers through unchanged. The match covers the
    // whole text, so a fourth part such as "10.0.19045.1" fits none of the patterns and ends in
    // the empty string below. The patterns are static, so they are compiled once.
    static const RE2 three("[0-9]{1,4}(\\.[0-9]{1,4}){2}");
    static const RE2 digits("\\d+\\.\\d+\\.\\d+");
    static const RE2 withMinor("(\\d+)\\.(\\d+) \\((\\d+)\\)");
    static const RE2 majorOnly("(\\d+) \\((\\d+)\\)");
    std::string s(v);
    if (RE2::FullMatch(s, three) || RE2::FullMatch(s, digits)) return s;
    std::string a, b, c;
    // Turns "10.0 (19045)" into "10.0.19045".
    if (RE2::FullMatch(s, withMinor, &a, &b, &c)) return a + "." + b + "." + c;
    // With no minor number the leading one is dropped and "10.0." put in its place: "11 (22631)"
    // becomes "10.0.22631", since Windows 11 still numbers itself 10.0 inside.
    if (RE2::FullMatch(s, majorOnly, &a, &b)) return "10.0." + b;
    return {};
}

// Builds the whole Info record as one JSON text. It takes mu itself, so a caller must not already
// hold it.
std::string Engine::infoJSON() {
    // The host is asked before mu is taken, so a slow answer from it does not hold up other users
    // of the engine's state.
    auto iface = Host->Interface();
    auto langs = Host->Languages();
    auto os = dottedOS(Host->Device().OSVersion);
    int64_t build = buildNumber(Version);
    json::Writer w;
    // Held to the end, so that all the fields from store, tunnel and updates belong to the same
    // moment.
    base::Lock l(mu);
    auto now = Now();
    w.beginObject();
    w.member("version", Version);
    w.member("signedIn", !store.s.Refresh.empty());
    if (!store.s.DeviceID.empty()) w.member("deviceId", store.s.DeviceID);
    w.member("hasConnectToken", !store.s.ConnectToken.empty());
    w.member("country", store.p.Country);
    // A connected tunnel counts as online even when the interface reports no default.
    w.member("online", iface.HasDefault || tunnel.state.Status == "connected");
    if (!store.p.LastSyncAt.isZero()) w.member("lastSyncAt", store.p.LastSyncAt.unixMillis());
    w.member("webURL", Deploy.WebURL);
    w.member("hidden", Hidden);
    w.key("languages").beginArray();
    for (const auto& lang : langs) w.string(lang);
    w.endArray();
    if (!store.p.Update.empty()) {
        // The stored text is pasted in raw further down, so it has to parse as an object first;
        // otherwise it could break the JSON around it.
        if (auto v = json::parse(store.p.Update); v && v->isObject()) {
            // buildNumber never gives a negative number, so -1 cannot match when "build" is
            // missing.
            int64_t b = -1;
            // An update record is shown only to the build it was stored for. Version 1.4.2 is
            // build 10402, so a record with build 10402 disappears from Info once 1.4.3, build
            // 10403, is running.
            if (json::Reader(*v).get("build", b).ok() && b == build)
                w.key("update").raw(store.p.Update);
        }
    }
    if (updates.dl) {
        w.key("download").beginObject();
        w.key("progress").number(updates.dl->Progress);
        if (!updates.dl->Error.empty()) w.member("error", updates.dl->Error);
        w.endObject();
    }
    w.member("os", os);
    w.member("platform", Platform);
    auto k = key(iface);
    // Kind, MayMoveBack and pinned are all asked of this one pruned table with the same key and
    // the same now, so the three answers cannot disagree about what has expired.
    auto pruned = store.p.Kinds.pruned(now);
    auto entry = pruned.Get(k, now);
    w.key("auto").beginObject();
    w.member("key", k);
    w.member("kind", pruned.Kind(k, now, store.p.StealthUntil));
    w.member("mayMoveBack", pruned.MayMoveBack(k, now, store.p.StealthUntil));
    w.member("pinned", entry && entry->pinned(now));
    w.endObject();
    w.endObject();
    return w.take();
}

std::string Engine::InfoJSON() {
    return infoJSON();
}

// Pushes Info to the interface only when its text differs from the last one pushed, so it can be
// called after any change without flooding the listener. The text is built first because infoJSON
// takes mu, and Emit runs after mu is released so the host is not called with the lock held.
void Engine::info() {
    auto text = infoJSON();
    {
        base::Lock l(mu);
        if (text == lastInf) return;
        // Remembered under the same lock as the comparison, so two threads with the same new text
        // emit it once.
        lastInf = text;
    }
    Host->Emit("info", text);
}

// Only leaves the request in updates.asks and calls wake(); nothing is looked up on the caller's
// thread. The flag is set before the wake so that whoever is woken finds it.
void Engine::LookForUpdates() {
    {
        base::Lock l(mu);
        updates.asks = true;
    }
    wake();
}

// ---- Call ---------------------------------------------------------------------------------

// Decodes a call's arguments, gathering every fault so the caller sees them all at once.
struct Engine::Args {
    // A reference into the parsed arguments, which must outlive this object; Call keeps them in a
    // local for the whole run.
    const std::vector<json::Value>& items;
    std::vector<base::Error> errs;
    base::Context bg;

    size_t size() const { return items.size(); }
    // Positions count from zero: a number given first where text is due reads "argument 0: want a
    // string".
    void wrong(size_t i, std::string_view want) {
        errs.push_back(
            json::decodeError("argument " + std::to_string(i) + ": want " + std::string(want)));
    }
    // The index is not checked here. Call guarantees as many items as the table asks for, and an
    // operation that reads further must look at size() first. A wrong type records a fault and
    // returns an empty string, so the result means nothing until status() has been checked; flag
    // and integer work the same way.
    std::string text(size_t i) {
        if (!items[i].isString()) {
            wrong(i, "a string");
            return {};
        }
        return items[i].str();
    }
    // Null is a proper value here, and any other type than a string is still a fault.
    std::optional<std::string> textOrNull(size_t i) {
        if (items[i].isNull()) return std::nullopt;
        return text(i);
    }
    bool flag(size_t i) {
        if (items[i].type() != json::Type::Bool) {
            wrong(i, "a boolean");
            return false;
        }
        return items[i].boolean();
    }
    int64_t integer(size_t i) {
        auto v = items[i].toInt64();
        if (!v) {
            wrong(i, "an integer");
            return 0;
        }
        return *v;
    }
    // Runs a decoder that returns a Result and unwraps it, with the type taken from the decoder. A
    // failure goes into errs and gives nullopt, so the caller may dereference only after status()
    // is good.
    template <typename F>
    auto record(size_t i, F&& decode)
        -> std::optional<typename decltype(decode(items[i]))::value_type> {
        auto r = decode(items[i]);
        if (!r) {
            errs.push_back(r.error());
            return std::nullopt;
        }
        return std::move(*r);
    }
    // A single fault is returned as it is; two or more are joined. Calling start with [1, 2]
    // therefore reports both arguments in one error.
    base::Status status() const {
        if (errs.empty()) return {};
        if (errs.size() == 1) return std::unexpected(errs[0]);
        return std::unexpected(base::Error::join(errs));
    }
};

namespace {

// The JSON answer of operations that have nothing to return, so that a success is still valid
// JSON.
const std::string kNull = "null";

base::Result<std::string> nullOr(const base::Status& st) {
    if (!st) return std::unexpected(st.error());
    return kNull;
}

}  // namespace

// Maps each operation's name to the least number of arguments it takes and the function that runs
// it. Handlers with arguments follow one order: read all of them, check status(), then act, so a
// bad call changes nothing. The transparent comparison lets Call look up a string_view without
// making a string.
const std::map<std::string, Engine::Op, std::less<>>& Engine::ops() {
    using R = base::Result<std::string>;
    static const std::map<std::string, Op, std::less<>> table = {
        {"api",
         {1,
          [](Engine& e, Args& a) -> R {
              auto req = a.record(0, decodeAPIRequest);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              auto ans = e.API(a.bg, *req);
              if (!ans) return std::unexpected(ans.error());
              return encodeAnswer(*ans);
          }}},
        {"info", {0, [](Engine& e, Args&) -> R { return e.infoJSON(); }}},
        {"load",
         {0,
          [](Engine& e, Args&) -> R {
              json::Writer w;
              w.beginObject();
              for (const auto& [k, v] : e.Load()) w.member(k, v);
              w.endObject();
              return w.take();
          }}},
        {"save",
         {2,
          [](Engine& e, Args& a) -> R {
              auto k = a.text(0);
              auto v = a.textOrNull(1);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              return nullOr(e.Save(k, v));
          }}},
        {"prefs", {0, [](Engine& e, Args&) -> R { return encodePrefsJSON(e.Prefs()); }}},
        {"setPrefs",
         {1,
          [](Engine& e, Args& a) -> R {
              auto pr = a.record(0, decodePrefs);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              return nullOr(e.SetPrefs(*pr));
          }}},
        {"newKey", {0, [](Engine& e, Args&) -> R { return nullOr(e.NewKey()); }}},
        {"dropDevice", {0, [](Engine& e, Args&) -> R { return nullOr(e.DropDevice()); }}},
        {"signOut",
         {1,
          [](Engine& e, Args& a) -> R {
              bool full = a.flag(0);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              return nullOr(e.SignOut(full));
          }}},
        {"configs", {0, [](Engine& e, Args&) -> R { return encodeConfigs(e.Configs()); }}},
        {"prefetchNormal",
         {1,
          [](Engine& e, Args& a) -> R {
              auto loc = a.text(0);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              return nullOr(e.PrefetchNormal(a.bg, loc));
          }}},
        {"tryNormal",
         {1,
          [](Engine& e, Args& a) -> R {
              auto loc = a.text(0);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              return nullOr(e.TryNormal(loc));
          }}},
        {"keepRunning",
         {0,
          [](Engine& e, Args&) -> R {
              e.KeepRunning();
              return kNull;
          }}},
        {"start",
         {2,
          [](Engine& e, Args& a) -> R {
              auto loc = a.text(0);
              auto kind = a.text(1);
              std::optional<ipc::Auto> au;
              // The third argument lies beyond the guaranteed two, hence the size check. Missing
              // or null leaves au empty; anything else must decode.
              if (a.size() > 2 && !a.items[2].isNull()) au = a.record(2, ipc::decodeAuto);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              return nullOr(e.Start(loc, kind, au));
          }}},
        {"stop",
         {1,
          [](Engine& e, Args& a) -> R {
              bool hold = a.flag(0);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              return nullOr(e.Stop(hold));
          }}},
        {"unblock", {0, [](Engine& e, Args&) -> R { return nullOr(e.Unblock()); }}},
        {"tunnel", {0, [](Engine& e, Args&) -> R { return encodeTunnel(e.take1()); }}},
        {"networks", {0, [](Engine& e, Args&) -> R { return encodeNetworks(e.Networks()); }}},
        {"setNetwork",
         {2,
          [](Engine& e, Args& a) -> R {
              auto k = a.text(0);
              auto c = a.text(1);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              return nullOr(e.SetNetwork(k, c));
          }}},
        {"keepStealth", {0, [](Engine& e, Args&) -> R { return nullOr(e.KeepStealth()); }}},
        {"migrate",
         {1,
          [](Engine& e, Args& a) -> R {
              bool on = a.flag(0);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              return nullOr(e.Migrate(on));
          }}},
        {"lookForUpdates",
         {0,
          [](Engine& e, Args&) -> R {
              e.LookForUpdates();
              return kNull;
          }}},
        {"installUpdate",
         {0,
          [](Engine& e, Args&) -> R {
              // Runs on its own thread, so the call answers null at once and says nothing about
              // how the installation went. The captured reference stays valid because the engine's
              // destructor waits for spawned tasks.
              e.spawn([&e] { e.InstallUpdate(); });
              return kNull;
          }}},
        {"probe",
         {2,
          [](Engine& e, Args& a) -> R {
              auto host = a.text(0);
              auto port = a.integer(1);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              // A number outside the port range answers null, just like a failed probe, while a
              // value that is no integer is an error. The check also has to come before the cast
              // to int, which could otherwise cut a large number down to a plausible port.
              if (port < 1 || port > 65535) return kNull;
              auto ms = e.Probe(a.bg, host, static_cast<int>(port));
              if (!ms) return kNull;
              json::Writer w;
              // Keeps three decimals: 12.34567 becomes 12345.67, rounds to 12346 and is written as
              // 12.346.
              w.number(std::round(*ms * 1000) / 1000);
              return w.take();
          }}},
        {"open",
         {1,
          [](Engine& e, Args& a) -> R {
              auto link = a.text(0);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              // The link comes from the interface, so Allowed decides before the host gets to open
              // it.
              if (!e.Allowed(link)) return std::unexpected(kNotAllowed);
              return nullOr(e.Host->Open(link));
          }}},
        {"notify",
         {2,
          [](Engine& e, Args& a) -> R {
              auto title = a.text(0);
              auto body = a.text(1);
              std::string action, actionTitle;
              // The action and its title are read as a pair; a third argument on its own is
              // ignored.
              if (a.size() >= 4) {
                  action = a.text(2);
                  actionTitle = a.text(3);
              }
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              // Only these two actions, or none, may be attached to a notification. A new action
              // has to be added here, or the call is refused.
              if (!action.empty() && action != "keepStealth" && action != "reconnect")
                  return std::unexpected(kNotAllowed);
              return nullOr(e.Host->Notify(title, body, action, actionTitle));
          }}},
        {"setTray",
         {1,
          [](Engine& e, Args& a) -> R {
              auto t = a.record(0, decodeTray);
              if (auto st = a.status(); !st) return std::unexpected(st.error());
              e.Host->SetTray(*t);
              return kNull;
          }}},
        {"licences",
         {0,
          [](Engine& e, Args&) -> R {
              // An empty text would not be valid JSON, so an empty list stands in for it.
              return e.Licences.empty() ? std::string("[]") : e.Licences;
          }}},
        {"quit",
         {0,
          [](Engine& e, Args&) -> R {
              e.Host->Quit();
              return kNull;
          }}},
    };
    return table;
}

// Runs one operation by name, with its arguments as the text of a JSON array, and returns the
// answer as JSON text. Bad JSON, something other than an array, an unknown name and too few
// arguments all give kNotAllowed; wrong types come later, from the handler.
base::Result<std::string> Engine::Call(std::string_view name, std::string_view argsText) {
    auto parsed = json::parse(argsText);
    if (!parsed || !parsed->isArray()) return std::unexpected(kNotAllowed);
    const auto& table = ops();
    auto it = table.find(name);
    // This is what makes the unchecked items[i] in Args sound: save with one argument stops here,
    // since 1 is less than 2. Surplus arguments are let through.
    if (it == table.end() || parsed->items().size() < it->second.args)
        return std::unexpected(kNotAllowed);
    Args a{parsed->items(), {}, {}};
    return it->second.run(*this, a);
}

}  // namespace ovrin::desktop
