// The project's headers before windows.h, whose "interface" macro they use as a name.
#include "execute_windows.hpp"
#include "manager.hpp"
#include "platform/core.hpp"
#include "run.hpp"
// The platform's after them.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace ovrin::service {

void Changes::push(uint32_t control) {
    std::lock_guard lock(mu_);
    q_.push_back(control);
    cv_.notify_all();
}

void Changes::end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
}

std::optional<uint32_t> Changes::pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    uint32_t c = q_.front();
    q_.pop_front();
    return c;
}

void purge() {
    platform::Purge();
}

namespace {

// Closes the serving and waits up to kStopWait for the session to end its
// run; a hang there does not hold up the stop.
void shut(const Serving& serving) {
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([done, close = serving.close] {
        close();
        std::lock_guard lock(done->mu);
        done->done = true;
        done->cv.notify_all();
    }).detach();
    std::unique_lock lock(done->mu);
    done->cv.wait_for(lock, kStopWait, [&] { return done->done; });
}

}  // namespace

uint32_t Execute(Changes& changes, const Report& status,
                 const std::function<Serving(std::function<void()> abort)>& makeServing) {
    Reported now{SERVICE_START_PENDING, 0, 0};
    status(now);
    auto listener = pipe::Listener::listen(pipe::path());
    if (!listener) {
        report("pipe", listener.error());
        return kPipeFailed;
    }
    // Read by the hang guard from the session's timer.
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    Serving serving = makeServing([stopping] {
        if (*stopping) return;
        report("a start or a stop hangs");
        std::fflush(nullptr);
        ::_exit(1);
    });
    std::thread server([&] { serve(**listener, serving.handler); });
    now = {SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0};
    status(now);

    for (;;) {
        auto c = changes.pop();
        if (c && *c == SERVICE_CONTROL_INTERROGATE) {
            status(now);
            continue;
        }
        if (c && *c != SERVICE_CONTROL_STOP && *c != SERVICE_CONTROL_SHUTDOWN) continue;
        if (c) status({SERVICE_STOP_PENDING, 0, kStopHintMs});
        // Connections in progress finish on their own.
        (*listener)->close();
        server.join();
        *stopping = true;
        if (c) shut(serving);
        return 0;
    }
}

namespace {

// The dispatcher's side: one service in this process.
SERVICE_STATUS_HANDLE gStatus = nullptr;
Changes* gChanges = nullptr;
DWORD gCheckPoint = 0;

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    if (gChanges) gChanges->push(code);
    return NO_ERROR;
}

void tell(const Reported& r, DWORD exitCode = NO_ERROR) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = r.state;
    s.dwControlsAccepted = r.accepts;
    s.dwWin32ExitCode = exitCode;
    s.dwWaitHint = r.waitHint;
    s.dwCheckPoint = r.state == SERVICE_STOP_PENDING ? ++gCheckPoint : 0;
    SetServiceStatus(gStatus, &s);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    static Changes changes;
    gChanges = &changes;
    std::wstring name(kName.begin(), kName.end());
    gStatus = RegisterServiceCtrlHandlerExW(name.c_str(), control, nullptr);
    if (!gStatus) return;
    uint32_t code = Execute(
        changes, [](const Reported& r) { tell(r); },
        [](std::function<void()> abort) {
            return makeServing(RunOptions{.service = true}, std::move(abort));
        });
    tell({SERVICE_STOPPED, 0, 0}, code);
}

HANDLE gStop = nullptr;

BOOL WINAPI consoleStop(DWORD) {
    SetEvent(gStop);
    return TRUE;
}

}  // namespace

int run(const RunOptions& opts) {
    if (opts.service) {
        std::wstring name(kName.begin(), kName.end());
        SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherW(table)) return 1;
        return 0;
    }
    auto listener = pipe::Listener::listen(pipe::path());
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().message().c_str());
        return 1;
    }
    Serving serving = makeServing(opts, nullptr);
    std::thread server([&] { serve(**listener, serving.handler); });
    std::fprintf(stderr, "listening %s\n", kBuild);
    // Ctrl-C, Ctrl-Break and the console closing end the run as a stop does,
    // so a tunnel's block is lifted on the way out.
    gStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(consoleStop, TRUE);
    WaitForSingleObject(gStop, INFINITE);
    (*listener)->close();
    server.join();
    shut(serving);
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace ovrin::service
