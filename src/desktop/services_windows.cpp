// Host services on Windows: the Run key (and Windows' own StartupApproved
// record of a disabled entry) for start at sign-in, DPAPI in the user's scope
// for the secrets, RtlGetVersion and the BIOS key for the device facts, the
// preferred UI languages, the routing module for the default-route interface
// and the shell's open verb.
//
// The project's headers before windows.h, whose "interface" macro they use as a name.
#include "desktop/services.hpp"
#include "routing/routing.hpp"
// The platform's after them.
#include <windows.h>
// windows.h first: the others build on its types.
#include <shellapi.h>
#include <wincrypt.h>

#include <vector>

#include "base/wide_windows.hpp"
#include "desktop/ntdll_windows.hpp"

namespace ovrin::desktop {

using base::narrow;
using base::wide;

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr wchar_t kEntry[] = L"OVRIN VPN";
constexpr DWORD kApprovedSize = 12;

struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

LONG open(HKEY root, const wchar_t* path, REGSAM access, Key& k) {
    return RegOpenKeyExW(root, path, 0, access, &k.h);
}

}  // namespace

Services::Services(ServicesConfig cfg) : cfg_(std::move(cfg)) {
    if (cfg_.Program.empty()) {
        std::vector<wchar_t> buf(32768);
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n > 0 && n < buf.size()) cfg_.Program = std::wstring(buf.data(), n);
    }
}

// ---- start at sign-in -------------------------------------------------------

bool Services::LaunchAtLogin() {
    Key run;
    if (open(HKEY_CURRENT_USER, kRunKey, KEY_QUERY_VALUE, run) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    if (RegQueryValueExW(run.h, kEntry, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    Key approved;
    if (open(HKEY_CURRENT_USER, kApprovedKey, KEY_QUERY_VALUE, approved) != ERROR_SUCCESS)
        return true;
    BYTE rec[kApprovedSize + 1]{};
    DWORD size = sizeof(rec);
    if (RegQueryValueExW(approved.h, kEntry, nullptr, nullptr, rec, &size) != ERROR_SUCCESS ||
        size != kApprovedSize)
        return true;
    // The time the user disabled the entry; zero while it is enabled.
    for (DWORD i = 4; i < kApprovedSize; ++i)
        if (rec[i] != 0) return false;
    return true;
}

base::Status Services::SetLaunchAtLogin(bool on) {
    Key run;
    HKEY made = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &made, nullptr);
    if (rc != ERROR_SUCCESS) return base::failSystem("launch at login", static_cast<DWORD>(rc));
    run.h = made;
    if (!on) {
        rc = RegDeleteValueW(run.h, kEntry);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            return base::failSystem("launch at login", static_cast<DWORD>(rc));
        return {};
    }
    if (cfg_.Program.empty()) return base::fail("launch at login: the program's path is unknown");
    // Turning it on also undoes a disabling in Windows' startup settings.
    Key approved;
    if (open(HKEY_CURRENT_USER, kApprovedKey, KEY_SET_VALUE, approved) == ERROR_SUCCESS)
        RegDeleteValueW(approved.h, kEntry);
    std::wstring command = L"\"" + cfg_.Program.wstring() + L"\" -hidden";
    rc = RegSetValueExW(run.h, kEntry, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return base::failSystem("launch at login", static_cast<DWORD>(rc));
    return {};
}

// ---- protection -----------------------------------------------------------------

namespace {

base::Result<std::string> dpapi(bool protect, std::string_view in) {
    DATA_BLOB src{static_cast<DWORD>(in.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
    DATA_BLOB out{};
    BOOL ok = protect ? CryptProtectData(&src, nullptr, nullptr, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN, &out)
                      : CryptUnprotectData(&src, nullptr, nullptr, nullptr, nullptr,
                                           CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok) return base::failSystem(protect ? "protect" : "unprotect", GetLastError());
    std::string result(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return result;
}

}  // namespace

base::Result<std::string> Services::Protect(std::string_view plain) {
    return dpapi(true, plain);
}

base::Result<std::string> Services::Unprotect(std::string_view sealed) {
    return dpapi(false, sealed);
}

// ---- device facts -------------------------------------------------------------

desktop::Device Services::Device() {
    desktop::Device d;
    // RtlGetVersion tells the truth where GetVersionEx is shimmed.
    OsVersionInfo v{};
    v.size = sizeof(v);
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto get = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (get) get(&v);
    }
    d.OSVersion =
        osVersion(static_cast<int>(v.major), static_cast<int>(v.minor), static_cast<int>(v.build));
    d.Name = "Windows PC";
    Key bios;
    if (open(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\BIOS", KEY_QUERY_VALUE, bios) ==
        ERROR_SUCCESS) {
        wchar_t buf[512]{};
        DWORD size = sizeof(buf) - sizeof(wchar_t);
        DWORD type = 0;
        if (RegQueryValueExW(bios.h, L"SystemProductName", nullptr, &type,
                             reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
            type == REG_SZ)
            d.Model = clean(narrow(std::wstring_view(buf, wcsnlen(buf, size / sizeof(wchar_t)))));
    }
    if (!d.Model.empty()) d.Name = d.Model;
    return d;
}

std::vector<std::string> Services::Languages() {
    ULONG count = 0, size = 0;
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0)
        return {};
    std::vector<wchar_t> buf(size);
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buf.data(), &size)) return {};
    // A list of names, each ending in a zero, the list in another.
    std::vector<std::string> out;
    for (const wchar_t* p = buf.data(); *p; p += wcslen(p) + 1) out.push_back(narrow(p));
    return out;
}

NetInterface Services::Interface() {
    auto [type, found] = routing::Interface();
    return {type, found};
}

// ---- opening ------------------------------------------------------------------

base::Status Services::Open(std::string_view target) {
    if (target.empty()) return base::fail("open: nothing to open");
    std::wstring t = wide(target);
    auto rc = reinterpret_cast<intptr_t>(
        ShellExecuteW(nullptr, L"open", t.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values above 32 mean success; below, the old error numbers.
    if (rc <= 32) return base::failSystem("open", static_cast<DWORD>(rc));
    return {};
}

}  // namespace ovrin::desktop
