// The engine against the real service over its Unix socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "base/file.hpp"
#include "desktop/engine.hpp"
#include "desktop/services.hpp"
#include "desktop/testing.hpp"
#include "ipc/framing.hpp"
#include "pipe/pipe.hpp"

using namespace ovrin;
using namespace ovrin::desktop;
using namespace ovrin::desktop::testing;
using namespace std::chrono_literals;

namespace {

// Runs the service binary as a child process. The destructor calls stop() as well, so the child is
// ended even when a failed assertion leaves the test early.
struct Service {
    pid_t pid = -1;
    void start(const std::string& where) {
        pid = ::fork();
        if (pid == 0) {
            ::setenv(pipe::kPathVariable, where.c_str(), 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(OVRIN_SERVICE_BINARY, "ovrin-service", "run", static_cast<char*>(nullptr));
            // Reached only if exec failed. _exit ends the forked copy at once, without running the
            // exit handlers it inherited from the test process.
            _exit(127);
        }
    }
    // Waiting for the child means it is really gone before start() runs again on the same path.
    // Setting pid back to -1 turns a second stop(), such as the destructor's, into a no-op.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Service() { stop(); }
};

// Tries f up to 600 times, 10 ms apart, so it waits about six seconds before one last try decides
// the result.
template <typename F>
bool eventually(F f) {
    for (int i = 0; i < 600; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

}  // namespace

TEST(appEngineService, PollsTheRealService) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service's endpoint needs root";
    TempDir d;
    ::chmod(d.path.c_str(), 0755);
    // This process and the forked child both put this path in the environment, so client and
    // service meet at the same socket.
    auto where = (d.path / "run" / "pipe").string();
    ::setenv(pipe::kPathVariable, where.c_str(), 1);
    ServicesConfig cfg;
    cfg.StateDir = d.path / "state";
    Services services(cfg);
    TestHost h;
    // The engine's requests go through the real client code here instead of a scripted answer.
    h.service = [&](const ipc::Request& r) { return services.Service(r); };
    Timing t;
    t.PollFast = t.PollSlow = 20ms;
    FakeClock c;
    auto e = std::move(*Engine::New(
        {.Dir = d.path / "state", .Version = "1.0.4", .Host = &h, .Timing = t, .Now = c.clock()}));

    Service svc;
    svc.start(where);
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    // The thread holds its own copy of the context. Run uses the engine until cancel() is called,
    // so the join has to come before e is destroyed.
    std::thread loop([&, ctx = ctx] { e->Run(ctx); });
    ASSERT_TRUE(eventually([&] { return e->Tunnel().Service; }));
    auto first = e->stateCopy();
    EXPECT_EQ(first.Status, "disconnected");
    EXPECT_EQ(first.Run.size(), 26u);

    // This build of the service cannot run a tunnel: the refusal comes back as an error.
    EXPECT_TRUE(e->Start("fra1", "normal", std::nullopt).error().is(kNothingStored));
    // This start request has no Start record and goes past the engine, which has just refused for
    // want of a kept config. The kInvalid error must come back through Services with its identity
    // intact.
    ipc::Request tryReq;
    tryReq.V = 1;
    tryReq.Op = "start";
    auto refused = services.Service(tryReq);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ipc::kInvalid));

    svc.stop();
    // Only the polling loop can notice that the service has gone. No tunnel was up, so the status
    // stays disconnected.
    ASSERT_TRUE(eventually([&] { return !e->Tunnel().Service; }));
    EXPECT_EQ(e->Tunnel().Status, "disconnected");

    svc.start(where);
    ASSERT_TRUE(eventually([&] { return e->Tunnel().Service; }));
    // A new service process reports a new Run value, which is how a restart can be told from a
    // short silence.
    EXPECT_NE(e->stateCopy().Run, first.Run);
    ASSERT_TRUE(e->SignOut(false));  // "stop" is answered
    cancel();
    loop.join();
    ::unsetenv(pipe::kPathVariable);
}
