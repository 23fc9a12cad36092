// A session wired to the fake core with compressed time, a desktop-program
// stand-in that polls and files batches, and connect results to start with.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/records.hpp"
#include "session/session.hpp"
#include "session/testing/fake_core.hpp"

namespace ovrin::session::testing {

using namespace std::chrono_literals;

// Connect results. Steps are "wireguard", "raw" and "xhttp"; records lists
// which engine records the result carries.
std::string result(const std::string& machine, const std::string& location, const std::string& kind,
                   const std::vector<std::string>& order, const std::vector<std::string>& records);
std::string normalResult(const std::string& machine = "m-normal",
                         const std::string& location = "loc-normal");
std::string stealthResult(const std::string& machine = "m-stealth",
                          const std::string& location = "loc-stealth");

ipc::Start startRecord(std::string config);

// What the desktop program does with the pipe: one request at a time, every
// batch filed and acknowledged with the next request.
class Desk {
  public:
    Desk(Session& s, std::string sid, uint32_t pid = 4242)
        : s_(&s), sid_(std::move(sid)), pid_(pid) {}
    // Unattached until use.
    explicit Desk(std::string sid) : s_(nullptr), sid_(std::move(sid)), pid_(4242) {}
    // Talks to s from now on, keeping what was filed.
    void use(Session& s) { s_ = &s; }

    ipc::State send(ipc::Request r);
    ipc::State state();
    ipc::State start(const ipc::Start& st);
    ipc::State stop(bool hold = false);
    ipc::State update(const ipc::Update& u);
    ipc::State open();
    // Polls state until pred holds; fails the test on timeout.
    ipc::State waitFor(const std::function<bool(const ipc::State&)>& pred,
                       base::Duration timeout = 10s);
    ipc::State waitStatus(const std::string& status, base::Duration timeout = 10s);

    const std::vector<ipc::Batch>& batches() const { return batches_; }
    std::vector<connect::Report> reports() const;
    std::vector<std::string> configs() const;
    std::vector<std::string> notices() const;
    std::vector<std::string> stopReasons() const;
    std::optional<connect::Kinds> lastKinds() const;

  private:
    Session* s_;
    std::string sid_;
    uint32_t pid_;
    std::string ack_;
    std::vector<ipc::Batch> batches_;
};

class SessionTest : public ::testing::Test {
  public:
    SessionTest();
    ~SessionTest() override;

    std::vector<std::string> logs();
    // Polls until pred holds; false on timeout.
    static bool eventually(const std::function<bool()>& pred, base::Duration timeout = 10s);
    std::vector<std::string> startsOf(const std::vector<std::string>& calls);
    // Replaces the session by one made with changed options; call before the
    // first request.
    void remake(const std::function<void(SessionOptions&)>& change);

    TestClock clock;
    Backend backend{clock};
    FakeCore core{clock, backend};
    SessionOptions opts;
    std::unique_ptr<Session> s;
    Desk desk{"S-1-5-21-1001"};

  private:
    std::mutex logMu_;
    std::vector<std::string> logs_;
};

}  // namespace ovrin::session::testing
