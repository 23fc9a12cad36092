// Test doubles for the session's seams: a clock tests can move, a scripted
// backend behind the core's senders, and a fake core that records every call
// that changes the machine, in order, while tests decide what each returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/time.hpp"
#include "hosts/send.hpp"
#include "session/core.hpp"

namespace ovrin::session::testing {

// Real time plus an offset the test moves. Frozen, it stands still except
// for what advance() and the per-call steps of the fake core add.
class TestClock {
  public:
    base::Time now() const;
    void advance(base::Duration d) { offset_ += d.count(); }
    // Freezes at the current reading (true) or runs on from it (false).
    void freeze(bool on);
    base::Clock clock() {
        return [this] { return now(); };
    }

  private:
    mutable std::mutex mu_;
    bool frozen_ = false;
    base::Time base_;
    std::atomic<int64_t> offset_{0};
};

// One scripted backend answer.
struct Reply {
    int status = 200;
    std::string body;
    std::string date;  // the "Date" header, none when empty
    bool unreached = false;
    base::Duration delay{};  // answers after this long, or when the request is cancelled

    static Reply ok(std::string body, std::string date = {}) {
        return {200, std::move(body), date};
    }
    static Reply error(int status, const std::string& code) {
        return {status, "{\"error\":{\"code\":\"" + code + "\"}}"};
    }
};

// The backend behind both senders. Each request takes the next scripted reply;
// with none left, every host is unreachable.
class Backend {
  public:
    struct Seen {
        bool through = false;
        std::string host, hint, method, path, body;
        std::map<std::string, std::string> header;
        base::Time at;  // test clock reading when it was sent
    };

    explicit Backend(TestClock& clock) : clock_(clock) {}
    void push(Reply r);
    hosts::Sender sender(bool through);
    // Requests that got an answer (unreachable attempts are not kept).
    std::vector<Seen> seen();
    size_t count();

  private:
    TestClock& clock_;
    std::mutex mu_;
    std::deque<Reply> replies_;
    std::vector<Seen> seen_;
};

class FakeCore : public Core {
  public:
    FakeCore(TestClock& clock, Backend& backend) : clock_(clock), backend_(backend) {}

    // ---- what the session did ----
    // Calls in order: "block on|off", "gate on|off", "stop", "routes <p>,<p>" or
    // "routes -", "start wireguard|raw|xhttp".
    std::vector<std::string> calls();
    // Waits until `call` has been made count times in all; false on timeout.
    bool waitFor(const std::string& call, int count = 1,
                 base::Duration timeout = std::chrono::seconds(10));
    int count(const std::string& call);
    int probes() { return probes_; }
    int aliveCalls() { return aliveCalls_; }
    int adapterCalls() { return adapterCalls_; }
    int adapterMisses() { return adapterMisses_; }
    // Adapter() answers before each probe of the monitor: one per pass.
    std::vector<int> probePasses();
    // Test clock readings of every probe.
    std::vector<base::Time> probeTimes();
    std::string running();
    std::string lastUAPI();
    // Drops the calls recorded so far: those of a session replaced before use.
    void forget();

    // ---- what the machine answers ----
    void setInterface(std::string type, bool up);
    int downLooks() { return downLooks_; }
    // Each Interface() call moves the clock by d (0 stops it), except calls
    // from the task that asks Adapter() (the monitor's passes): only the
    // network watcher, which looks in turn with itself, moves time.
    void stepClockPerLook(base::Duration d) { lookStep_ = d.count(); }
    std::atomic<bool> adapter{true};
    std::atomic<bool> alive{true};
    std::atomic<bool> handshakes{true};  // WireGuard reports a handshake once started
    std::atomic<int64_t> handshake{1000};
    std::atomic<int64_t> up{0}, down{0};
    // Engine start by name ("wireguard", "raw", "xhttp"); success by default.
    void onStart(std::function<base::Status(const std::string& engine)> f);
    // Probe by running engine; success while one runs by default.
    void onProbe(std::function<base::Status(const base::Context&, const std::string& engine)> f);
    void onStop(std::function<void()> f);
    void onBlock(std::function<base::Status(bool on)> f);
    // What Keep was last given (none before any call), and how often it was called.
    std::optional<Keeper> kept();
    int keepCalls();
    void onGate(std::function<base::Status(bool on)> f);

    // ---- Core ----
    bool Adapter() override;
    bool Alive(uint32_t pid, const std::string& owner) override;
    base::Status Block(bool on) override;
    base::Status Keep(const std::optional<Keeper>& keeper) override;
    base::Status Gate(bool on) override;
    Uplink Interface() override;
    hosts::Sender Outside() override { return backend_.sender(false); }
    base::Status Probe(const base::Context& ctx, const std::string& host) override;
    void Routes(std::vector<base::Prefix> prefixes, std::function<void()> onChange) override;
    base::Status StartWireGuard(const std::string& uapi, const connect::Adapter& adapter) override;
    base::Status StartTovo(const connect::Tovo& tovo, const connect::Adapter& adapter) override;
    Figures Stats() override;
    void Stop() override;
    hosts::Sender Through() override { return backend_.sender(true); }

    // The route-change callback last handed over.
    void routesChanged();

  private:
    void record(std::string call);
    base::Status start(const std::string& engine);

    TestClock& clock_;
    Backend& backend_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::vector<int> probePasses_;
    std::vector<base::Time> probeTimes_;
    std::string running_;
    std::string uapi_;
    std::thread::id passThread_;
    std::string ifType_ = "wifi";
    bool ifUp_ = true;
    std::function<void()> onChange_;
    std::function<base::Status(const std::string&)> onStart_;
    std::function<base::Status(const base::Context&, const std::string&)> onProbe_;
    std::function<void()> onStop_;
    std::function<base::Status(bool)> onBlock_;
    std::optional<Keeper> kept_;
    int keepCalls_ = 0;
    std::function<base::Status(bool)> onGate_;
    std::atomic<int> probes_{0}, aliveCalls_{0}, adapterCalls_{0}, adapterMisses_{0}, downLooks_{0};
    std::atomic<int64_t> lookStep_{0};
};

}  // namespace ovrin::session::testing
