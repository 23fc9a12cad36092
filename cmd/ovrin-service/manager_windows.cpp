// The Windows service control manager: the service runs as LocalSystem in its
// own process, starts with the system after the Base Filtering Engine, and is
// restarted by the recovery actions when it fails. Failures go to the
// Application event log under the service's name.
#include <windows.h>
// windows.h first: the others build on its types.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/wide_windows.hpp"
#include "manager.hpp"

namespace ovrin::service {

using base::wide;
namespace fs = std::filesystem;
using base::fail;
using base::failSystem;

// Marks a process that outlived stopWait, as distinct from a system call that failed.
const base::Error kDidNotStop = base::Error::sentinel("the service did not stop");

namespace {

// Owns one service manager handle and closes it on every way out. A copy would close it twice, so
// copying is off. Null is allowed and means that an open failed.
struct ScHandle {
    SC_HANDLE h = nullptr;
    explicit ScHandle(SC_HANDLE v = nullptr) : h(v) {}
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
};

// A configured path wins. The buffer holds the longest path Windows supports; a returned length
// equal to its size means that the path was cut off, which is an error and not a shorter path.
base::Result<fs::path> executable(const Manager& m) {
    if (!m.executable.empty()) return m.executable;
    std::vector<wchar_t> buf(32768);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return failSystem("executable path", GetLastError());
    return fs::path(std::wstring(buf.data(), n));
}

// Shared by registering and removing, so both work on the same key.
std::wstring eventKey(const std::string& name) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + wide(name);
}

// The event source, written as the standard "EventCreate" messages and the
// error type alone; an existing source is left as it is.
base::Status registerSource(const std::string& name) {
    HKEY key = nullptr;
    DWORD how = 0;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventKey(name).c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, &how);
    if (rc != ERROR_SUCCESS) return failSystem("event source", static_cast<DWORD>(rc));
    // The call opens or creates, and only this value tells which. install ignores the error, so
    // repeating it over an existing source still succeeds.
    if (how == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        return fail("event source " + name + " exists already");
    }
    // The variable is expanded by whoever reads the value, hence REG_EXPAND_SZ. sizeof includes
    // the terminating zero, which belongs to a registry string.
    static const wchar_t file[] = L"%SystemRoot%\\System32\\EventCreate.exe";
    DWORD types = EVENTLOG_ERROR_TYPE;
    rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(file), sizeof(file));
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&types), sizeof(types));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return failSystem("event source", static_cast<DWORD>(rc));
    return {};
}

// The settings kept in the service's second configuration block.
// The firewall's rules name the service by its SID, so without the SID type
// the service cannot block anything: both are part of the configuration.
base::Status configure(SC_HANDLE svc, const std::wstring& description) {
    SERVICE_DESCRIPTIONW d{const_cast<wchar_t*>(description.c_str())};
    if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d))
        return failSystem("service description", GetLastError());
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_SERVICE_SID_INFO, &sid)) {
        DWORD err = GetLastError();
        // A manager without service SIDs at all (Wine's) cannot be given one;
        // the firewall then refuses to block ("no service SID") rather than
        // block nothing, so the service is still installed.
        if (err != ERROR_INVALID_LEVEL) return failSystem("service SID type", err);
        std::fprintf(stderr, "install: %s; this service manager has no service SIDs\n",
                     base::Error::system("service SID type", err).message().c_str());
    }
    return {};
}

// Recovery settings that cannot be changed stay as they were; the console says so.
void recovery(SC_HANDLE svc, DWORD level, void* info, const char* what) {
    if (!ChangeServiceConfig2W(svc, level, info))
        std::fprintf(stderr, "install: %s; left as it was\n",
                     base::Error::system(what, GetLastError()).message().c_str());
}

// The caller owns the handle and wraps it in ScHandle at once.
base::Result<SC_HANDLE> connect(DWORD access) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, access);
    if (!scm) return failSystem("service manager", GetLastError());
    return scm;
}

}  // namespace

base::Status install(const Manager& m) {
    auto exe = executable(m);
    if (!exe) return std::unexpected(exe.error());
    std::wstring path = wide(quoteArg(exe->string()));
    auto scm = connect(SC_MANAGER_ALL_ACCESS);
    if (!scm) return std::unexpected(scm.error());
    ScHandle manager(*scm);

    std::wstring name = wide(m.name);
    std::wstring display = wide(kDisplayName);
    std::wstring description = wide(kDescription);
    static const wchar_t deps[] = L"BFE\0";  // a list: each name ends, and so does the list
    ScHandle svc(OpenServiceW(manager.h, name.c_str(), SERVICE_ALL_ACCESS));
    if (!svc.h) {
        svc.h = CreateServiceW(manager.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                               path.c_str(), nullptr, nullptr, deps, nullptr, nullptr);
        if (!svc.h) return failSystem("create service " + m.name, GetLastError());
    } else {
        // Rewritten in place; the account, error control and the rest stay.
        DWORD need = 0;
        QueryServiceConfigW(svc.h, nullptr, 0, &need);
        std::vector<uint8_t> buf(std::max<DWORD>(need, sizeof(QUERY_SERVICE_CONFIGW)));
        if (!QueryServiceConfigW(svc.h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                 static_cast<DWORD>(buf.size()), &need))
            return failSystem("service configuration", GetLastError());
        if (!ChangeServiceConfigW(svc.h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                  path.c_str(), nullptr, nullptr, deps, nullptr, nullptr,
                                  display.c_str()))
            return failSystem("service configuration", GetLastError());
    }
    if (auto st = configure(svc.h, description); !st) return st;
    (void)registerSource(m.name);

    // A stop with a non-zero exit code counts as a failure, and failures
    // restart the service: after 1 s, 5 s, then 60 s.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    recovery(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag, "failure actions flag");
    SC_ACTION actions[3] = {
        {SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = 900;
    fa.cActions = 3;
    fa.lpsaActions = actions;
    recovery(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa, "recovery actions");

    if (!StartServiceW(svc.h, 0, nullptr)) {
        DWORD err = GetLastError();
        if (err != ERROR_SERVICE_ALREADY_RUNNING)
            return base::failWrap("start", base::Error::system("start service", err));
    }
    return {};
}

// Sends the stop and then waits for the process, because ControlService returns before the process
// has gone.
base::Status stop(const Manager& m) {
    auto scm = connect(SC_MANAGER_CONNECT);
    if (!scm) return std::unexpected(scm.error());
    ScHandle manager(*scm);
    SC_HANDLE opened =
        OpenServiceW(manager.h, wide(m.name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!opened) {
        DWORD err = GetLastError();
        // A service that is not installed counts as stopped.
        if (err == ERROR_SERVICE_DOES_NOT_EXIST) return {};
        return failSystem("open service " + m.name, err);
    }
    ScHandle svc(opened);
    SERVICE_STATUS_PROCESS sp{};
    DWORD need = 0;
    if (!QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp),
                              sizeof(sp), &need))
        return failSystem("service status", GetLastError());
    // Held before the stop, so the end is seen even if the number is reused.
    HANDLE proc = sp.dwProcessId ? OpenProcess(SYNCHRONIZE, FALSE, sp.dwProcessId) : nullptr;
    SERVICE_STATUS st{};
    // An inactive service is no failure, but its process may still be finishing, so the wait below
    // applies to it as well.
    if (!ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) {
        DWORD err = GetLastError();
        if (err != ERROR_SERVICE_NOT_ACTIVE) {
            if (proc) CloseHandle(proc);
            return failSystem("stop service", err);
        }
    }
    // No process was running or could be opened, so there is nothing to wait on.
    if (!proc) return {};
    DWORD wait = WaitForSingleObject(proc, static_cast<DWORD>(m.stopWait.count()));
    CloseHandle(proc);
    if (wait != WAIT_OBJECT_0) return fail(kDidNotStop);
    return {};
}

// The service entry goes last: if an earlier step returns an error, the service is still
// registered and uninstall can be run again.
base::Status uninstall(const Manager& m) {
    if (auto st = stop(m); !st) return st;
    auto scm = connect(SC_MANAGER_CONNECT);
    if (!scm) return std::unexpected(scm.error());
    ScHandle manager(*scm);
    // Asks for the right to delete and no more, since stop used a handle of its own.
    SC_HANDLE opened = OpenServiceW(manager.h, wide(m.name).c_str(), DELETE);
    if (!opened) {
        DWORD err = GetLastError();
        // Returns before the purge, so nothing is cleaned up for a service that does not exist.
        if (err == ERROR_SERVICE_DOES_NOT_EXIST) return {};
        return failSystem("open service " + m.name, err);
    }
    ScHandle svc(opened);
    if (m.purge) m.purge();
    // The result is ignored, as the key may already be gone.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventKey(m.name).c_str());
    // Wintun takes its driver off the system only when no adapter uses it.
    if (HMODULE wintun =
            LoadLibraryExW(L"wintun.dll", nullptr,
                           LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        using DeleteDriver = BOOL(WINAPI*)();
        // A library without this export is simply unloaded again.
        if (auto del = reinterpret_cast<DeleteDriver>(
                reinterpret_cast<void*>(GetProcAddress(wintun, "WintunDeleteDriver"))))
            del();
        FreeLibrary(wintun);
    }
    // This only marks the service; Windows removes the entry once the last open handle to it is
    // closed.
    if (!DeleteService(svc.h)) return failSystem("delete service " + m.name, GetLastError());
    return {};
}

void report(std::string_view text) {
    HANDLE src = RegisterEventSourceW(nullptr, wide(kName).c_str());
    // With no log to write to, the failure is dropped silently.
    if (!src) return;
    std::wstring t = wide(text);
    const wchar_t* strings[1] = {t.c_str()};
    // Event 1 with a single string: the EventCreate messages registered at install show that
    // string as the whole text.
    ReportEventW(src, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(src);
}

bool startedByManager() {
    // A service is a child of services.exe; anything else is a console start.
    DWORD self = GetCurrentProcessId(), parent = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the size is set beforehand.
    e.dwSize = sizeof(e);
    std::vector<PROCESSENTRY32W> all;
    // The whole list is collected first, because a parent can stand before or after its child in
    // it.
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) all.push_back(e);
    CloseHandle(snap);
    for (const auto& p : all)
        if (p.th32ProcessID == self) parent = p.th32ParentProcessID;
    // Still 0 when this process was not found or has no parent recorded.
    if (parent == 0) return false;
    // A parent that has already exited has no entry, and the start then counts as a console start.
    for (const auto& p : all)
        if (p.th32ProcessID == parent) return _wcsicmp(p.szExeFile, L"services.exe") == 0;
    return false;
}

}  // namespace ovrin::service
