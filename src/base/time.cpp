/*
 * Turns instants into calendar text and back, for RFC 3339 and HTTP dates, and does arithmetic on
 * them. The parsers pick fields from fixed positions with digits, and fromCivil checks their
 * ranges and counts seconds through daysFromCivil; the formatters go the other way through
 * civilFromUnix. A Time keeps UTC seconds in unix, the fraction in nanos and the zone in offset,
 * in seconds east of UTC. The offset changes how RFC 3339 text reads, not which instant is meant.
 */
#include "base/time.hpp"

#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>

namespace ovrin::base {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (Howard Hinnant's algorithm).
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the year before. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted to round down: -1 gives era
    // -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};

// The inverse of daysFromCivil, with the time of day and the weekday added.
Civil civilFromUnix(int64_t secs) {
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    // Makes the split round down before 1970: -1 gives day -1 and second 86399, which is
    // 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days so that dividing by 365 gives the year. For doe 135080 that is
    // (135080 - 92 + 3 - 0) / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Adding 11, which is 7 + 4, keeps the sum positive for days before 1970: day 0 gives 4,
    // Thursday, and day -1 gives 3, Wednesday.
    unsigned wd = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return {y + (m <= 2),
            m,
            d,
            static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem % 3600 / 60),
            static_cast<unsigned>(rem % 60),
            wd};
}

bool isLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table; fromCivil tests the month before it calls this.
unsigned daysIn(int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
    // Tested before any character is read, so the parsers may call this on short text. On failure
    // out is left as it was.
    if (pos + n > s.size()) return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    out = v;
    return true;
}

Result<Time> fromCivil(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned sec,
                       int32_t nanos, int32_t offset) {
    // Second 60 is refused, so a leap second does not parse.
    if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || sec > 59)
        return fail("time out of range");
    // The fields are local time, so the offset is subtracted: 12:00 at +02:00 (7200) is 10:00 UTC.
    int64_t unix = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
    return Time{unix, nanos, offset};
}

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first in both tables, to match Civil::weekday.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};

// Returns 1 to 12, or 0 for no match; case matters.
int monthIndex(std::string_view s) {
    for (size_t i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == s) return static_cast<int>(i) + 1;
    return 0;
}

}  // namespace

Time Time::fromUnixMillis(int64_t ms) {
    int64_t sec = ms / 1000, rem = ms % 1000;
    // Keeps nanos non-negative: -1 ms becomes second -1 with 999000000 nanos.
    if (rem < 0) {
        rem += 1000;
        sec -= 1;
    }
    return Time{sec, static_cast<int32_t>(rem * 1000000), 0};
}

int64_t Time::unixMillis() const {
    // Drops anything below a millisecond; with nanos non-negative this rounds down, before 1970
    // too.
    return unix * 1000 + nanos / 1000000;
}

int64_t Time::unixNanos() const {
    // Clamps instead of overflowing. The limits sit a whole second inside the 64-bit range, which
    // leaves room for adding nanos.
    if (unix > INT64_MAX / 1000000000 - 1) return INT64_MAX;
    if (unix < INT64_MIN / 1000000000 + 1) return INT64_MIN;
    return unix * 1000000000 + nanos;
}

Time Time::add(std::chrono::nanoseconds d) const {
    int64_t n = d.count();
    int64_t sec = unix + n / 1000000000;
    // With nanos in its normal range the sum lies between -999999999 and 1999999998, so a single
    // carry is enough. Adding -1 ns to a whole second gives 999999999 in the second before.
    int64_t ns = nanos + n % 1000000000;
    if (ns < 0) {
        ns += 1000000000;
        sec -= 1;
    } else if (ns >= 1000000000) {
        ns -= 1000000000;
        sec += 1;
    }
    return Time{sec, static_cast<int32_t>(ns), offset};
}

std::chrono::nanoseconds operator-(const Time& a, const Time& b) {
    // The product can exceed 64 bits for times about 292 years apart, so it is formed in 128 bits
    // and then clamped.
    __int128 d = static_cast<__int128>(a.unix - b.unix) * 1000000000 + (a.nanos - b.nanos);
    if (d > INT64_MAX) return std::chrono::nanoseconds(INT64_MAX);
    if (d < INT64_MIN) return std::chrono::nanoseconds(INT64_MIN);
    return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string formatRFC3339(const Time& t) {
    // Adding the offset gives the wall clock of the time's own zone.
    Civil c = civilFromUnix(t.unix + t.offset);
    char buf[64];
    int n =
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u",
                      static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
    std::string out(buf, static_cast<size_t>(n));
    if (t.nanos != 0) {
        char frac[16];
        // Nine padded digits lose their trailing zeros: 500000000 prints as ".500000000" and ends
        // as ".5". As nanos is not 0, the trimming stops at a digit before it reaches the point.
        std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
        std::string f(frac);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    if (t.offset == 0) {
        out += 'Z';
    } else {
        int32_t off = t.offset;
        char sign = off < 0 ? '-' : '+';
        // Works on the size alone so the minutes carry no sign of their own: -19800 prints as
        // "-05:30".
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
        out += buf;
    }
    return out;
}

Result<Time> parseRFC3339(std::string_view s) {
    unsigned y, mo, d, h, mi, sec;
    // The length test comes before the first index into s. 20 is the shortest valid text: 19
    // characters of date and time, then "Z".
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, sec))
        return fail("bad RFC 3339 time");
    size_t pos = 19;
    int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // The first digit is worth 100000000 ns and each next one a tenth of that: ".25" gives
        // 200000000 + 50000000. A tenth digit is refused, not rounded.
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (pos - start >= 9) return fail("bad RFC 3339 time");
            nanos += static_cast<int32_t>((s[pos] - '0') * scale);
            scale /= 10;
            ++pos;
        }
        if (pos == start) return fail("bad RFC 3339 time");
    }
    int32_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        unsigned oh, om;
        // pos still points at the sign; the size test guards the index of the colon.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return fail("bad RFC 3339 time");
        offset = static_cast<int32_t>(oh * 3600 + om * 60);
        if (s[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        // A time without a zone is refused, not taken as UTC.
        return fail("bad RFC 3339 time");
    }
    // Text left over after the zone is an error.
    if (pos != s.size()) return fail("bad RFC 3339 time");
    auto t = fromCivil(y, mo, d, h, mi, sec, nanos, offset);
    if (!t) return fail("bad RFC 3339 time");
    return t;
}

Result<Time> parseHTTPDate(std::string_view s) {
    auto bad = [] { return fail("bad HTTP date"); };
    unsigned d, y, h, mi, sec;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (s.size() == 29 && s[3] == ',') {
        // The length is known to be 29, so all these indexes are in range.
        if (s.substr(25) != " GMT" || s[4] != ' ' || !digits(s, 5, 2, d) || s[7] != ' ' ||
            s[11] != ' ' || !digits(s, 12, 4, y) || s[16] != ' ' || !digits(s, 17, 2, h) ||
            s[19] != ':' || !digits(s, 20, 2, mi) || s[22] != ':' || !digits(s, 23, 2, sec))
            return bad();
        int m = monthIndex(s.substr(8, 3));
        if (!m) return bad();
        auto t = fromCivil(y, static_cast<unsigned>(m), d, h, mi, sec, 0, 0);
        // The weekday must agree with the date, so "Mon, 06 Nov 1994" is refused: that day was a
        // Sunday.
        if (!t || kDays[civilFromUnix(t->unix).weekday] != s.substr(0, 3)) return bad();
        return t;
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (auto comma = s.find(','); comma != std::string_view::npos && comma >= 6) {
        // rest starts at the comma, so its positions do not depend on how long the weekday's name
        // is.
        std::string_view day = s.substr(0, comma), rest = s.substr(comma);
        unsigned yy;
        if (rest.size() != 24 || rest.substr(1, 1) != " " || !digits(rest, 2, 2, d) ||
            rest[4] != '-' || rest[8] != '-' || !digits(rest, 9, 2, yy) || rest[11] != ' ' ||
            !digits(rest, 12, 2, h) || rest[14] != ':' || !digits(rest, 15, 2, mi) ||
            rest[17] != ':' || !digits(rest, 18, 2, sec) || rest.substr(20) != " GMT")
            return bad();
        int m = monthIndex(rest.substr(5, 3));
        if (!m) return bad();
        // Two-digit years: the century that puts the date no more than 50 years ahead.
        Civil now = civilFromUnix(static_cast<int64_t>(std::time(nullptr)));
        // Starts in the current century: in 2024, 94 gives 2094, which is past 2074 and becomes
        // 1994, while 70 stays 2070.
        int64_t year = now.year / 100 * 100 + yy;
        if (year > now.year + 50) year -= 100;
        auto t = fromCivil(year, static_cast<unsigned>(m), d, h, mi, sec, 0, 0);
        if (!t || kLongDays[civilFromUnix(t->unix).weekday] != day) return bad();
        return t;
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ') {
        int m = monthIndex(s.substr(4, 3));
        unsigned dd;
        // A one-digit day is padded with a space, so its only digit sits at position 9.
        if (s[8] == ' ' ? !digits(s, 9, 1, dd) : !digits(s, 8, 2, dd)) return bad();
        if (!m || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
            !digits(s, 17, 2, sec) || s[19] != ' ' || !digits(s, 20, 4, y))
            return bad();
        auto t = fromCivil(y, static_cast<unsigned>(m), dd, h, mi, sec, 0, 0);
        if (!t || kDays[civilFromUnix(t->unix).weekday] != s.substr(0, 3)) return bad();
        return t;
    }
    return bad();
}

std::string formatHTTPDate(const Time& t) {
    // HTTP dates are always in GMT, so t.offset is left out.
    Civil c = civilFromUnix(t.unix);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kDays[c.weekday].data(),
                  c.day, kMonths[c.month - 1].data(), static_cast<long long>(c.year), c.hour,
                  c.minute, c.second);
    return buf;
}

Time systemNow() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    int64_t sec = ns / 1000000000;
    // The offset is looked up for this very second, as a zone's offset can change over the year.
    return Time{sec, static_cast<int32_t>(ns % 1000000000), localOffset(sec)};
}

}  // namespace ovrin::base
