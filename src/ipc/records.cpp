/*
 * Checks the pipe's records and converts them to and from JSON. The encoders for Request and State
 * each create a Writer and pass it down, so nested records write into the same document right
 * after their key. Decoders mirror them with a Reader per object and end in finish, which yields
 * the record or the error. Members left out on encoding come back as the field's default, so skip
 * conditions here and defaults in records.hpp must agree. Decoding checks form only; the Valid
 * functions are a separate step for the caller.
 */
#include "ipc/records.hpp"

#include "base/encoding.hpp"
#include "base/patterns.hpp"

namespace ovrin::ipc {

using base::json::Reader;
using base::json::Value;
using base::json::Writer;

namespace {

// Accepts bytes 33 to 126, so a space (32), control characters and the bytes of non-ASCII UTF-8
// are refused. An empty string passes, which is why callers test for that themselves.
bool printable(std::string_view s) {
    for (unsigned char c : s)
        if (c < 33 || c > 126) return false;
    return true;
}

void stringMap(Writer& w, const std::map<std::string, std::string>& m) {
    w.beginObject();
    for (const auto& [k, v] : m) w.member(k, v);  // std::map iterates in key order
    w.endObject();
}

// Any number is a version; one that is no 64-bit integer is none we speak,
// so it gets the answer of a wrong version rather than failing the record.
base::Result<int64_t> version(const Value& v) {
    if (v.type() != base::json::Type::Number)
        return std::unexpected(base::json::decodeError("\"v\" is not a number"));
    // 0 differs from kVersion, so 1.5 or 1e300 can never pass for the current version.
    return v.toInt64().value_or(0);
}

// Last step of the decoders. They chain their reads without looking at each result, and the status
// checked here decides whether the record is returned or dropped in favour of the error. Pass the
// record with std::move: an lvalue would make T a reference type.
template <typename T>
base::Result<T> finish(const Reader& r, T&& value) {
    if (auto st = r.status(); !st) return std::unexpected(st.error());
    return std::forward<T>(value);
}

}  // namespace

bool Valid(const Account& a) {
    // Lengths are in bytes, and the key is measured after base64 decoding.
    return !a.DeviceID.empty() && a.DeviceID.size() <= 128 && printable(a.DeviceID) &&
           !a.ConnectToken.empty() && a.ConnectToken.size() <= 1024 && printable(a.ConnectToken) &&
           a.PrivateKey.size() == 32;
}

// The match is exact and case-sensitive, so "WireGuard" fails, as does the empty default.
bool Valid(const Prefs& p) {
    return p.Protocol == "auto" || p.Protocol == "wireguard" || p.Protocol == "vless-reality";
}

bool Valid(const std::optional<Auto>& a) {
    if (!a) return true;
    // An empty name means not set and passes; only a name that is present must be an identifier.
    auto id = [](const std::string& s) { return s.empty() || base::patterns::identifier(s); };
    return id(a->Stealth) && id(a->Normal) && id(a->DeadStealth) && a->StealthUntil >= 0;
}

// Stops at the first broken rule and does not say which one it was. Optional parts are checked
// only when present.
bool Valid(const Start& s) {
    if (!Valid(s.Account) || !Valid(s.Prefs)) return false;
    if (!base::patterns::country(s.Country)) return false;
    if (!s.Memory.Valid()) return false;
    // Map keys are unique and three are accepted below, so a larger map cannot be valid and need
    // not be walked.
    if (s.Networks.size() > 3) return false;
    if (!Valid(s.Auto)) return false;
    if (!s.Kinds.Valid()) return false;
    for (const auto& [type, label] : s.Networks) {
        if (type != "wifi" && type != "cellular" && type != "other") return false;
        if (!base::patterns::networkLabel(label)) return false;
    }
    if (s.Hosts.List && !hosts::Valid(*s.Hosts.List)) return false;
    // An empty LastGood stands for none and skips the host name check.
    if (!s.Hosts.LastGood.empty() && !base::patterns::hostName(s.Hosts.LastGood)) return false;
    if (s.Routes) {
        const auto& r = *s.Routes;
        // Exactly 4000 IPv4 and 1000 IPv6 entries still pass. Version must be positive, so the
        // value 0 is refused.
        if (r.CountryCode != "IR" || r.Version <= 0 || r.IPv4.size() > 4000 || r.IPv6.size() > 1000)
            return false;
    }
    return true;
}

// The ID is left out of the test. A new field in Batch has to be added here, or a batch carrying
// nothing else would count as empty.
bool Empty(const Batch& b) {
    return b.Reports.empty() && b.Configs.empty() && b.Notice.empty() && b.StopReason.empty() &&
           b.Kinds.empty();
}

// The key's bytes travel as base64 text, which decodeAccount turns back with getBytes.
void encode(Writer& w, const Account& a) {
    w.beginObject()
        .member("deviceId", a.DeviceID)
        .member("connectToken", a.ConnectToken)
        .member("privateKey", base::base64Encode(a.PrivateKey))
        .endObject();
}

void encode(Writer& w, const Prefs& p) {
    w.beginObject()
        .member("protocol", p.Protocol)
        .member("killSwitch", p.KillSwitch)
        .member("directSites", p.DirectSites);
    // Written only when true; decodePrefs leaves the field false when the member is missing. The
    // two flags above are written either way.
    if (p.OnDemand) w.member("onDemand", true);
    w.endObject();
}

// Writes only what differs from the defaults, so a default Auto becomes {}. That still differs
// from no Auto at all, for which encode of a Start writes no "auto" key.
void encode(Writer& w, const Auto& a) {
    w.beginObject();
    if (!a.Stealth.empty()) w.member("stealth", a.Stealth);
    if (!a.Normal.empty()) w.member("normal", a.Normal);
    if (a.MoveBack) w.member("moveBack", true);
    if (a.SwitchDuring) w.member("switchDuring", true);
    // 0 is the default and comes back as 0 when left out; a negative value would be written, and
    // is refused by Valid.
    if (a.StealthUntil != 0) w.member("stealthUntil", a.StealthUntil);
    if (!a.DeadStealth.empty()) w.member("deadStealth", a.DeadStealth);
    w.endObject();
}

void encode(Writer& w, const Start& s) {
    w.beginObject();
    // An empty raw value would make the document invalid; it stands for null.
    w.key("config").raw(s.Config.empty() ? std::string_view("null") : std::string_view(s.Config));
    w.key("account");
    encode(w, s.Account);
    w.key("prefs");
    encode(w, s.Prefs);
    w.member("country", s.Country);
    // Leaving out an empty map loses nothing, since the decoded field starts out empty.
    if (!s.Networks.empty()) {
        w.key("networks");
        stringMap(w, s.Networks);
    }
    if (!s.Memory.empty()) {
        w.key("memory");
        connect::encode(w, s.Memory);
    }
    // Written without a condition, so the member is there even when Hosts holds nothing.
    w.key("hosts");
    hosts::encode(w, s.Hosts);
    if (s.Routes) {
        w.key("routes");
        connect::encode(w, *s.Routes);
    }
    // Presence decides here, not content: an Auto with default fields is still written.
    if (s.Auto) {
        w.key("auto");
        encode(w, *s.Auto);
    }
    if (!s.Kinds.empty()) {
        w.key("kinds");
        connect::encode(w, s.Kinds);
    }
    if (s.AutoRows) w.member("autoRows", true);
    w.endObject();
}

// Each part is written only if it is set, so an update can carry a single change, and one with
// nothing set encodes as {}.
void encode(Writer& w, const Update& u) {
    w.beginObject();
    if (u.Prefs) {
        w.key("prefs");
        encode(w, *u.Prefs);
    }
    if (u.Account) {
        w.key("account");
        encode(w, *u.Account);
    }
    if (u.Try) w.key("try").beginObject().member("locationId", u.Try->LocationID).endObject();
    // A Kinds that is set but empty is still written, unlike in Start and Batch, so the JSON keeps
    // "empty" apart from "not given".
    if (u.Kinds) {
        w.key("kinds");
        connect::encode(w, *u.Kinds);
    }
    w.endObject();
}

void encode(Writer& w, const Batch& b) {
    w.beginObject().member("id", b.ID);
    if (!b.Reports.empty()) {
        w.key("reports").beginArray();
        for (const auto& r : b.Reports) connect::encode(w, r);
        w.endArray();
    }
    if (!b.Configs.empty()) {
        w.key("configs").beginArray();
        // An empty string would leave a gap between commas and break the array. Writing null keeps
        // the document valid and the later entries in their places.
        for (const auto& c : b.Configs)
            w.raw(c.empty() ? std::string_view("null") : std::string_view(c));
        w.endArray();
    }
    if (!b.Notice.empty()) w.member("notice", b.Notice);
    if (!b.StopReason.empty()) w.member("stopReason", b.StopReason);
    if (!b.Kinds.empty()) {
        w.key("kinds");
        connect::encode(w, b.Kinds);
    }
    w.endObject();
}

// Builds the whole document for writeMessage. The text must hold no line feed, because readMessage
// would end the message there.
std::string encode(const Request& r) {
    Writer w;
    w.beginObject().member("v", r.V).member("op", r.Op);
    if (r.Hold) w.member("hold", true);
    if (!r.Ack.empty()) w.member("ack", r.Ack);
    if (r.Start) {
        w.key("start");
        encode(w, *r.Start);
    }
    if (r.Update) {
        w.key("update");
        encode(w, *r.Update);
    }
    w.endObject();
    return w.take();
}

std::string encode(const State& s) {
    Writer w;
    // v, status, up and down are written whatever their value; the other members appear only when
    // set.
    w.beginObject().member("v", s.V);
    if (!s.Error.empty()) w.member("error", s.Error);
    if (!s.Build.empty()) w.member("build", s.Build);
    if (!s.Run.empty()) w.member("run", s.Run);
    w.member("status", s.Status);
    if (s.Blocked) w.member("blocked", true);
    if (!s.LocationID.empty()) w.member("locationId", s.LocationID);
    if (!s.Kind.empty()) w.member("kind", s.Kind);
    if (!s.CountryCode.empty()) w.member("countryCode", s.CountryCode);
    if (!s.City.empty()) {
        w.key("city");
        stringMap(w, s.City);
    }
    if (!s.Protocol.empty()) w.member("protocol", s.Protocol);
    w.member("up", s.Up).member("down", s.Down);
    // An unset time is left out rather than written as some zero date, and decoding leaves it
    // unset again.
    w.memberIfSet("connectedAt", s.ConnectedAt);
    w.memberIfSet("stableSince", s.StableSince);
    if (s.Trying) w.member("trying", true);
    if (!s.Memory.empty()) {
        w.key("memory");
        connect::encode(w, s.Memory);
    }
    if (!s.LastGood.empty()) w.member("lastGood", s.LastGood);
    w.memberIfSet("lastGoodAt", s.LastGoodAt);
    w.memberIfSet("lastSyncAt", s.LastSyncAt);
    // A batch that is set is written even if Empty holds for it, and then carries just its id.
    if (s.Batch) {
        w.key("batch");
        encode(w, *s.Batch);
    }
    w.endObject();
    return w.take();
}

// Lengths and characters are not judged here, so a 31-byte key decodes and fails later in Valid.
base::Result<Account> decodeAccount(const Value& v) {
    Account a;
    Reader r(v);
    r.get("deviceId", a.DeviceID)
        .get("connectToken", a.ConnectToken)
        .getBytes("privateKey", a.PrivateKey);
    return finish(r, std::move(a));
}

base::Result<Prefs> decodePrefs(const Value& v) {
    Prefs p;
    Reader r(v);
    r.get("protocol", p.Protocol)
        .get("killSwitch", p.KillSwitch)
        .get("directSites", p.DirectSites)
        .get("onDemand", p.OnDemand);
    return finish(r, std::move(p));
}

base::Result<Auto> decodeAuto(const Value& v) {
    Auto a;
    Reader r(v);
    r.get("stealth", a.Stealth)
        .get("normal", a.Normal)
        .get("moveBack", a.MoveBack)
        .get("switchDuring", a.SwitchDuring)
        .get("stealthUntil", a.StealthUntil)
        .get("deadStealth", a.DeadStealth);
    return finish(r, std::move(a));
}

// Nested objects go through their own decoders, whose errors surface in r's status. The config is
// not interpreted: getRaw keeps its JSON text, without the whitespace between tokens. The result
// may still break the rules, so Valid has to be called on it.
base::Result<Start> decodeStart(const Value& v) {
    Start s;
    Reader r(v);
    r.getRaw("config", s.Config)
        .getWith("account", s.Account, decodeAccount)
        .getWith("prefs", s.Prefs, decodePrefs)
        .get("country", s.Country)
        .get("networks", s.Networks)
        .getWith("memory", s.Memory, connect::decodeMemory)
        .getWith("hosts", s.Hosts, hosts::decodeState)
        .getWith("routes", s.Routes, connect::decodeDirectRoutes)
        .getWith("auto", s.Auto, decodeAuto)
        .getWith("kinds", s.Kinds, connect::decodeKinds)
        .get("autoRows", s.AutoRows);
    return finish(r, std::move(s));
}

base::Result<Update> decodeUpdate(const Value& v) {
    Update u;
    Reader r(v);
    r.getWith("prefs", u.Prefs, decodePrefs)
        .getWith("account", u.Account, decodeAccount)
        .getWith("try", u.Try,
                 [](const Value& t) -> base::Result<Try> {
                     Try out;
                     // The nested object needs its own Reader, and finish checks that one's status
                     // before the value goes back to the outer chain.
                     Reader tr(t);
                     tr.get("locationId", out.LocationID);
                     return finish(tr, std::move(out));
                 })
        .getWith("kinds", u.Kinds, connect::decodeKinds);
    return finish(r, std::move(u));
}

base::Result<Batch> decodeBatch(const Value& v) {
    Batch b;
    Reader r(v);
    // Configs stay as JSON text: the element {"a":1} comes back as those seven characters,
    // whatever type of value it is.
    r.get("id", b.ID)
        .getList("reports", b.Reports, connect::decodeReport)
        .getList("configs", b.Configs,
                 [](const Value& c) -> base::Result<std::string> { return std::string(c.raw()); })
        .get("notice", b.Notice)
        .get("stopReason", b.StopReason)
        .getWith("kinds", b.Kinds, connect::decodeKinds);
    return finish(r, std::move(b));
}

base::Result<Request> decodeRequest(const Value& v) {
    Request q;
    Reader r(v);
    // Going through version lets a request with v = 1.5 decode, with V = 0, so that it can still
    // be answered. A v that is no number fails the record.
    r.getWith("v", q.V, version)
        .get("op", q.Op)
        .get("hold", q.Hold)
        .get("ack", q.Ack)
        .getWith("start", q.Start, decodeStart)
        .getWith("update", q.Update, decodeUpdate);
    return finish(r, std::move(q));
}

// An answer carrying an error still decodes; Call looks at V and Error afterwards and decides
// whether to refuse it.
base::Result<State> decodeState(const Value& v) {
    State s;
    Reader r(v);
    r.getWith("v", s.V, version)
        .get("error", s.Error)
        .get("build", s.Build)
        .get("run", s.Run)
        .get("status", s.Status)
        .get("blocked", s.Blocked)
        .get("locationId", s.LocationID)
        .get("kind", s.Kind)
        .get("countryCode", s.CountryCode)
        .get("city", s.City)
        .get("protocol", s.Protocol)
        .get("up", s.Up)
        .get("down", s.Down)
        .get("connectedAt", s.ConnectedAt)
        .get("stableSince", s.StableSince)
        .get("trying", s.Trying)
        .getWith("memory", s.Memory, connect::decodeMemory)
        .get("lastGood", s.LastGood)
        .get("lastGoodAt", s.LastGoodAt)
        .get("lastSyncAt", s.LastSyncAt)
        .getWith("batch", s.Batch, decodeBatch);
    return finish(r, std::move(s));
}

}  // namespace ovrin::ipc
