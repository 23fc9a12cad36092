/*
 * Keeps bounded histories for choosing how to connect: a kind per network, a remembered step per
 * network and kind, and recent reports. Changes to a kind are built as KindUpdate closures, which
 * Kinds::With applies to a copy of the network's entry before stamping Used and pruning. Lookups
 * prune first and then search from the back of the sorted list. Decoding does not judge values;
 * Valid() is the separate check for lists from outside.
 */
#include "connect/auto.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ovrin::connect {
namespace {

using base::Time;
using base::json::Reader;
using base::json::Value;
using base::json::Writer;

// Null gives an empty list and any other non-array is an error. The first element that fails ends
// the decoding with its error, so a partly read list is never returned.
template <typename T, typename F>
base::Result<T> decodeArray(const Value& v, F&& item) {
    T out;
    if (v.isNull()) return out;
    if (!v.isArray())
        return base::fail(base::json::decodeError("cannot decode a non-array into a list"));
    out.reserve(v.items().size());
    for (const auto& e : v.items()) {
        auto r = item(e);
        if (!r) return base::fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

template <typename L>
void encodeArray(Writer& w, const L& list) {
    w.beginArray();
    for (const auto& e : list) encode(w, e);
    w.endArray();
}

// The match is exact. "auto", which Choose accepts, is a request and not a kind an entry may hold.
bool knownKind(std::string_view k) {
    return k == "normal" || k == "stealth";
}

// A stable sort by `less` without std::stable_sort, whose temporary buffer is
// deprecated under C++23 in this standard library.
template <typename L, typename Less>
void stableSort(L& list, Less less) {
    // Sorts positions instead of elements. Equal elements fall back to comparing their positions,
    // which gives std::sort a total order and keeps input order for ties.
    std::vector<size_t> idx(list.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
        if (less(list[a], list[b])) return true;
        if (less(list[b], list[a])) return false;
        return a < b;
    });
    L out;
    out.reserve(list.size());
    for (size_t i : idx) out.push_back(std::move(list[i]));
    list = std::move(out);
}

}  // namespace

// An empty label and the label "none" give the same key: both become "wifi|none" for type "wifi".
std::string NetworkKey(std::string_view type, std::string_view label) {
    std::string key(type);
    key += '|';
    key += label.empty() ? std::string_view("none") : label;
    return key;
}

// The end is exclusive: at PinnedUntil itself the hold is over, and a zero PinnedUntil pins
// nothing.
bool NetKind::pinned(Time now) const {
    return Pinned || now.before(PinnedUntil);
}

// Since keeps its old value when the kind is unchanged, so repeated updates do not restart it.
void NetKind::set(std::string_view kind, Time now) {
    if (Kind != kind) {
        Kind = std::string(kind);
        Since = now;
    }
}

Time later(Time a, Time b) {
    return b.after(a) ? b : a;
}

// Only the Pinned flag stops this change; an entry held by PinnedUntil still goes to stealth. The
// relapse test has to run before set(), because it needs the kind the network had when it failed.
KindUpdate ToStealth(Time now) {
    return [now](NetKind& e) {
        if (e.Pinned) return;
        // A network that fails again soon after it was moved back is held on stealth.
        if (e.Kind == "normal" && !e.MovedAt.isZero() && now - e.MovedAt < kRelapseWindow) {
            e.PinnedUntil = later(e.PinnedUntil, now.add(kRelapsePin));
        }
        e.set("stealth", now);
    };
}

// Failures in a row wait 1, 3, 7 and then 30 days. The index is clamped because Backoff keeps
// counting past the table, and it is read before the increment so the first failure uses the first
// slot.
KindUpdate BackFailed(Time now) {
    return [now](NetKind& e) {
        static constexpr std::array<std::chrono::hours, 4> backoff{
            std::chrono::hours(24), std::chrono::hours(24 * 3), std::chrono::hours(24 * 7),
            std::chrono::hours(24 * 30)};
        auto i = std::clamp<int64_t>(e.Backoff, 0, 3);
        e.NextNormalTry = now.add(backoff[static_cast<size_t>(i)]);
        if (e.Backoff < INT64_MAX) e.Backoff += 1;  // lists from outside are not capped
    };
}

// Clears the failure history and stamps MovedAt, which ToStealth reads for its relapse window and
// MayMoveBack for its 24-hour gap.
KindUpdate MovedBack(Time now) {
    return [now](NetKind& e) {
        e.set("normal", now);
        e.Backoff = 0;
        e.NextNormalTry = Time{};
        e.MovedAt = now;
    };
}

KindUpdate Running(std::string kind, Time now) {
    return [kind = std::move(kind), now](NetKind& e) { e.set(kind, now); };
}

// "auto" lifts both forms of pin and leaves Kind as it is; a named kind is pinned without an end,
// with PinnedUntil untouched.
KindUpdate Choose(std::string kind, Time now) {
    return [kind = std::move(kind), now](NetKind& e) {
        if (kind == "auto") {
            e.PinnedUntil = Time{};
            e.Pinned = false;
            return;
        }
        e.set(kind, now);
        e.Pinned = true;
    };
}

// Applies even when Pinned is set. later() keeps a hold that already reaches beyond the 30 days.
KindUpdate Keep(Time now) {
    return [now](NetKind& e) {
        e.set("stealth", now);
        e.PinnedUntil = later(e.PinnedUntil, now.add(kStealthHold));
    };
}

bool Kinds::Valid() const {
    if (size() > kMaxEntries) return false;
    return std::all_of(begin(), end(), [](const NetKind& e) {
        return knownKind(e.Kind) && e.Network.size() <= kMaxNetworkKey && e.Backoff >= 0 &&
               e.Backoff <= 100;
    });
}

// The age limit is strict, so an unpinned entry used exactly 30 days ago is dropped. Sorting
// unpinned entries to the front makes the cut below take them before pinned ones, however recent
// they are.
Kinds Kinds::pruned(Time now) const {
    Kinds out;
    for (const auto& e : *this) {
        if (e.pinned(now) || now - e.Used < kEntryAge) out.push_back(e);
    }
    stableSort(out, [now](const NetKind& a, const NetKind& b) {
        bool pa = a.pinned(now), pb = b.pinned(now);
        if (pa != pb) return !pa;
        return a.Used < b.Used;
    });
    if (out.size() > kMaxEntries) {
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
    }
    return out;
}

std::optional<NetKind> Kinds::Get(std::string_view network, Time now) const {
    Kinds p = pruned(now);
    // With duplicates from outside, the most recently used entry speaks.
    for (auto it = p.rbegin(); it != p.rend(); ++it) {
        if (it->Network == network) return *it;
    }
    return std::nullopt;
}

std::string Kinds::Kind(std::string_view network, Time now, Time stealthUntil) const {
    if (auto e = Get(network, now)) return e->Kind;
    return now.before(stealthUntil) ? "stealth" : "normal";
}

// Without an entry there is no wait to respect, so the stealthUntil default alone decides. With
// one, the pin, the failure backoff and the gap since the last move back must all permit it.
bool Kinds::MayMoveBack(std::string_view network, Time now, Time stealthUntil) const {
    if (Kind(network, now, stealthUntil) != "stealth") return false;
    auto e = Get(network, now);
    if (!e) return true;
    if (e->pinned(now)) return false;
    if (now.before(e->NextNormalTry)) return false;
    if (!e->MovedAt.isZero()) return now - e->MovedAt >= kMoveBackGap;
    return true;
}

// Works on a copy of the entry and removes every entry for that network before adding the result,
// so duplicates collapse into one. Used is stamped whatever the update did. The last pruning sorts
// the added entry into place and restores the cap if it made 51.
Kinds Kinds::With(std::string_view network, std::string_view defaultKind, Time now,
                  const KindUpdate& update) const {
    NetKind e;
    if (auto found = Get(network, now)) {
        e = std::move(*found);
    } else {
        e.Network = std::string(network);
        e.Kind = std::string(defaultKind);
        e.Since = now;
    }
    if (update) update(e);
    e.Used = now;
    Kinds out = pruned(now);
    std::erase_if(out, [&](const NetKind& k) { return k.Network == network; });
    out.push_back(std::move(e));
    return out.pruned(now);
}

bool Memory::Valid() const {
    if (size() > kMaxEntries) return false;
    return std::all_of(begin(), end(), [](const Remembered& e) {
        return knownKind(e.Kind) && knownStep(e.Step) && e.Network.size() <= kMaxNetworkKey;
    });
}

Memory Memory::pruned(Time now) const {
    Memory out;
    for (const auto& e : *this) {
        if (now - e.At < kEntryAge) out.push_back(e);
    }
    stableSort(out, [](const Remembered& a, const Remembered& b) { return a.At < b.At; });
    if (out.size() > kMaxEntries) {
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
    }
    return out;
}

std::optional<connect::Step> Memory::Step(std::string_view network, std::string_view kind,
                                          Time now) const {
    Memory p = pruned(now);
    // The pruned list has the oldest first, so this meets the newest match; with equal times the
    // later one in the input answers.
    for (auto it = p.rbegin(); it != p.rend(); ++it) {
        if (it->Network == network && it->Kind == kind) return normalize(it->Step);
    }
    return std::nullopt;
}

Memory Memory::Forget(std::string_view network, std::string_view kind, Time now) const {
    Memory out = pruned(now);
    std::erase_if(out, [&](const Remembered& e) { return e.Network == network && e.Kind == kind; });
    return out;
}

// Forget clears the same network and kind first, so one pair holds one step.
Memory Memory::Remember(const connect::Step& step, std::string_view network, std::string_view kind,
                        Time now) const {
    Memory out = Forget(network, kind, now);
    out.push_back({std::string(network), std::string(kind), normalize(step), now});
    return out.pruned(now);
}

// Does not sort: the cap drops reports from the front by position, so the list must be in time
// order for the oldest to go.
std::vector<Report> PruneReports(const std::vector<Report>& reports, Time now) {
    std::vector<Report> out;
    for (const auto& r : reports) {
        if (now - r.At < kReportAge) out.push_back(r);
    }
    if (out.size() > kMaxReports) {
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxReports));
    }
    return out;
}

// Expects samples oldest first. Walking back, c, b and a become the latest samples not after now,
// now-60s and now-120s; a is found last, which ends the loop. Bytes is cumulative, so the two
// differences are the traffic of each minute: 0, 51199, 102398 is idle. A sample from before since
// cannot stand for the first mark, so the answer is then false.
bool Idle(const std::vector<Sample>& samples, Time since, Time now) {
    using std::chrono::seconds;
    if (since.isZero() || now - since < seconds(180)) return false;
    const Time tA = now.add(-seconds(120));
    const Time tB = now.add(-seconds(60));
    const Sample *a = nullptr, *b = nullptr, *c = nullptr;
    for (auto it = samples.rbegin(); it != samples.rend() && !a; ++it) {
        if (!c && !it->At.after(now)) c = &*it;
        if (!b && !it->At.after(tB)) b = &*it;
        if (!a && !it->At.after(tA)) a = &*it;
    }
    if (!a || !b || !c || a->At.before(since)) return false;
    return b->Bytes - a->Bytes < kIdleBytesPerMinute && c->Bytes - b->Bytes < kIdleBytesPerMinute;
}

void encode(Writer& w, const NetKind& k) {
    w.beginObject().member("network", k.Network).member("kind", k.Kind);
    w.member("since", k.Since);
    w.member("used", k.Used);
    if (k.Backoff != 0) w.member("backoff", k.Backoff);
    w.memberIfSet("nextNormalTry", k.NextNormalTry);
    w.memberIfSet("pinnedUntil", k.PinnedUntil);
    if (k.Pinned) w.member("pinned", true);
    w.memberIfSet("movedAt", k.MovedAt);
    w.endObject();
}

void encode(Writer& w, const Kinds& k) {
    encodeArray(w, k);
}

void encode(Writer& w, const Remembered& r) {
    w.beginObject().member("network", r.Network).member("kind", r.Kind);
    w.key("step");
    encode(w, r.Step);
    w.member("at", r.At);
    w.endObject();
}

void encode(Writer& w, const Memory& m) {
    encodeArray(w, m);
}

void encode(Writer& w, const Report& r) {
    w.beginObject().member("machineId", r.MachineID).member("kind", r.Kind);
    w.member("protocol", r.Protocol);
    if (!r.Transport.empty()) w.member("transport", r.Transport);
    w.member("outcome", r.Outcome);
    w.member("at", r.At);
    w.member("countryCode", r.CountryCode);
    if (!r.Network.empty()) w.member("network", r.Network);
    if (r.Auto) w.member("auto", true);
    w.endObject();
}

void encode(Writer& w, const std::vector<Report>& r) {
    encodeArray(w, r);
}

// Errors of the chained gets are read once through status(). Kind names, key length and the
// Backoff range are left to Valid().
base::Result<NetKind> decodeNetKind(const Value& v) {
    NetKind k;
    Reader r(v);
    r.get("network", k.Network).get("kind", k.Kind).get("since", k.Since).get("used", k.Used);
    r.get("backoff", k.Backoff).get("nextNormalTry", k.NextNormalTry);
    r.get("pinnedUntil", k.PinnedUntil).get("pinned", k.Pinned).get("movedAt", k.MovedAt);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return k;
}

base::Result<Kinds> decodeKinds(const Value& v) {
    return decodeArray<Kinds>(v, decodeNetKind);
}

base::Result<Remembered> decodeRemembered(const Value& v) {
    Remembered m;
    Reader r(v);
    r.get("network", m.Network).get("kind", m.Kind).getWith("step", m.Step, decodeStep);
    r.get("at", m.At);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return m;
}

base::Result<Memory> decodeMemory(const Value& v) {
    return decodeArray<Memory>(v, decodeRemembered);
}

base::Result<Report> decodeReport(const Value& v) {
    Report p;
    Reader r(v);
    r.get("machineId", p.MachineID).get("kind", p.Kind).get("protocol", p.Protocol);
    r.get("transport", p.Transport).get("outcome", p.Outcome).get("at", p.At);
    r.get("countryCode", p.CountryCode).get("network", p.Network).get("auto", p.Auto);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return p;
}

base::Result<std::vector<Report>> decodeReports(const Value& v) {
    return decodeArray<std::vector<Report>>(v, decodeReport);
}

}  // namespace ovrin::connect
