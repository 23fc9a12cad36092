// The shared validation patterns, compiled once. All match the whole text.
#pragma once

#include <string_view>

namespace ovrin::base::patterns {

bool identifier(std::string_view s);    // ^[A-Za-z0-9_-]{1,64}$  machine and location ids
bool hostName(std::string_view s);      // ^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$
bool uuid(std::string_view s);          // ^[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}$
bool path(std::string_view s);          // ^/[A-Za-z0-9/_.-]{0,127}$
bool shortId(std::string_view s);       // ^([0-9a-f]{2}){0,8}$
bool fingerprint(std::string_view s);   // ^[a-z]{2,16}$
bool country(std::string_view s);       // ^[A-Z]{2}$
bool networkLabel(std::string_view s);  // ^(other|AS[0-9]{1,10})$

}  // namespace ovrin::base::patterns
