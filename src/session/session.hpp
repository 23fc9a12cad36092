// The service's one state machine for the tunnel: ownership by one desktop
// user, runs (connect, monitor, switch, reconnect), the kill-switch block held
// between runs, and the state answer with its batch of what was learned.
//
// Locks are always taken in the order ops -> block -> mu, and mu is never held
// while calling the core. The run task takes block and mu but never ops, so
// end() may wait for it while holding ops. clang checks the annotations
// (-Wthread-safety).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "connect/auto.hpp"
#include "connect/config.hpp"
#include "hosts/send.hpp"
#include "ipc/records.hpp"
#include "session/codec.hpp"
#include "session/core.hpp"

namespace ovrin::session {

class Network;
class Monitor;
class Signal;
class Mailbox;
class Watcher;

// How long one step of the connect sequence took, in real time: the engine
// start (with its retry), the WireGuard handshake wait, and the probes until
// one passed or the wait ended.
struct StepFigures {
    connect::Step step;
    base::Duration start{}, handshake{}, probe{};
    int probes = 0;
    bool up = false;
};

// What a session is made with; fixed for its life.
struct SessionOptions {
    std::string Build;                                // the service's build version
    base::Clock Now;                                  // wall clock; the system's when empty
    base::Duration Tick = std::chrono::seconds(10);   // monitoring period
    int Scale = 1;                                    // divides the session's waits
    base::Duration Lease = std::chrono::seconds(60);  // owner silence before a liveness test
    std::function<void()> Abort;                      // ending a run took over Patience
    base::Duration Patience = std::chrono::seconds(20);
    std::function<void(const std::string& what, const base::Error& err)> Log;
    std::function<void(const StepFigures&)> Steps;  // after each step that started an engine
};

class Session {
  public:
    static std::unique_ptr<Session> New(session::Core& core, SessionOptions opts);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Closes the session and waits for its tasks.
    ~Session();

    // The one entry for pipe requests; safe to call concurrently.
    ipc::State Handle(const std::string& client, uint32_t pid, const ipc::Request& req);
    // Ends any run and lifts the block; no run may begin afterwards.
    void Close();
    // Takes over the kill switch an earlier process of the service kept when
    // it died: the block in place and held for the keeper, as after a run lost
    // with the kill switch on. Called before the first request.
    void Restore(const Keeper& keeper);

  private:
    Session();
    friend class Network;
    friend class Monitor;
    friend class Watcher;

    // Set by New; not changed after.
    session::Core* Core = nullptr;
    base::Clock Now;
    std::string Build;
    base::Duration Tick;
    int Scale = 1;
    base::Duration Lease;
    std::function<void()> Abort;
    base::Duration Patience;
    std::function<void(const std::string& what, const base::Error& err)> Log;
    std::function<void(const StepFigures&)> Steps;
    std::string run;  // this session's id in answers

    struct Fetched {
        std::optional<connect::ConnectResult> result;
        std::string code;  // the backend's error code; empty with no result: no answer at all
        Refusal refusal() const { return refusalOf(code); }
    };
    struct Deferred {
        std::vector<std::function<void()>> actions;
    };

    // Requests, ownership, block.
    ipc::State errorAnswer(const std::string& error) const;
    ipc::State foreignAnswer() OVRIN_EXCLUDES(mu);
    ipc::State state() OVRIN_EXCLUDES(mu);
    bool owns(const std::string& client) OVRIN_EXCLUDES(mu);
    void dropUserData() OVRIN_REQUIRES(mu);
    base::Status begin(const std::string& client, uint32_t pid, const ipc::Start& start)
        OVRIN_EXCLUDES(ops, block, mu);
    void end() OVRIN_REQUIRES(ops) OVRIN_EXCLUDES(block, mu);
    bool update(const std::string& client, const ipc::Update& u) OVRIN_EXCLUDES(ops, block, mu);
    void hold() OVRIN_EXCLUDES(block, mu);
    void unblock() OVRIN_EXCLUDES(block, mu);
    void lift() OVRIN_REQUIRES(block) OVRIN_EXCLUDES(mu);
    void up() OVRIN_EXCLUDES(block, mu);
    void open() OVRIN_EXCLUDES(ops, block, mu);
    void guard() OVRIN_EXCLUDES(ops, block, mu);
    void startGuard() OVRIN_REQUIRES(block) OVRIN_EXCLUDES(mu);
    void keep() OVRIN_REQUIRES(block) OVRIN_EXCLUDES(mu);

    // Fields shared with the run task.
    std::pair<std::shared_ptr<const ipc::Start>, std::shared_ptr<const connect::ConnectResult>>
    config() OVRIN_EXCLUDES(mu);
    void use(connect::ConnectResult r) OVRIN_EXCLUDES(mu);
    void set(Status status) OVRIN_EXCLUDES(mu);
    // set (to) only while the status is `from`; whether it was.
    bool change(Status from, Status to) OVRIN_EXCLUDES(mu);
    void tell(Notice notice) OVRIN_EXCLUDES(mu);
    void add(const std::function<void(ipc::Batch&)>& change) OVRIN_EXCLUDES(mu);
    void addLocked(const std::function<void(ipc::Batch&)>& change) OVRIN_REQUIRES(mu);
    void setAuto(bool on) OVRIN_EXCLUDES(mu);
    bool isAutoTry() OVRIN_EXCLUDES(mu);
    void poke() OVRIN_EXCLUDES(mu);
    void replaceStart(const std::function<void(ipc::Start&)>& change) OVRIN_REQUIRES(mu);

    // The run and its connect sequence.
    void runTask(base::Context ctx, std::shared_ptr<Signal> done) OVRIN_EXCLUDES(mu);
    void runBody(const base::Context& ctx) OVRIN_EXCLUDES(mu);
    Reason first(const base::Context& ctx) OVRIN_EXCLUDES(mu);
    Reason runOrder(const base::Context& ctx, bool keep, Deferred* deferred, base::Time deadline)
        OVRIN_EXCLUDES(mu);
    struct Engine {
        base::Addr server;
        std::function<base::Status()> start;
    };
    std::optional<Engine> step(const connect::Step& st, const ipc::Start& start,
                               const connect::ConnectResult& result) OVRIN_EXCLUDES(mu);
    bool waitUp(const base::Context& ctx, const connect::Step& st, bool fixed,
                const ipc::Start& start, base::Time t0, base::Time deadline, StepFigures& fig)
        OVRIN_EXCLUDES(mu);
    void routes(const ipc::Start& start, const base::Addr& server) OVRIN_EXCLUDES(mu);
    connect::Report makeReport(const connect::ConnectResult& result, const connect::Step& st,
                               const std::string& outcome, base::Time at,
                               const std::string& country, const std::string& label);
    void report(const connect::Report& r) OVRIN_EXCLUDES(mu);
    void remember(const std::function<connect::Memory(const connect::Memory&)>& change)
        OVRIN_EXCLUDES(mu);
    void kinds(const connect::KindUpdate& update) OVRIN_EXCLUDES(mu);
    bool pinnedNormal(const ipc::Start& start, base::Time now) OVRIN_EXCLUDES(mu);
    void foldCounters() OVRIN_EXCLUDES(mu);
    bool sleep(const base::Context& ctx, base::Duration d);
    base::Duration scaled(base::Duration d) const;
    std::string firstHost(const ipc::Start& start) OVRIN_EXCLUDES(mu);
    // (key, label)
    std::pair<std::string, std::string> networkKey(const ipc::Start& start) OVRIN_EXCLUDES(mu);
    base::Time stealthUntil(const ipc::Start& start) const;

    // Monitor.
    Reason monitor(const base::Context& ctx) OVRIN_EXCLUDES(mu);
    Reason again(const base::Context& ctx) OVRIN_EXCLUDES(mu);
    Reason reconnect(const base::Context& ctx, bool through, const std::string& target)
        OVRIN_EXCLUDES(mu);
    std::pair<Reason, bool> retry(const base::Context& ctx) OVRIN_EXCLUDES(mu);
    std::string switchDuring(const ipc::Start& start, std::vector<connect::Sample>& samples,
                             bool switched) OVRIN_EXCLUDES(mu);

    // Backend calls.
    std::optional<hosts::Response> call(const base::Context& ctx, const std::string& method,
                                        const std::string& path, base::Duration limit, bool through,
                                        std::optional<std::string> body) OVRIN_EXCLUDES(mu);
    Fetched connect(const base::Context& ctx, const std::string& location, const std::string& kind,
                    bool through) OVRIN_EXCLUDES(mu);

    base::Time now() const { return Now(); }
    void log(const std::string& what, const base::Error& err) {
        if (Log) Log(what, err);
    }

    base::Mutex ops OVRIN_ACQUIRED_BEFORE(block);
    base::Mutex block OVRIN_ACQUIRED_BEFORE(mu);
    base::Mutex mu;

    // The desktop user the session serves.
    struct Owner {
        std::string owner;  // empty when no one owns the session
        std::string last;   // the client last served; a new one drops the user data
        uint32_t pid = 0;
        base::Time seen;  // when the owner was last heard
    };
    // The kill-switch block.
    struct Fence {
        bool blocked = false;
        bool guarded = false;  // a guard task watches the block
        bool held = false;     // kept after the run ended
    };
    // The current run.
    struct Run {
        base::CancelFn cancel;  // empty when no run exists
        std::shared_ptr<Signal> done;
        std::shared_ptr<Mailbox> queues;  // rerun and tries of the current run
        Status status = Status::Disconnected;
        std::string protocol;
        std::string attempting;  // the protocol of the step being tried, until one works
        base::Time connectedAt;
        base::Time stableSince;
        int64_t baseUp = 0;  // traffic of the engines switched away from
        int64_t baseDown = 0;
        bool trying = false;
        bool autoRows = false;
        bool autoTry = false;
        bool changed = false;
    };
    // What belongs to the last client: its start record, the result in use and
    // the answer's batch.
    struct UserData {
        std::shared_ptr<const ipc::Start> start;
        std::shared_ptr<const connect::ConnectResult> result;
        ipc::Batch batch;
        std::optional<ipc::Batch> sent;
        base::Time lastSync;
    };

    bool closed OVRIN_GUARDED_BY(mu) = false;
    Owner own OVRIN_GUARDED_BY(mu);
    Fence fence OVRIN_GUARDED_BY(mu);
    Run cur OVRIN_GUARDED_BY(mu);
    UserData data OVRIN_GUARDED_BY(mu);

    std::thread runThread OVRIN_GUARDED_BY(ops);
    std::thread guardThread OVRIN_GUARDED_BY(block);
    // What the core keeps beyond this process: while blocked, or while a run
    // with the kill switch is up.
    std::optional<Keeper> kept OVRIN_GUARDED_BY(block);
    base::Context life;  // ends when the session is destroyed
    base::CancelFn endLife;
};

// A start refused because another user's run exists or the session closed.
extern const base::Error kBusy;  // "busy"

}  // namespace ovrin::session
