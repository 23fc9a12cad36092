// HTTP header maps as both HTTP versions hand them to callers: canonical names
// ("Content-Type"), several values per name in the order received.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::net {

using Header = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type". A name holding a byte that is not a token
// character is returned unchanged, so odd names are never merged by accident.
std::string canonicalHeaderKey(std::string_view name);

// The first value under `name` (any case), or empty.
std::string headerValue(const Header& h, std::string_view name);
// Appends `value` under the canonical form of `name`.
void headerAdd(Header& h, std::string_view name, std::string value);

}  // namespace ovrin::net
