#include <windows.h>

#include "base/thread.hpp"

namespace ovrin::base {

void nameThread(const std::string& name) {
    // Windows 10 1607 and later; looked up so the headers' target version
    // does not matter.
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const Fn set = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set) return;
    std::wstring wide(name.begin(), name.end());
    (void)set(GetCurrentThread(), wide.c_str());
}

}  // namespace ovrin::base
