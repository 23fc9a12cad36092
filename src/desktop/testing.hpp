// Test support for the engine: an in-process Host, a scripted service and a
// fake clock (the development backend is in devbackend_testing.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "desktop/engine.hpp"
#include "desktop/host.hpp"
#include "hosts/send.hpp"
#include "ipc/records.hpp"
#include "net/header.hpp"

namespace ovrin::desktop::testing {

namespace fs = std::filesystem;

// Replaces what the engine gets from outside with things a test controls: a directory of its own,
// a clock, and a host with a scripted service. A test sets flags or the service function on
// TestHost, drives the engine directly or through callAPI, then reads back the logged events and
// requests. The directory is deleted with its object and the clock is captured by pointer, so
// declare both before the engine that uses them.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("ovrin-engine-" + base::randomId().substr(0, 12));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A clock that moves only when told.
struct FakeClock {
    std::atomic<int64_t> ns{1797811200LL * 1000000000LL};  // 2026-12-21T00:00:00Z
    base::Time now() const {
        // Loaded once, so seconds and remainder belong to the same instant even if advance runs
        // meanwhile. 1500000000 gives 1 second and 500000000 nanoseconds.
        int64_t v = ns.load();
        return base::Time::fromUnix(v / 1000000000, static_cast<int32_t>(v % 1000000000));
    }
    void advance(std::chrono::nanoseconds d) { ns += d.count(); }
    // The returned function holds a pointer to this object, which must outlive every copy of it.
    base::Clock clock() {
        return [this] { return now(); };
    }
};

// The shell's services in memory. Protection is a reversible marker unless a
// test makes it fail; the service is whatever the test scripts.
class TestHost : public Host {
  public:
    // Guards the logs, iface and service. It is not recursive, so a method holding it must not
    // call another that locks it.
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<ipc::Request> requests;
    std::vector<std::string> opened;
    std::vector<std::string> notes;
    // Left unset, each request fails as if the service were not running; the request is logged all
    // the same.
    std::function<base::Result<ipc::State>(const ipc::Request&)> service;
    // Atomic because Protect and Unprotect read these flags without taking m.
    std::atomic<bool> protectFails{false};
    std::atomic<bool> unprotectFails{false};
    // Real steady time, not FakeClock: the engine's gap between unprotect tries is a real sleep,
    // and a test can measure it here.
    std::vector<std::chrono::steady_clock::time_point> unprotectCalls;
    bool launch = false;
    bool visible = false;
    NetInterface iface{"wifi", true};
    desktop::Device device{"Latitude 7420", "Latitude 7420", "6.1 (0)"};
    bool openFails = false;

    desktop::Device Device() override { return device; }
    void Emit(std::string_view name, std::string_view value) override {
        std::lock_guard l(m);
        events.emplace_back(std::string(name), std::string(value));
    }
    NetInterface Interface() override {
        std::lock_guard l(m);
        return iface;
    }
    std::vector<std::string> Languages() override { return {"fa-IR", "en-US"}; }
    bool LaunchAtLogin() override { return launch; }
    base::Status SetLaunchAtLogin(bool on) override {
        launch = on;
        return {};
    }
    base::Status Notify(std::string_view title, std::string_view body, std::string_view action,
                        std::string_view) override {
        std::lock_guard l(m);
        notes.push_back(std::string(title) + "|" + std::string(body) + "|" + std::string(action));
        return {};
    }
    base::Status Open(std::string_view target) override {
        std::lock_guard l(m);
        opened.emplace_back(target);
        if (openFails) return base::fail("open failed");
        return {};
    }
    base::Result<std::string> Protect(std::string_view plain) override {
        // The refusal quotes what it was given, as a careless platform might,
        // so tests see the engine keep secrets out of its log.
        if (protectFails) return base::fail("protect refused: " + std::string(plain));
        return "SEALED:" + std::string(plain);
    }
    base::Result<std::string> Unprotect(std::string_view sealed) override {
        {
            std::lock_guard l(m);
            unprotectCalls.push_back(std::chrono::steady_clock::now());
        }
        if (unprotectFails || !sealed.starts_with("SEALED:"))
            return base::fail("unprotect refused");
        return std::string(sealed.substr(7));
    }
    void Quit() override {}
    base::Result<ipc::State> Service(const ipc::Request& req) override {
        decltype(service) f;
        {
            std::lock_guard l(m);
            requests.push_back(req);
            f = service;
        }
        if (!f) return base::fail("service not running");
        return f(req);
    }
    void SetTray(const desktop::Tray&) override {}
    bool Visible() override { return visible; }

    // Returns copies in order of arrival, so the result stays valid while the engine goes on
    // emitting.
    std::vector<std::string> eventsNamed(std::string_view name) {
        std::lock_guard l(m);
        std::vector<std::string> out;
        for (const auto& [n, v] : events)
            if (n == name) out.push_back(v);
        return out;
    }
    std::vector<ipc::Request> requestsOf(std::string_view op) {
        std::lock_guard l(m);
        std::vector<ipc::Request> out;
        for (const auto& r : requests)
            if (r.Op == op) out.push_back(r);
        return out;
    }
};

// ---- plain HTTP/1.1 over loopback ------------------------------------------------------

// One request on its own connection; every host name goes to 127.0.0.1:port.
// A resolver hint cannot be used here and counts as not reached.
// One interface call to the backend through the engine.
inline base::Result<APIAnswer> callAPI(Engine& engine, std::string method, std::string path,
                                       std::string body = "",
                                       std::optional<bool> auth = std::nullopt) {
    APIRequest r;
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.Body = std::move(body);
    // Unset is passed on as unset, which is distinct from an explicit false.
    r.Auth = auth;
    return engine.API(base::Context(), r);
}

}  // namespace ovrin::desktop::testing
