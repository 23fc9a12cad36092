// Wall-clock time values with their own zone offset, as written in files and on
// the pipe (RFC 3339 with up to nine fractional digits), and the clock seam that
// every time-dependent decision takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ovrin::base {

// Seconds between 0001-01-01T00:00:00Z and the Unix epoch.
inline constexpr int64_t kZeroUnix = -62135596800;

struct Time {
    int64_t unix = kZeroUnix;  // seconds since the Unix epoch, UTC
    int32_t nanos = 0;         // 0..999999999
    int32_t offset = 0;        // the zone's offset from UTC in seconds

    // The zero time (0001-01-01T00:00:00Z) stands for "never" / "absent".
    bool isZero() const { return unix == kZeroUnix && nanos == 0; }

    static Time fromUnix(int64_t sec, int32_t nanos = 0) { return Time{sec, nanos, 0}; }
    static Time fromUnixMillis(int64_t ms);
    int64_t unixMillis() const;
    int64_t unixNanos() const;  // saturates outside the int64 range

    // The same instant with another offset.
    Time in(int32_t offsetSeconds) const { return Time{unix, nanos, offsetSeconds}; }
    Time utc() const { return in(0); }

    Time add(std::chrono::nanoseconds d) const;
    // a - b; saturates at the int64 nanosecond range like Go's Sub.
    friend std::chrono::nanoseconds operator-(const Time& a, const Time& b);
    // Instants compare regardless of offset.
    friend bool operator==(const Time& a, const Time& b) {
        return a.unix == b.unix && a.nanos == b.nanos;
    }
    friend auto operator<=>(const Time& a, const Time& b) {
        if (auto c = a.unix <=> b.unix; c != 0) return c;
        return a.nanos <=> b.nanos;
    }
    bool before(const Time& o) const { return *this < o; }
    bool after(const Time& o) const { return *this > o; }
};

// RFC 3339 with the value's own offset ("Z" when 0) and up to nine fractional
// digits, trailing zeros and a bare point left out.
std::string formatRFC3339(const Time& t);
// Accepts RFC 3339 with any number (1..9) of fractional digits, "Z"/"z" or ±hh:mm.
Result<Time> parseRFC3339(std::string_view s);

// The three HTTP-date forms: IMF-fixdate, obsolete RFC 850 and asctime.
Result<Time> parseHTTPDate(std::string_view s);
// IMF-fixdate, always in GMT.
std::string formatHTTPDate(const Time& t);

// The clock seam: production code takes a Clock, tests pass their own.
using Clock = std::function<Time()>;
// The system clock with the machine's current local offset.
Time systemNow();
// The local time zone's offset from UTC at `unixSeconds`, in seconds east.
int32_t localOffset(int64_t unixSeconds);
inline Clock systemClock() {
    return systemNow;
}

}  // namespace ovrin::base
