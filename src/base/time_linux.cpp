/*
 * Looks up the local zone's UTC offset through localtime_r, giving 0 when that conversion fails.
 */
#include <ctime>

#include "base/time.hpp"

namespace ovrin::base {

int32_t localOffset(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) return 0;
    return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace ovrin::base
