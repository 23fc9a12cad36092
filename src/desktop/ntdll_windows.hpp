// RtlGetVersion of ntdll, which the user-mode headers of mingw-w64 do not
// declare: it fills an OSVERSIONINFOW-shaped record and returns an NTSTATUS.
#pragma once

#include <windows.h>

namespace ovrin::desktop {

struct OsVersionInfo {
    ULONG size;  // set by the caller to sizeof(OsVersionInfo)
    ULONG major;
    ULONG minor;
    ULONG build;
    ULONG platform;
    WCHAR servicePack[128];
};

using RtlGetVersionFn = LONG(WINAPI*)(OsVersionInfo*);

}  // namespace ovrin::desktop
