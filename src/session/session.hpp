// The service's one state machine for the tunnel: ownership by one desktop
// user, runs (connect, monitor, switch, reconnect), the kill-switch block held
// between runs, and the state answer with its batch of what was learned.
//
// Locks are always taken in the order ops -> block -> mu, and mu is never held
// while calling the core. The run task takes block and mu but never ops, so
// end() may wait for it while holding ops.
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
    ipc::State foreignAnswer();
    ipc::State state();
    bool owns(const std::string& client);
    void dropUserData();  // with mu held
    base::Status begin(const std::string& client, uint32_t pid, const ipc::Start& start);
    void end();
    bool update(const std::string& client, const ipc::Update& u);
    void hold();
    void unblock();
    void lift();  // with block held
    void up();
    void open();
    void guard();
    void startGuard();  // with block held, mu not held

    // Fields shared with the run task.
    std::pair<std::shared_ptr<const ipc::Start>, std::shared_ptr<const connect::ConnectResult>>
    config();
    void use(connect::ConnectResult r);
    void set(Status status);
    void tell(Notice notice);
    void add(const std::function<void(ipc::Batch&)>& change);
    void setAuto(bool on);
    bool isAutoTry();
    void poke();
    void replaceStart(const std::function<void(ipc::Start&)>& change);  // with mu held

    // The run and its connect sequence.
    void runTask(base::Context ctx, std::shared_ptr<Signal> done);
    void runBody(const base::Context& ctx);
    Reason first(const base::Context& ctx);
    Reason runOrder(const base::Context& ctx, bool keep, Deferred* deferred, base::Time deadline);
    struct Engine {
        base::Addr server;
        std::function<base::Status()> start;
    };
    std::optional<Engine> step(const connect::Step& st, const ipc::Start& start,
                               const connect::ConnectResult& result);
    bool waitUp(const base::Context& ctx, const connect::Step& st, bool fixed,
                const ipc::Start& start, base::Time t0, base::Time deadline);
    void routes(const ipc::Start& start, const base::Addr& server);
    connect::Report makeReport(const connect::ConnectResult& result, const connect::Step& st,
                               const std::string& outcome, base::Time at,
                               const std::string& country, const std::string& label);
    void report(const connect::Report& r);
    void remember(const std::function<connect::Memory(const connect::Memory&)>& change);
    void kinds(const connect::KindUpdate& update);
    bool pinnedNormal(const ipc::Start& start, base::Time now);
    void foldCounters();
    bool sleep(const base::Context& ctx, base::Duration d);
    base::Duration scaled(base::Duration d) const;
    std::string firstHost(const ipc::Start& start);
    std::pair<std::string, std::string> networkKey(const ipc::Start& start);  // key, label
    base::Time stealthUntil(const ipc::Start& start) const;

    // Monitor.
    Reason monitor(const base::Context& ctx);
    Reason again(const base::Context& ctx);
    Reason reconnect(const base::Context& ctx, bool through, const std::string& target);
    std::pair<Reason, bool> retry(const base::Context& ctx);
    std::string switchDuring(const ipc::Start& start, std::vector<connect::Sample>& samples,
                             bool switched);

    // Backend calls.
    std::optional<hosts::Response> call(const base::Context& ctx, const std::string& method,
                                        const std::string& path, base::Duration limit, bool through,
                                        std::optional<std::string> body);
    Fetched connect(const base::Context& ctx, const std::string& location, const std::string& kind,
                    bool through);

    base::Time now() const { return Now(); }
    void log(const std::string& what, const base::Error& err) {
        if (Log) Log(what, err);
    }

    std::mutex ops;
    std::mutex block;
    std::mutex mu;

    // The desktop user the session serves. Guarded by mu.
    struct Owner {
        std::string owner;  // empty when no one owns the session
        std::string last;   // the client last served; a new one drops the user data
        uint32_t pid = 0;
        base::Time seen;  // when the owner was last heard
    };
    // The kill-switch block. Guarded by mu.
    struct Fence {
        bool blocked = false;
        bool guarded = false;  // a guard task watches the block
        bool held = false;     // kept after the run ended
    };
    // The current run. Guarded by mu.
    struct Run {
        base::CancelFn cancel;  // empty when no run exists
        std::shared_ptr<Signal> done;
        std::shared_ptr<Mailbox> queues;  // rerun and tries of the current run
        Status status = Status::Disconnected;
        std::string protocol;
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
    // the answer's batch. Guarded by mu.
    struct UserData {
        std::shared_ptr<const ipc::Start> start;
        std::shared_ptr<const connect::ConnectResult> result;
        ipc::Batch batch;
        std::optional<ipc::Batch> sent;
        base::Time lastSync;
    };

    bool closed = false;  // guarded by mu
    Owner own;
    Fence fence;
    Run cur;
    UserData data;

    // Task handles. runThread is touched only under ops (and by the
    // destructor); guardThread only under block.
    std::thread runThread;
    std::thread guardThread;
    base::Context life;  // ends when the session is destroyed
    base::CancelFn endLife;
};

// A start refused because another user's run exists or the session closed.
extern const base::Error kBusy;  // "busy"

}  // namespace ovrin::session
