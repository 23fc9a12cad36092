// Pieces of the session's run task: its wake-up queues, the watch on the
// physical network and the monitor's per-call state. Internal to the module.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/time.hpp"
#include "connect/auto.hpp"
#include "session/session.hpp"

namespace ovrin::session {

// Runs f when the scope ends.
template <typename F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <typename F>
Finally(F) -> Finally<F>;

// Completed once; waiters then return at once.
class Signal {
  public:
    void fire();
    void wait();
    bool waitFor(base::Duration d);  // true when fired

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// The run's two capacity-1 queues, written without waiting: rerun (a signal
// that asks for a rebuild) and tries (a location to try).
class Mailbox {
  public:
    enum class Got { Time, Rerun, Try, Done };
    void poke();                       // dropped when one is pending
    bool offer(std::string location);  // false when one is pending
    // Waits up to d for the context to end, a try (when tries is set) or a
    // rerun, in that order of precedence.
    Got wait(const base::Context& ctx, base::Duration d, bool tries, std::string& location);

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool rerun_ = false;
    std::optional<std::string> try_;
};

// The view of the physical network of one watcher.
class Network {
  public:
    explicit Network(Session& s);
    // (up, back): whether a default route exists, and when the network last
    // came back (after being down, or after a gap in looking); zero until then.
    std::pair<bool, base::Time> look();
    void watch(const base::Context& ctx);
    bool settling(base::Time since);
    // Whether a failure noticed since t counts against the tunnel.
    bool counts(const base::Context& ctx, base::Time t);

  private:
    Session& s_;
    std::mutex mu_;
    bool down_ = false;
    base::Time looked_;
    base::Time back_;
};

// A network watcher task that looks every Tick/10 until it is destroyed or
// its parent context ends.
class Watcher {
  public:
    Watcher(Session& s, const base::Context& parent);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    std::shared_ptr<Network> net;

  private:
    base::CancelFn cancel_;
    std::thread thread_;
};

// One call of the monitor; its state is lost when it returns.
class Monitor {
  public:
    Monitor(Session& s, const base::Context& ctx, Network& net);
    Reason run();

  private:
    void fresh();
    // Notes a pass's byte counters: passes in a row with traffic out and none in.
    void count(const Figures& f);
    // "reasserting" while the tunnel looks dead, "connected" once it does not.
    void show(bool dead);
    Reason recover();
    Reason recoverWithFallback();
    Reason reconnectStep();
    Reason attempt(const std::string& location);  // a try of a normal location
    void stealthAfterUp();
    void rememberedFailure(const connect::ConnectResult& res, base::Time at);

    Session& s_;
    const base::Context& ctx_;
    Network& net_;
    int attempts_ = 0;
    base::Time lastCheck_;
    int probeFailures_ = 0;
    bool reconnected_ = false;
    std::optional<Notice> pendingNotice_;
    std::function<void()> afterUp_;
    std::vector<connect::Sample> samples_;
    bool switched_ = false;
    int64_t lastHandshake_ = 0;
    base::Time handshakeSeenAt_;
    int adapterMisses_ = 0;
    int silentPasses_ = 0;
    Figures lastFigures_;
    bool shownDead_ = false;  // the monitor set "reasserting" for a dead tunnel
    int64_t pass_ = 1;
    base::Time lastBack_;
};

}  // namespace ovrin::session
