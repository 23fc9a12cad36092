// Per-network kinds, remembered working steps and connection reports: bounded,
// aged records and the pure functions over them. Every function takes `now`
// and returns new values; inputs are never changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "connect/order.hpp"

namespace ovrin::connect {

inline constexpr auto kEntryAge = std::chrono::hours(24 * 30);  // Kinds and Memory
inline constexpr size_t kMaxEntries = 50;                       // Kinds and Memory
inline constexpr auto kReportAge = std::chrono::hours(24 * 7);
inline constexpr size_t kMaxReports = 200;
inline constexpr auto kRelapseWindow = std::chrono::minutes(30);   // ToStealth
inline constexpr auto kRelapsePin = std::chrono::hours(24 * 7);    // ToStealth
inline constexpr auto kMoveBackGap = std::chrono::hours(24);       // MayMoveBack
inline constexpr auto kStealthHold = std::chrono::hours(24 * 30);  // Keep
inline constexpr int64_t kIdleBytesPerMinute = 51200;
inline constexpr size_t kMaxNetworkKey = 64;

// "type|label", label "none" when empty. type is "wifi", "cellular" or "other".
std::string NetworkKey(std::string_view type, std::string_view label);

struct NetKind {
    std::string Network;       // "network"
    std::string Kind;          // "kind": "normal" or "stealth"
    base::Time Since;          // "since": when Kind last changed
    base::Time Used;           // "used": last update
    int64_t Backoff = 0;       // "backoff", left out when 0
    base::Time NextNormalTry;  // "nextNormalTry", left out when zero
    base::Time PinnedUntil;    // "pinnedUntil", left out when zero
    bool Pinned = false;       // "pinned", left out when false
    base::Time MovedAt;        // "movedAt", left out when zero

    friend bool operator==(const NetKind&, const NetKind&) = default;

    // Pinned is set or now is before PinnedUntil.
    bool pinned(base::Time now) const;
    // Changes Kind (and Since to now) only when kind differs.
    void set(std::string_view kind, base::Time now);
};

// One change applied by Kinds::With to one entry.
using KindUpdate = std::function<void(NetKind&)>;

// The later of two times (a when equal).
base::Time later(base::Time a, base::Time b);

KindUpdate ToStealth(base::Time now);
KindUpdate BackFailed(base::Time now);
KindUpdate MovedBack(base::Time now);
KindUpdate Running(std::string kind, base::Time now);
KindUpdate Choose(std::string kind, base::Time now);  // kind may be "auto"
KindUpdate Keep(base::Time now);

struct Kinds : std::vector<NetKind> {
    using std::vector<NetKind>::vector;
    Kinds() = default;
    Kinds(std::vector<NetKind> v) : std::vector<NetKind>(std::move(v)) {}

    // For lists from outside: at most 50 entries, known kinds, keys of at most
    // 64 bytes, Backoff 0..100. Times are not checked.
    bool Valid() const;
    // Aged (pinned entries never age), unpinned before pinned, each by Used,
    // capped at the 50 most recently used.
    Kinds pruned(base::Time now) const;
    std::optional<NetKind> Get(std::string_view network, base::Time now) const;
    // The network's kind; without an entry "stealth" before stealthUntil.
    std::string Kind(std::string_view network, base::Time now, base::Time stealthUntil) const;
    bool MayMoveBack(std::string_view network, base::Time now, base::Time stealthUntil) const;
    // The list with the network's entry (or a fresh one of defaultKind) updated.
    Kinds With(std::string_view network, std::string_view defaultKind, base::Time now,
               const KindUpdate& update) const;
};

struct Remembered {
    std::string Network;  // "network"
    std::string Kind;     // "kind"
    connect::Step Step;   // "step"
    base::Time At;        // "at"

    friend bool operator==(const Remembered&, const Remembered&) = default;
};

struct Memory : std::vector<Remembered> {
    using std::vector<Remembered>::vector;
    Memory() = default;
    Memory(std::vector<Remembered> v) : std::vector<Remembered>(std::move(v)) {}

    bool Valid() const;
    // Aged, by At oldest first, the newest 50.
    Memory pruned(base::Time now) const;
    // The newest step remembered for network and kind, normalised.
    std::optional<connect::Step> Step(std::string_view network, std::string_view kind,
                                      base::Time now) const;
    Memory Remember(const connect::Step& step, std::string_view network, std::string_view kind,
                    base::Time now) const;
    Memory Forget(std::string_view network, std::string_view kind, base::Time now) const;
};

struct Report {
    std::string MachineID;    // "machineId"
    std::string Kind;         // "kind"
    std::string Protocol;     // "protocol"
    std::string Transport;    // "transport", left out when empty
    std::string Outcome;      // "outcome": "success" or "failure"
    base::Time At;            // "at"
    std::string CountryCode;  // "countryCode"
    std::string Network;      // "network", left out when empty (label only)
    bool Auto = false;        // "auto", left out when false

    friend bool operator==(const Report&, const Report&) = default;
};

// Reports younger than 7 days, in their order, the last 200.
std::vector<Report> PruneReports(const std::vector<Report>& reports, base::Time now);

// A point of the tunnel's traffic curve (service only).
struct Sample {
    base::Time At;
    int64_t Bytes = 0;  // cumulative
};

// Less than 51200 bytes in each of the last two minutes, at least 180 s after since.
bool Idle(const std::vector<Sample>& samples, base::Time since, base::Time now);

// Codecs. Kinds, Memory and report lists are JSON arrays.
void encode(base::json::Writer& w, const NetKind& k);
void encode(base::json::Writer& w, const Kinds& k);
void encode(base::json::Writer& w, const Remembered& r);
void encode(base::json::Writer& w, const Memory& m);
void encode(base::json::Writer& w, const Report& r);
void encode(base::json::Writer& w, const std::vector<Report>& r);
base::Result<NetKind> decodeNetKind(const base::json::Value& v);
base::Result<Kinds> decodeKinds(const base::json::Value& v);
base::Result<Remembered> decodeRemembered(const base::json::Value& v);
base::Result<Memory> decodeMemory(const base::json::Value& v);
base::Result<Report> decodeReport(const base::json::Value& v);
base::Result<std::vector<Report>> decodeReports(const base::json::Value& v);

}  // namespace ovrin::connect
