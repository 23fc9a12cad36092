#include <ctime>

#include "base/time.hpp"

namespace ovrin::base {

// The C runtime has no tm_gmtoff: the local broken-down time read back as if
// it were UTC differs from the instant by the offset (daylight saving included).
int32_t localOffset(int64_t unixSeconds) {
    __time64_t t = unixSeconds;
    std::tm local{};
    if (_localtime64_s(&local, &t) != 0) return 0;
    __time64_t asUtc = _mkgmtime64(&local);
    if (asUtc == -1) return 0;
    return static_cast<int32_t>(asUtc - t);
}

}  // namespace ovrin::base
