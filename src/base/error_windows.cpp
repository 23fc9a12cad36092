/*
 * Turns a Windows error number into an Error with the system's English text, or one like "error 5"
 * when FormatMessageA yields none.
 */
#include <windows.h>

#include "base/error.hpp"

namespace ovrin::base {

Error Error::system(std::string what, unsigned long code) {
    char buf[512];
    DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, sizeof buf, nullptr);
    std::string_view text(buf, n);
    // System messages usually end in a full stop and a line break, which would split a wrapped
    // text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.remove_suffix(1);
    std::string fallback = "error " + std::to_string(code);
    return withCode(std::move(what), text.empty() ? std::string_view(fallback) : text,
                    static_cast<int>(code));
}

}  // namespace ovrin::base
