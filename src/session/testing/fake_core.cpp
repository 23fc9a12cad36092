/*
 * Plays the machine, the backend and the time of day for a session under test. Tests feed in
 * replies, settings and hooks; the session's calls consume them and leave a trail to read back.
 * Hooks are copied under the lock and run after its release, because mu_ is not recursive and a
 * hook may call back into the same object. Logged calls enter the log before their hook runs, so a
 * test woken by waitFor() can find that hook still running and its outcome open. The shared
 * TestClock's lock is taken inside the other objects' locks, never the other way round.
 */
#include "session/testing/fake_core.hpp"

#include <algorithm>

#include "connect/config.hpp"
#include "net/header.hpp"

namespace ovrin::session::testing {

base::Time TestClock::now() const {
    base::Time t;
    {
        std::lock_guard l(mu_);
        t = frozen_ ? base_ : base::systemNow();
    }
    return t.add(base::Duration(offset_.load()));
}

void TestClock::freeze(bool on) {
    std::lock_guard l(mu_);
    // A second freeze(true) must not take a new base_, or the frozen clock would jump by the real
    // time passed since the first.
    if (on == frozen_) return;
    const base::Time real = base::systemNow();
    if (on) {
        base_ = real;
    } else {
        // Run on from the frozen reading.
        offset_ += (base_ - real).count();
    }
    frozen_ = on;
}

void Backend::push(Reply r) {
    std::lock_guard l(mu_);
    replies_.push_back(std::move(r));
}

std::vector<Backend::Seen> Backend::seen() {
    std::lock_guard l(mu_);
    return seen_;
}

size_t Backend::count() {
    std::lock_guard l(mu_);
    return seen_.size();
}

hosts::Sender Backend::sender(bool through) {
    // The sender holds a bare pointer to this Backend, which must outlive it.
    return [this, through](const base::Context& ctx, const std::string& host,
                           const hosts::Request& req,
                           const std::string& hint) -> base::Result<hosts::Response> {
        Reply r;
        {
            std::lock_guard l(mu_);
            if (replies_.empty()) return std::unexpected(hosts::Unreached(base::Error("no route")));
            r = replies_.front();
            // The reply is used up before the delay, so a request cancelled while waiting still
            // consumes it, yet never reaches seen_.
            replies_.pop_front();
        }
        // Waits without the lock, so other requests can be answered meanwhile; seen_ therefore
        // follows the order of answers, not of arrival.
        if (r.delay.count() > 0 && ctx.waitFor(r.delay)) return std::unexpected(*ctx.err());
        if (r.unreached) return std::unexpected(hosts::Unreached(base::Error("no route")));
        std::lock_guard l(mu_);
        seen_.push_back(
            {through, host, hint, req.Method, req.Path, req.Body, req.Header, clock_.now()});
        hosts::Response resp;
        resp.Status = r.status;
        resp.Body = r.body;
        if (!r.date.empty()) net::headerAdd(resp.Header, "Date", r.date);
        return resp;
    };
}

void FakeCore::record(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
}

void FakeCore::forget() {
    std::lock_guard l(mu_);
    calls_.clear();
}

std::vector<std::string> FakeCore::calls() {
    std::lock_guard l(mu_);
    return calls_;
}

int FakeCore::count(const std::string& call) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

bool FakeCore::waitFor(const std::string& call, int n, base::Duration timeout) {
    std::unique_lock l(mu_);
    // Counts the whole log, so calls made before the wait count too: n is a total since the last
    // forget(), not a number of further calls.
    return cv_.wait_for(l, timeout,
                        [&] { return std::count(calls_.begin(), calls_.end(), call) >= n; });
}

std::vector<int> FakeCore::probePasses() {
    std::lock_guard l(mu_);
    return probePasses_;
}

std::vector<base::Time> FakeCore::probeTimes() {
    std::lock_guard l(mu_);
    return probeTimes_;
}

std::string FakeCore::running() {
    std::lock_guard l(mu_);
    return running_;
}

std::string FakeCore::lastUAPI() {
    std::lock_guard l(mu_);
    return uapi_;
}

void FakeCore::setInterface(std::string type, bool isUp) {
    std::lock_guard l(mu_);
    ifType_ = std::move(type);
    ifUp_ = isUp;
}

void FakeCore::onStart(std::function<base::Status(const std::string&)> f) {
    std::lock_guard l(mu_);
    onStart_ = std::move(f);
}
void FakeCore::onProbe(std::function<base::Status(const base::Context&, const std::string&)> f) {
    std::lock_guard l(mu_);
    onProbe_ = std::move(f);
}
void FakeCore::onStop(std::function<void()> f) {
    std::lock_guard l(mu_);
    onStop_ = std::move(f);
}
void FakeCore::onBlock(std::function<base::Status(bool)> f) {
    std::lock_guard l(mu_);
    onBlock_ = std::move(f);
}
void FakeCore::onGate(std::function<base::Status(bool)> f) {
    std::lock_guard l(mu_);
    onGate_ = std::move(f);
}

bool FakeCore::Adapter() {
    {
        std::lock_guard l(mu_);
        passThread_ = std::this_thread::get_id();
    }
    ++adapterCalls_;
    // Read once, so the miss count agrees with the answer returned even if a test flips the flag
    // in between.
    const bool a = adapter;
    if (!a) ++adapterMisses_;
    return a;
}

bool FakeCore::Alive(uint32_t, const std::string&) {
    ++aliveCalls_;
    return alive;
}

base::Status FakeCore::Block(bool on) {
    std::function<base::Status(bool)> f;
    {
        std::lock_guard l(mu_);
        f = onBlock_;
    }
    record(on ? "block on" : "block off");
    return f ? f(on) : base::Status{};
}

// Kept apart from calls(): it follows the block and the run, and the call
// sequences the tests compare are about the engines and the firewall.
base::Status FakeCore::Keep(const std::optional<Keeper>& keeper) {
    std::lock_guard l(mu_);
    ++keepCalls_;
    // An empty keeper is stored as well, so only keepCalls() tells "cleared" from "never called".
    kept_ = keeper;
    return {};
}

std::optional<Keeper> FakeCore::kept() {
    std::lock_guard l(mu_);
    return kept_;
}

int FakeCore::keepCalls() {
    std::lock_guard l(mu_);
    return keepCalls_;
}

base::Status FakeCore::Gate(bool on) {
    std::function<base::Status(bool)> f;
    {
        std::lock_guard l(mu_);
        f = onGate_;
    }
    record(on ? "gate on" : "gate off");
    return f ? f(on) : base::Status{};
}

Uplink FakeCore::Interface() {
    std::lock_guard l(mu_);
    // Until Adapter() is first called, passThread_ matches no running thread, so looks from any
    // thread move the clock.
    if (auto step = lookStep_.load(); step && std::this_thread::get_id() != passThread_)
        clock_.advance(base::Duration(step));
    if (!ifUp_) ++downLooks_;
    return {ifType_, ifUp_};
}

base::Status FakeCore::Probe(const base::Context& ctx, const std::string&) {
    ++probes_;
    std::function<base::Status(const base::Context&, const std::string&)> f;
    std::string engine;
    {
        std::lock_guard l(mu_);
        f = onProbe_;
        engine = running_;
        // Both lists grow under one lock, so entry i of each belongs to the same probe. Two
        // Adapter() calls before the first probe make its entry 2.
        probePasses_.push_back(adapterCalls_);
        probeTimes_.push_back(clock_.now());
    }
    if (f) return f(ctx, engine);
    if (engine.empty()) return base::fail("nothing runs");
    return {};
}

void FakeCore::Routes(std::vector<base::Prefix> prefixes, std::function<void()> onChange) {
    std::string text;
    for (const auto& p : prefixes) text += (text.empty() ? "" : ",") + p.toString();
    {
        std::lock_guard l(mu_);
        // Stored before the call is logged, so a test that waits for the "routes" entry can fire
        // routesChanged() at once.
        onChange_ = std::move(onChange);
    }
    record("routes " + (text.empty() ? std::string("-") : text));
}

void FakeCore::routesChanged() {
    std::function<void()> f;
    {
        std::lock_guard l(mu_);
        f = onChange_;
    }
    if (f) f();
}

base::Status FakeCore::start(const std::string& engine) {
    std::function<base::Status(const std::string&)> f;
    {
        std::lock_guard l(mu_);
        f = onStart_;
    }
    record("start " + engine);
    auto st = f ? f(engine) : base::Status{};
    // A failed start leaves running_ as it was, still naming an earlier engine if that was not
    // stopped.
    if (st) {
        std::lock_guard l(mu_);
        running_ = engine;
    }
    return st;
}

base::Status FakeCore::StartWireGuard(const std::string& uapi, const connect::Adapter&) {
    {
        std::lock_guard l(mu_);
        // Set ahead of the log entry, so lastUAPI() is current once "start wireguard" shows up; it
        // stays set even if the start fails.
        uapi_ = uapi;
    }
    return start("wireguard");
}

base::Status FakeCore::StartTovo(const connect::Tovo& tovo, const connect::Adapter&) {
    return start(tovo.Outbound.Stream.Network);
}

Figures FakeCore::Stats() {
    std::lock_guard l(mu_);
    Figures f;
    if (running_.empty()) return f;
    f.up = up;
    f.down = down;
    if (running_ == "wireguard" && handshakes) f.handshake = handshake;
    return f;
}

void FakeCore::Stop() {
    std::function<void()> f;
    {
        std::lock_guard l(mu_);
        f = onStop_;
    }
    record("stop");
    if (f) f();
    std::lock_guard l(mu_);
    // Cleared after the hook, which can thus still read the engine being stopped through
    // running().
    running_.clear();
}

}  // namespace ovrin::session::testing
