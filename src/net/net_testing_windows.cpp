// The fixtures' platform calls on Windows: Winsock and CreateProcess. Under
// Wine the peers the tests speak to (openssl, nghttpd) are the host's Linux
// programs: Wine starts a program that is not a Windows one but gives no
// handle to it, so a small shell script writes its process ID (or, for run(),
// its exit code) to a file, and stop() ends it with kill and waits until
// /proc no longer lists it.
// net/sockets.hpp brings Winsock and windows.h, in that order.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/wide_windows.hpp"
#include "net/net_testing_os.hpp"
#include "net/sockets.hpp"

namespace ovrin::net::testing::os {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Wine's own conversions between its drive paths and the host's paths.
using ToUnix = char*(CDECL*)(const wchar_t*);
using ToDos = wchar_t*(CDECL*)(const char*);
struct Wine {
    ToUnix toUnix = nullptr;
    ToDos toDos = nullptr;
};
const Wine& wine() {
    static const Wine w = [] {
        Wine w;
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        if (ntdll && kernel && GetProcAddress(ntdll, "wine_get_version")) {
            w.toUnix = reinterpret_cast<ToUnix>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
            w.toDos = reinterpret_cast<ToDos>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
        }
        if (!w.toUnix || !w.toDos) w = {};
        return w;
    }();
    return w;
}

std::string unixPath(const std::string& dos) {
    char* u = wine().toUnix(base::wide(dos).c_str());
    if (!u) return dos;
    std::string out(u);
    HeapFree(GetProcessHeap(), 0, u);
    return out;
}

fs::path dosPath(const std::string& unix) {
    wchar_t* d = wine().toDos(unix.c_str());
    if (!d) return {};
    fs::path out(d);
    HeapFree(GetProcessHeap(), 0, d);
    return out;
}

bool isDosPath(const std::string& a) {
    return a.size() >= 3 && std::isalpha(static_cast<unsigned char>(a[0])) && a[1] == ':' &&
           (a[2] == '\\' || a[2] == '/');
}

bool windowsProgram(const std::string& name) {
    if (!wine().toUnix) return true;
    return name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0;
}

std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + base::quoteArg(a);
    return line;
}

// Starts `argv` with its standard streams on NUL (the output in `out` when
// given); no other handle goes with it. False when it cannot start;
// `process` is null for the host's programs.
bool create(const std::string& app, const std::vector<std::string>& argv, const std::string& cwd,
            const std::string& out, HANDLE* process, DWORD* pid) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    HANDLE output = null;
    if (!out.empty()) {
        output = CreateFileW(base::wide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                             CREATE_ALWAYS, 0, nullptr);
        if (output == INVALID_HANDLE_VALUE) {
            CloseHandle(null);
            return false;
        }
    }
    HANDLE inherit[2] = {null, output};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<uint8_t> attrs(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    InitializeProcThreadAttributeList(list, 1, 0, &size);
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                              (output == null ? 1 : 2) * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = si.StartupInfo.hStdError = null;
    si.StartupInfo.hStdOutput = output;
    si.lpAttributeList = list;
    std::wstring line = base::wide(commandLine(argv));
    std::wstring wapp = base::wide(app), wcwd = base::wide(cwd);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(app.empty() ? nullptr : wapp.c_str(), line.data(), nullptr, nullptr,
                             TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                             cwd.empty() ? nullptr : wcwd.c_str(), &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(list);
    CloseHandle(null);
    if (output != null) CloseHandle(output);
    if (!ok) return false;
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pid) *pid = pi.dwProcessId;
    if (process)
        *process = pi.hProcess;
    else if (pi.hProcess)
        CloseHandle(pi.hProcess);
    return true;
}

// The host's program under Wine: the script writes its process ID to
// `pidFile` before it becomes the program, or runs it and writes its exit code
// to `statusFile`; its output goes to `o` when given.
constexpr const char* kScript =
    "p=$1 s=$2 d=$3 o=${4:-/dev/null}; shift 4\n"
    "[ -z \"$d\" ] || cd \"$d\" || exit 126\n"
    "exec </dev/null >\"$o\" 2>/dev/null\n"
    "if [ -n \"$s\" ]; then \"$@\"; echo $? >\"$s.part\"; mv \"$s.part\" \"$s\"; exit; fi\n"
    "echo $$ >\"$p.part\"; mv \"$p.part\" \"$p\"; exec \"$@\"\n";

// Named at random: Wine reuses small process IDs, and a file an earlier,
// killed test left behind must never be read as this one's.
fs::path controlFile(const char* kind) {
    return fs::temp_directory_path() / ("ovrin-child-" + base::randomId() + "." + kind);
}

bool startHost(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out,
               const fs::path& pidFile, const fs::path& statusFile) {
    std::vector<std::string> args = {"sh",
                                     "-c",
                                     kScript,
                                     "sh",
                                     pidFile.empty() ? "" : unixPath(pidFile.string()),
                                     statusFile.empty() ? "" : unixPath(statusFile.string()),
                                     cwd.empty() ? "" : unixPath(cwd),
                                     out.empty() ? "" : unixPath(out)};
    for (const auto& a : argv) args.push_back(isDosPath(a) ? unixPath(a) : a);
    return create(dosPath("/bin/sh").string(), args, {}, {}, nullptr, nullptr);
}

// Waits for a file the script writes; its first line, or empty after `wait`.
std::string awaitFile(const fs::path& f, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(f);
        std::string line;
        if (in && std::getline(in, line)) {
            in.close();
            std::error_code ec;
            fs::remove(f, ec);
            return line;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

int runHost(const std::vector<std::string>& argv, const std::string& out) {
    fs::path status = controlFile("status");
    if (!startHost(argv, {}, out, {}, status)) return -1;
    std::string code = awaitFile(status, 120s);
    return code.empty() ? -1 : std::atoi(code.c_str());
}

// Whether the host still runs `pid` (a zombie counts as ended).
bool hostAlive(long pid) {
    std::ifstream in(dosPath("/proc/" + std::to_string(pid) + "/stat"));
    std::string stat;
    if (!in || !std::getline(in, stat)) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

void start() {
    static const bool once = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)once;
}

Socket listenLoopback(uint16_t port, uint16_t* bound) {
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kNoSocket;
    // Exclusive, as a Linux listener is: no second socket binds the port.
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a = loopback(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
        closesocket(s);
        return kNoSocket;
    }
    int n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    if (bound) *bound = ntohs(a.sin_port);
    return static_cast<Socket>(s);
}

Socket accept(Socket listener) {
    SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

bool connectLoopback(uint16_t port) {
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    sockaddr_in a = loopback(port);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    return ok;
}

long recv(Socket s, void* buf, size_t len) {
    return ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf),
                  static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
}

long send(Socket s, const void* buf, size_t len) {
    return ::send(static_cast<SOCKET>(s), static_cast<const char*>(buf),
                  static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
}

void shutdownBoth(Socket s) {
    shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

void lingerZero(Socket s) {
    linger l{1, 0};
    setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
               sizeof l);
}

void close(Socket s) {
    if (s != kNoSocket) closesocket(static_cast<SOCKET>(s));
}

void stopListening(Socket s) {
    close(s);
}

void releaseListener(Socket) {}

Process spawn(const std::vector<std::string>& argv, const std::string& cwd,
              const std::string& out) {
    if (windowsProgram(argv[0])) {
        DWORD pid = 0;
        HANDLE h = nullptr;
        if (!create({}, argv, cwd, out, &h, &pid) || !h) return {};
        return {static_cast<std::intptr_t>(pid), reinterpret_cast<std::intptr_t>(h)};
    }
    fs::path pidFile = controlFile("pid");
    if (!startHost(argv, cwd, out, pidFile, {})) return {};
    std::string pid = awaitFile(pidFile, 10s);
    if (pid.empty()) return {};
    return {std::atol(pid.c_str()), -1};
}

void stop(Process& p) {
    if (p.handle != -1) {
        auto h = reinterpret_cast<HANDLE>(p.handle);
        TerminateProcess(h, 1);
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    } else if (p.id > 0) {
        runHost({"kill", "-TERM", std::to_string(p.id)}, {});
        for (auto end = std::chrono::steady_clock::now() + 10s;
             hostAlive(static_cast<long>(p.id)) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(10ms);
    }
    p = {};
}

int run(const std::vector<std::string>& argv, const std::string& out) {
    if (!windowsProgram(argv[0])) return runHost(argv, out);
    HANDLE h = nullptr;
    if (!create({}, argv, {}, out, &h, nullptr) || !h) return -1;
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return static_cast<int>(code);
}

std::string makeTempDir(const std::string& prefix) {
    // Forward slashes: the tests join names with "/".
    for (int i = 0;; ++i) {
        fs::path d = fs::temp_directory_path() /
                     (prefix + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(i));
        if (CreateDirectoryW(d.c_str(), nullptr)) return d.generic_string();
        if (GetLastError() != ERROR_ALREADY_EXISTS) return d.generic_string();
    }
}

void setEnv(const char* name, const char* value) {
    _putenv_s(name, value);
    SetEnvironmentVariableA(name, value);
}

void unsetEnv(const char* name) {
    _putenv_s(name, "");
    SetEnvironmentVariableA(name, nullptr);
}

}  // namespace ovrin::net::testing::os
