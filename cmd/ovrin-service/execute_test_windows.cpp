// Execute as the service control manager drives it: states, controls and the
// pipe served in between, with a session stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "execute_windows.hpp"
#include "manager.hpp"
// After the project's headers: windows.h defines "interface".
#include <windows.h>

namespace ovrin::service {
namespace {

// Each test serves a pipe of its own, named through the environment variable that both the
// listener and Dial depend on here. Execute reports from its own thread in the first test, so the
// recorded states sit behind a mutex.
class serviceExecute : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps parallel test runs apart and the counter keeps the tests of one run
        // apart.
        where_ = R"(\\.\pipe\ovrin-execute-)" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(++n_);
        _putenv_s(pipe::kPathVariable, where_.c_str());
    }
    void TearDown() override { _putenv_s(pipe::kPathVariable, ""); }

    // Returns a copy, so callers can walk it without the lock while the service thread adds more.
    std::vector<Reported> seen() {
        std::lock_guard lock(mu_);
        return reported_;
    }
    Report recorder() {
        return [this](const Reported& r) {
            std::lock_guard lock(mu_);
            reported_.push_back(r);
        };
    }
    // Polls for about 3 s (300 rounds of 10 ms). It searches the whole history, so a state that
    // has already passed still counts.
    bool waitFor(uint32_t state) {
        for (int i = 0; i < 300; ++i) {
            for (const auto& r : seen())
                if (r.state == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string where_;
    static inline int n_ = 0;
    std::mutex mu_;
    std::vector<Reported> reported_;
};

TEST_F(serviceExecute, ServesBetweenRunningAndStopAndClosesTheSession) {
    Changes changes;
    std::atomic<bool> closed{false};
    // The handler puts the operation and the client into Status, so one reply shows that both
    // reached it.
    auto serving = [&](std::function<void()>) {
        Serving s;
        s.handler = [](const std::string& client, uint32_t, const ipc::Request& req) {
            ipc::State st;
            st.V = ipc::kVersion;
            st.Build = "test";
            st.Status = req.Op + " by " + client;
            return st;
        };
        s.close = [&] { closed = true; };
        return s;
    };
    std::atomic<uint32_t> code{99};
    // Execute blocks until a stop request, so it needs its own thread. The initial 99 cannot be
    // mistaken for the expected 0.
    std::thread t([&] { code = Execute(changes, recorder(), serving); });
    ASSERT_TRUE(waitFor(SERVICE_RUNNING));

    auto conn = pipe::Dial();
    ASSERT_TRUE(conn) << conn.error().message();
    ipc::Request req;
    req.V = ipc::kVersion;
    req.Op = "state";
    auto st = ipc::Call(**conn, req);
    ASSERT_TRUE(st) << st.error().message();
    // rfind from position 0 is a prefix test: the client arrives as a Windows SID string, whose
    // start is the same for all accounts.
    EXPECT_EQ(st->Status.rfind("state by S-1-", 0), 0u) << st->Status;

    changes.push(SERVICE_CONTROL_INTERROGATE);
    changes.push(SERVICE_CONTROL_PAUSE);  // not accepted: ignored
    changes.push(SERVICE_CONTROL_STOP);
    // After the join no more reports can come, so the checks below see the final list.
    t.join();
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(closed);

    auto r = seen();
    // Start pending, running, the interrogation's answer and stop pending; the pause between them
    // adds no entry.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].state, static_cast<uint32_t>(SERVICE_START_PENDING));
    EXPECT_EQ(r[0].accepts, 0u);
    EXPECT_EQ(r[1].state, static_cast<uint32_t>(SERVICE_RUNNING));
    EXPECT_EQ(r[1].accepts, static_cast<uint32_t>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_EQ(r[2].state, r[1].state);  // the interrogation's answer
    EXPECT_EQ(r[3].state, static_cast<uint32_t>(SERVICE_STOP_PENDING));
    EXPECT_EQ(r[3].waitHint, kStopHintMs);
    // Nothing serves the pipe once stopped.
    EXPECT_FALSE(pipe::Dial());
}

TEST_F(serviceExecute, AListenerThatCannotBeMadeEndsWithPipeBusy) {
    // Holding the name first makes Execute's own listen fail.
    auto taken = pipe::Listener::listen(where_);
    ASSERT_TRUE(taken) << taken.error().message();
    Changes changes;
    bool made = false;
    uint32_t code = Execute(changes, recorder(), [&](std::function<void()>) {
        made = true;
        return Serving{};
    });
    EXPECT_EQ(code, kPipeFailed);
    // The listener comes before the session, so a failed listen leaves no session to close and no
    // running state reported.
    EXPECT_FALSE(made);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].state, static_cast<uint32_t>(SERVICE_START_PENDING));
}

TEST(serviceInstall, QuotesTheExecutableAsACommandLineDoes) {
    // Backslashes double only in front of a quote. In the fourth case the last one precedes the
    // closing quote, so one becomes two; in the fifth, two before an inner quote become four, plus
    // one that escapes the quote. An empty argument still needs its pair of quotes to exist.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"(C:\OVRIN\ovrin-service.exe)", R"(C:\OVRIN\ovrin-service.exe)"},
        {R"(C:\Program Files\OVRIN VPN\ovrin-service.exe)",
         R"("C:\Program Files\OVRIN VPN\ovrin-service.exe")"},
        {R"(C:\odd "name"\x.exe)", R"("C:\odd \"name\"\x.exe")"},
        {R"(C:\a b\)", R"("C:\a b\\")"},
        {R"(C:\a b\\"c)", R"("C:\a b\\\\\"c")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteArg(c.in), c.out) << c.in;
}

TEST(serviceInstall, EventTextCarriesTheNumberNotTheMessage) {
    // The label comes from the caller; the error's own "listen" is dropped and only its number 5
    // stays.
    EXPECT_EQ(reportText("pipe", base::Error::system("listen", ERROR_ACCESS_DENIED)),
              "pipe: error 5");
    EXPECT_EQ(reportText("block", base::Error("no filter engine")), "block");
}

}  // namespace
}  // namespace ovrin::service
