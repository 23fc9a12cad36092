/*
 * Decides from a uid and the text of login.defs who may use the service, and finds the endpoint
 * path that Dial without an argument connects to.
 */
#include "pipe/pipe.hpp"

#include <charconv>
#include <cstdlib>
#include <sstream>

namespace ovrin::pipe {

const base::Error kNotService = base::Error::sentinel("the pipe is not the service's");
const base::Error kNoHandle = base::Error::sentinel("no handle");
const base::Error kClosed = base::Error::sentinel("listener closed");
const base::Error kNotAdmitted = base::Error::sentinel("access denied");

bool admits(uint32_t uid, std::string_view loginDefs) {
    constexpr uint32_t kNobody = 65534;
    if (uid == 0) return true;
    uint32_t lo = 1000, hi = 60000;
    std::istringstream in{std::string(loginDefs)};
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        uint32_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole word must be a number: "UID_MIN 500" sets lo to 500, while "UID_MIN 500x" or a
        // missing value leaves the earlier bound.
        if (ec != std::errc() || end != value.data() + value.size()) continue;
        if (key == "UID_MIN") lo = n;
        if (key == "UID_MAX") hi = n;
    }
    // nobody is tested separately because a UID_MAX of 65534 or more would let it in.
    return uid >= lo && uid <= hi && uid != kNobody;
}

std::string path() {
    const char* p = std::getenv(kPathVariable);
    if (p && *p) return p;
    return std::string(kDefaultPath);
}

base::Result<std::unique_ptr<Conn>> Dial() {
    return Dial(path());
}

}  // namespace ovrin::pipe
