/*
 * Checks, without a network or an engine, how time budgets, probes and requests are handed down to
 * an engine. Lambdas take the engine's place and record their arguments, so the tests can compare
 * exactly what was passed. TestCore makes setRunning public, which lets a test switch the running
 * engine on and off.
 */
#include <gtest/gtest.h>

#include "wincore/testing/test_core.hpp"

using namespace ovrin;
using namespace ovrin::wincore;
using namespace std::chrono_literals;

TEST(Millis, BudgetFromTheDeadline) {
    auto now = base::SteadyClock::now();
    // A context without a deadline gets the default of 5000 ms.
    EXPECT_EQ(millis(base::Context(), now), 5000);
    // Fractions are cut, so 1999 us gives 1. A deadline already 5 ms past still gives 1, never
    // zero or a negative number, and 90 s shows that the 5000 default is no upper limit.
    struct Case {
        base::Duration left;
        int64_t ms;
    } cases[] = {{1500ms, 1500}, {1999us, 1}, {2ms, 2}, {-5ms, 1}, {90s, 90000}};
    for (const auto& c : cases) {
        auto [ctx, cancel] = base::Context::withDeadline(base::Context(), now + c.left);
        EXPECT_EQ(millis(ctx, now), c.ms) << c.left.count();
        cancel();
    }
}

TEST(Probe, PicksTheRunningEngine) {
    TestCore core;
    EXPECT_TRUE(core.Probe(base::Context(), "api.test").error().is(kNothingRuns));
    std::string host;
    int port = 0;
    int64_t ms = 0;
    core.setRunning("tovo", {},
                    {.probe = [&](const std::string& h, int p, int64_t t) -> base::Status {
                        host = h;
                        port = p;
                        ms = t;
                        return base::fail("handshake failed");
                    }});
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 1500ms);
    auto st = core.Probe(ctx, "api.test");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "handshake failed");
    EXPECT_EQ(host, "api.test");
    EXPECT_EQ(port, 443);
    // Some time passes between creating the context and the call, so the budget is a little under
    // 1500; the loose lower bound allows for a slow machine.
    EXPECT_GT(ms, 1000);
    EXPECT_LE(ms, 1500);
    core.setRunning("");
    EXPECT_TRUE(core.Probe(base::Context(), "api.test").error().is(kNothingRuns));
}

TEST(TovoSender, RequestAndAnswerThroughTheProxyCore) {
    struct Call {
        std::string method, url, headers, body;
        int64_t ms = 0;
    } call;
    std::string answer =
        R"({"status":201,"headers":{"content-type":"text/plain","x-id":"a, b"},"body":"done"})";
    auto send = tovoSender([&](const std::string& m, const std::string& u, const std::string& h,
                               const std::string& b, int64_t ms) -> base::Result<std::string> {
        call = {m, u, h, b, ms};
        return answer;
    });
    hosts::Request req{.Method = "POST",
                       .Path = "/v1/connect",
                       .Body = "{}",
                       .Header = {{"Content-Type", "application/json"}, {"Authorization", "x"}},
                       .Timeout = 2500ms};
    auto r = send(base::Context(), "api.test", req, "=1.2.3.4");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.url, "https://api.test/v1/connect");
    // The headers travel as one JSON object sorted by name, whatever order the request listed them
    // in.
    EXPECT_EQ(call.headers, R"({"Authorization":"x","Content-Type":"application/json"})");
    EXPECT_EQ(call.body, "{}");
    EXPECT_EQ(call.ms, 2500);
    EXPECT_EQ(r->Status, 201);
    EXPECT_EQ(r->Body, "done");
    EXPECT_EQ(r->Header["Content-Type"], std::vector<std::string>{"text/plain"});
    // Names come back in canonical case, and a comma inside a value does not split it.
    EXPECT_EQ(r->Header["X-Id"], std::vector<std::string>{"a, b"});
    EXPECT_EQ(r->Addr, "");

    answer = "not json";
    EXPECT_FALSE(send(base::Context(), "api.test", req, ""));
    // 500 us contains no whole millisecond, so the request counts as out of time.
    req.Timeout = 500us;
    EXPECT_TRUE(send(base::Context(), "api.test", req, "").error().is(base::kDeadlineExceeded));
}
