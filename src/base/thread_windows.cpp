#include <windows.h>

#include "base/thread.hpp"

namespace ovrin::base {

void nameThread(const std::string& name) {
    std::wstring wide(name.begin(), name.end());
    (void)SetThreadDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace ovrin::base
