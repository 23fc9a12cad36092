// UTF-8 text to and from the UTF-16 the Windows API takes.
#pragma once

#include <string>
#include <string_view>

namespace ovrin::base {

std::wstring wide(std::string_view s);
std::string narrow(std::wstring_view w);

}  // namespace ovrin::base
