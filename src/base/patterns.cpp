/*
 * Holds the patterns in one object built on first use and matches text against them; every public
 * check goes through full(), which demands a match of the whole text.
 */
#include "base/patterns.hpp"

#include <re2/re2.h>

namespace ovrin::base::patterns {
namespace {

// RE2 matches in linear time, so hostile input of any length is safe here.
struct Compiled {
    RE2 identifier{"[A-Za-z0-9_-]{1,64}"};
    // One first, up to 251 middle and one last character allow 253 in all; a single character also
    // matches.
    RE2 hostName{"[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?"};
    RE2 uuid{"[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}"};
    RE2 path{"/[A-Za-z0-9/_.-]{0,127}"};
    // Counts pairs, so the length is even and at most 16, and empty text matches.
    RE2 shortId{"([0-9a-f]{2}){0,8}"};
    RE2 fingerprint{"[a-z]{2,16}"};
    RE2 country{"[A-Z]{2}"};
    RE2 networkLabel{"(other|AS[0-9]{1,10})"};
};

const Compiled& compiled() {
    // Simultaneous first calls wait for a single construction, as C++ guarantees for local
    // statics.
    static const Compiled c;
    return c;
}

bool full(const RE2& re, std::string_view s) {
    return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace

bool identifier(std::string_view s) {
    return full(compiled().identifier, s);
}
bool hostName(std::string_view s) {
    return full(compiled().hostName, s);
}
bool uuid(std::string_view s) {
    return full(compiled().uuid, s);
}
bool path(std::string_view s) {
    return full(compiled().path, s);
}
bool shortId(std::string_view s) {
    return full(compiled().shortId, s);
}
bool fingerprint(std::string_view s) {
    return full(compiled().fingerprint, s);
}
bool country(std::string_view s) {
    return full(compiled().country, s);
}
bool networkLabel(std::string_view s) {
    return full(compiled().networkLabel, s);
}

}  // namespace ovrin::base::patterns
