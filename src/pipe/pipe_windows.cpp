// The endpoint is the named pipe \\.\pipe\ZizerOVU in byte mode. Its security
// descriptor makes LocalSystem its owner, refuses network logons and lets
// interactive users read and write without creating instances of their own;
// the first instance is created exclusively, so a second service (or a
// squatter that came first) is noticed. Identities come from the pipe
// (client process ID, impersonation) and the process tokens.
#include <windows.h>
// windows.h first: the others build on its types.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/wide_windows.hpp"
#include "pipe/pipe.hpp"

namespace ovrin::pipe {

using base::narrow;
using base::wide;

const std::string_view kDefaultPath = R"(\\.\pipe\ZizerOVU)";
const std::string_view kSystem = "S-1-5-18";

namespace {

using base::fail;
using base::failSystem;

constexpr DWORD kBufferSize = 65536;
// Read and write data, extended attributes and attributes, read control,
// synchronise: everything a client needs, and not the right to add instances.
constexpr DWORD kClientAccess = 0x12019b;
constexpr DWORD kQueryLimitedSynchronize = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

HANDLE asHandle(intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE v = nullptr) : h(v) {}
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    explicit operator bool() const { return h && h != INVALID_HANDLE_VALUE; }
};

// The SID of a token's user in string form, empty on any failure.
std::string sidOf(HANDLE token) {
    DWORD need = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    if (need == 0) return {};
    std::vector<uint8_t> buf(need);
    if (!GetTokenInformation(token, TokenUser, buf.data(), need, &need)) return {};
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) return {};
    std::string out = narrow(text);
    LocalFree(text);
    return out;
}

// Overlapped reads and writes on a pipe handle, each bounded by the deadline.
class PipeStream : public base::Stream {
  public:
    explicit PipeStream(HANDLE h) : h_(h) {}
    ~PipeStream() override { close(); }

    base::Result<size_t> read(std::span<uint8_t> buf) override {
        DWORD n = 0;
        if (auto st = io(false, buf.data(), clamp(buf.size()), n); !st) {
            if (st.error().osError() == ERROR_BROKEN_PIPE ||
                st.error().osError() == ERROR_PIPE_NOT_CONNECTED)
                return fail(base::kEndOfStream);
            return std::unexpected(st.error());
        }
        if (n == 0 && !buf.empty()) return fail(base::kEndOfStream);
        return static_cast<size_t>(n);
    }

    base::Status write(std::span<const uint8_t> buf) override {
        while (!buf.empty()) {
            DWORD n = 0;
            if (auto st = io(true, const_cast<uint8_t*>(buf.data()), clamp(buf.size()), n); !st)
                return st;
            buf = buf.subspan(n);
        }
        return {};
    }

    // A named pipe has no half-close; the requests and answers are framed.
    base::Status closeWrite() override { return {}; }

    void close() override {
        if (h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
            h_ = INVALID_HANDLE_VALUE;
        }
    }

    void setDeadline(std::optional<base::SteadyTime> deadline) override { deadline_ = deadline; }

  private:
    static DWORD clamp(size_t n) { return static_cast<DWORD>(std::min<size_t>(n, 1u << 30)); }

    base::Status io(bool writing, uint8_t* data, DWORD len, DWORD& done) {
        if (h_ == INVALID_HANDLE_VALUE) return fail("pipe closed");
        DWORD wait = INFINITE;
        if (deadline_) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - base::SteadyClock::now());
            if (left.count() <= 0) return fail(base::kDeadlineExceeded);
            wait = static_cast<DWORD>(std::min<int64_t>(left.count(), 1 << 30));
        }
        Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event) return failSystem("CreateEvent", GetLastError());
        OVERLAPPED ov{};
        ov.hEvent = event.h;
        BOOL ok = writing ? WriteFile(h_, data, len, nullptr, &ov)
                          : ReadFile(h_, data, len, nullptr, &ov);
        if (!ok && GetLastError() != ERROR_IO_PENDING)
            return failSystem(writing ? "pipe write" : "pipe read", GetLastError());
        DWORD waited = WaitForSingleObject(event.h, wait);
        if (waited != WAIT_OBJECT_0) {
            DWORD err = GetLastError();
            CancelIoEx(h_, &ov);
            // It may have completed as the wait ended: then its data counts.
            if (GetOverlappedResult(h_, &ov, &done, TRUE)) return {};
            if (waited == WAIT_FAILED) return failSystem("pipe wait", err);
            return fail(base::kDeadlineExceeded);
        }
        if (!GetOverlappedResult(h_, &ov, &done, FALSE))
            return failSystem(writing ? "pipe write" : "pipe read", GetLastError());
        return {};
    }

    HANDLE h_;
    std::optional<base::SteadyTime> deadline_;
};

base::Result<HANDLE> create(const std::wstring& name, bool first) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(kSecurityDescriptor).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr))
        return failSystem("security descriptor", GetLastError());
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE h = CreateNamedPipeW(
        name.c_str(), open,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &sa);
    DWORD err = GetLastError();
    LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) return failSystem("listen " + narrow(name), err);
    return h;
}

// Turns the restore privilege on while it lives, when the token holds it and
// it was off; the token is as before afterwards.
class RestorePrivilege {
  public:
    RestorePrivilege() {
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_))
            return;
        TOKEN_PRIVILEGES on{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
        if (!LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &on.Privileges[0].Luid)) return;
        DWORD size = sizeof before_;
        if (AdjustTokenPrivileges(token_, FALSE, &on, sizeof before_, &before_, &size) &&
            GetLastError() == ERROR_SUCCESS)
            held_ = true;  // ERROR_NOT_ALL_ASSIGNED: the token lacks it
    }
    ~RestorePrivilege() {
        if (held_ && before_.PrivilegeCount > 0)
            AdjustTokenPrivileges(token_, FALSE, &before_, 0, nullptr, nullptr);
        if (token_) CloseHandle(token_);
    }
    RestorePrivilege(const RestorePrivilege&) = delete;
    RestorePrivilege& operator=(const RestorePrivilege&) = delete;
    bool held() const { return held_; }

  private:
    HANDLE token_ = nullptr;
    TOKEN_PRIVILEGES before_{};
    bool held_ = false;
};

// LocalSystem may name itself as owner. Any other process (the service run in
// an administrator's console) may name only its own user or an owner group of
// its token, unless it uses the restore privilege an administrator holds; the
// owner stays LocalSystem, as the desktop program's Dial requires.
base::Result<HANDLE> instance(const std::wstring& name, bool first) {
    auto h = create(name, first);
    if (h || h.error().osError() != ERROR_INVALID_OWNER) return h;
    RestorePrivilege restore;
    if (!restore.held()) return h;
    return create(name, first);
}

}  // namespace

struct Listener::State {
    std::wstring name;
    HANDLE next;  // the instance waiting for the next client
    HANDLE wake;  // set by close()
};

Listener::Listener(std::unique_ptr<State> s, std::string path)
    : s_(std::move(s)), path_(std::move(path)) {}

Conn::Conn(intptr_t handle, std::string where)
    : io_(std::make_unique<PipeStream>(asHandle(handle))),
      handle_(handle),
      path_(std::move(where)) {}

Conn::~Conn() {
    close();
}

void Conn::close() {
    io_->close();
    handle_ = -1;
}

base::Result<std::unique_ptr<Listener>> Listener::listen(const std::string& where) {
    std::wstring name = wide(where);
    // An instance that is there already means another listener serves the
    // name. The exclusive first instance says so too, but not every
    // implementation of the API enforces it (Wine does not).
    if (WaitNamedPipeW(name.c_str(), NMPWAIT_NOWAIT) || GetLastError() == ERROR_SEM_TIMEOUT)
        return failSystem("listen " + where, ERROR_ACCESS_DENIED);
    auto first = instance(name, true);
    if (!first) return std::unexpected(first.error());
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!wake) {
        DWORD err = GetLastError();
        CloseHandle(*first);
        return failSystem("CreateEvent", err);
    }
    return std::unique_ptr<Listener>(
        new Listener(std::make_unique<State>(State{std::move(name), *first, wake}), where));
}

Listener::~Listener() {
    close();
    if (s_->next != INVALID_HANDLE_VALUE) CloseHandle(s_->next);
    CloseHandle(s_->wake);
}

void Listener::close() {
    if (closed_.exchange(true)) return;
    SetEvent(s_->wake);
}

base::Result<std::unique_ptr<Conn>> Listener::accept() {
    for (;;) {
        if (closed_) return fail(kClosed);
        if (s_->next == INVALID_HANDLE_VALUE) {
            auto h = instance(s_->name, false);
            if (!h) return std::unexpected(h.error());
            s_->next = *h;
        }
        Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event) return failSystem("CreateEvent", GetLastError());
        OVERLAPPED ov{};
        ov.hEvent = event.h;
        bool connected = ConnectNamedPipe(s_->next, &ov) != 0;
        DWORD err = GetLastError();
        if (!connected && err == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (!connected && err == ERROR_IO_PENDING) {
            HANDLE both[2] = {event.h, s_->wake};
            DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
            DWORD n = 0;
            if (r != WAIT_OBJECT_0) CancelIoEx(s_->next, &ov);
            connected = GetOverlappedResult(s_->next, &ov, &n, TRUE) != 0;
            err = GetLastError();
        }
        if (closed_) {
            // Nobody may reach the service through an instance of a closed listener.
            CloseHandle(s_->next);
            s_->next = INVALID_HANDLE_VALUE;
            return fail(kClosed);
        }
        HANDLE got = s_->next;
        s_->next = INVALID_HANDLE_VALUE;
        if (!connected) {
            // The client went away before it was served (ERROR_NO_DATA and
            // the like): this instance is spent, the next one takes its place.
            CloseHandle(got);
            if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) continue;
            return failSystem("accept", err);
        }
        // The next instance exists before this one is handed over, so the
        // name is never free for somebody else to take between accepts.
        if (auto h = instance(s_->name, false)) s_->next = *h;
        return std::make_unique<Conn>(reinterpret_cast<intptr_t>(got));
    }
}

base::Result<std::unique_ptr<Conn>> Dial(const std::string& where) {
    std::wstring name = wide(where);
    auto until = std::chrono::steady_clock::now() + kDialLimit;
    for (;;) {
        HANDLE h = CreateFileW(
            name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            auto conn = std::make_unique<Conn>(reinterpret_cast<intptr_t>(h), where);
            if (auto st = ownedBySystem(*conn); !st) return std::unexpected(st.error());
            return conn;
        }
        DWORD err = GetLastError();
        // Every instance busy is the only wait worth making: the service is
        // between accepts.
        if (err != ERROR_PIPE_BUSY) return failSystem("dial " + where, err);
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return failSystem("dial " + where, ERROR_SEM_TIMEOUT);
        WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left.count()));
    }
}

base::Status ownedBySystem(const Conn& conn) {
    if (conn.handle() == -1) return fail(kNoHandle);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(asHandle(conn.handle()), SE_KERNEL_OBJECT,
                               OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return failSystem("pipe owner", rc);
    bool system = owner && IsWellKnownSid(owner, WinLocalSystemSid);
    LocalFree(sd);
    if (!system) return fail(kNotService);
    return {};
}

uint32_t Process(const Conn& conn) {
    if (conn.handle() == -1) return 0;
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(asHandle(conn.handle()), &pid)) return 0;
    return pid;
}

std::string Owner(uint32_t pid) {
    if (pid == 0) return {};
    Handle proc(OpenProcess(kQueryLimitedSynchronize, FALSE, pid));
    if (!proc) return {};
    // Only a process that still runs has an owner worth counting.
    if (WaitForSingleObject(proc.h, 0) != WAIT_TIMEOUT) return {};
    HANDLE token = nullptr;
    if (!OpenProcessToken(proc.h, TOKEN_QUERY, &token)) return {};
    Handle t(token);
    return sidOf(t.h);
}

std::string Image(uint32_t pid) {
    if (pid == 0) return {};
    Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!proc) return {};
    std::vector<wchar_t> buf(32768);
    DWORD n = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(proc.h, 0, buf.data(), &n)) return {};
    return narrow(std::wstring_view(buf.data(), n));
}

base::Result<std::string> Client(const Conn& conn) {
    if (conn.handle() == -1) return fail(kNoHandle);
    // The calling thread takes the client's identity until RevertToSelf; the
    // connection task owns its thread, so nothing else runs on it meanwhile.
    if (!ImpersonateNamedPipeClient(asHandle(conn.handle())))
        return failSystem("ImpersonateNamedPipeClient", GetLastError());
    HANDLE token = nullptr;
    bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) != 0;
    DWORD err = GetLastError();
    std::string sid;
    if (opened) {
        sid = sidOf(token);
        CloseHandle(token);
    }
    // A thread that keeps the client's identity must do no further work: the
    // connection task ends without answering, and its thread with it.
    if (!RevertToSelf()) return fail("RevertToSelf");
    if (!opened) return failSystem("OpenThreadToken", err);
    if (sid.empty()) return fail("no user");
    return sid;
}

base::Status Admitted(const Conn&) {
    // The security descriptor already keeps out network logons and users
    // without an interactive logon; whoever reached the pipe is admitted.
    return {};
}

}  // namespace ovrin::pipe
