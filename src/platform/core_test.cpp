/*
 * Checks how a context's deadline becomes a budget in whole milliseconds, how a probe reaches the
 * running engine, how a request passes through a proxy core as strings and JSON, and how a default
 * route is chosen. Lambdas stand in for the engine's probe, the proxy core and the interface
 * table. They capture locals by reference, so a test can read back what was passed in. The tests
 * share no state with one another, but inside the probe and sender tests the order matters,
 * because the running engine and the fake's answer carry over between expectations.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/testing/test_core.hpp"

using namespace ovrin;
using namespace ovrin::platform;
using namespace std::chrono_literals;

TEST(Millis, BudgetFromTheDeadline) {
    auto now = base::SteadyClock::now();
    // A context without a deadline gets the default budget of 5000 ms.
    EXPECT_EQ(millis(base::Context(), now), 5000);
    // The time left is cut down to whole milliseconds and then held at 1 or more: 1999us gives 1
    // rather than 2, and a deadline 5ms in the past also gives 1.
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
    // Some of the 1500 ms passes before the engine is called, so the budget is checked as a range;
    // the lower bound allows a slow machine half a second.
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
    // The fake returns whatever `answer` holds at the time of the call, so assigning to it further
    // down changes the next reply.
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
    // The headers come out sorted by name, although the request lists Content-Type first.
    EXPECT_EQ(call.headers, R"({"Authorization":"x","Content-Type":"application/json"})");
    EXPECT_EQ(call.body, "{}");
    EXPECT_EQ(call.ms, 2500);
    EXPECT_EQ(r->Status, 201);
    EXPECT_EQ(r->Body, "done");
    // The answer's lower-case header names are found in their capitalised form, and a value with a
    // comma stays one entry.
    EXPECT_EQ(r->Header["Content-Type"], std::vector<std::string>{"text/plain"});
    EXPECT_EQ(r->Header["X-Id"], std::vector<std::string>{"a, b"});
    EXPECT_EQ(r->Addr, "");

    answer = "not json";
    EXPECT_FALSE(send(base::Context(), "api.test", req, ""));
    // Half a millisecond fails outright instead of being raised to 1. The answer is still not JSON
    // here, so the expected error has to come from the timeout.
    req.Timeout = 500us;
    EXPECT_TRUE(send(base::Context(), "api.test", req, "").error().is(base::kDeadlineExceeded));
}

TEST(Default, LowestCostOnAnUpInterfaceFirstWinsTies) {
    auto route = [](const char* dest, uint32_t index, uint32_t metric) {
        return routing::RouteRow{.family = 4,
                                 .dest = *base::Prefix::parse(dest),
                                 .next = *base::Addr::parse("192.0.2.1"),
                                 .index = index,
                                 .metric = metric};
    };
    std::map<uint32_t, routing::IfRow> ifs = {{1, {.index = 1, .up = true, .metric = 10}},
                                              {2, {.index = 2, .up = true}},
                                              {3, {.index = 3, .up = false}},
                                              {4, {.index = 4, .up = true}}};
    auto lookup = [&](uint32_t i) -> std::optional<routing::IfRow> {
        auto it = ifs.find(i);
        if (it == ifs.end()) return std::nullopt;
        return it->second;
    };
    // The cost is the route's metric plus the interface's. In the second case 15 + 10 ties with 25
    // + 0 twice, and the first row wins. A /1 route is passed over even at metric 0, since it is
    // not a default route.
    struct Case {
        std::vector<routing::RouteRow> routes;
        bool found;
        uint32_t index;
    } cases[] = {
        {{route("0.0.0.0/0", 1, 5), route("0.0.0.0/0", 2, 20)}, true, 1},  // 15 < 20
        {{route("0.0.0.0/0", 1, 15), route("0.0.0.0/0", 2, 25), route("0.0.0.0/0", 4, 25)},
         true,
         1},
        {{route("0.0.0.0/0", 2, 25), route("0.0.0.0/0", 4, 25)}, true, 2},  // tie: first
        {{route("0.0.0.0/0", 3, 0), route("0.0.0.0/0", 4, 99)}, true, 4},   // 3 is down
        {{route("0.0.0.0/1", 2, 0), route("0.0.0.0/0", 9, 0)}, false, 0},   // 9 unreadable
        {{}, false, 0},
    };
    for (const auto& c : cases) {
        auto d = routing::pickDefault(c.routes, lookup);
        EXPECT_EQ(d.found, c.found);
        if (c.found) {
            // The pick is reported in `luid`, which must hold the chosen row's index.
            EXPECT_EQ(d.luid, c.index);
        }
    }
}
