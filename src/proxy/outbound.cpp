#include "proxy/outbound.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace ovrin::proxy {

std::string Destination::toString() const {
    std::string h = host();
    if (!isDomain() && ip.is6()) h = "[" + h + "]";
    return std::string(network == Network::Udp ? "udp:" : "tcp:") + h + ":" + std::to_string(port);
}

namespace {

// Shared by the two copy directions of one relay.
struct RelayState {
    const Timeouts& t;
    std::atomic<int64_t> last;  // steady nanoseconds of the last byte either way
    std::atomic<bool> upDone{false}, downDone{false};

    static int64_t now() { return base::SteadyClock::now().time_since_epoch().count(); }
    void touch() { last.store(now(), std::memory_order_relaxed); }
    // The read deadline of one direction: `idle` after the last byte while the
    // other direction runs, its "only" time-out once the other finished.
    base::SteadyTime deadline(bool uplink) const {
        bool otherDone = uplink ? downDone.load() : upDone.load();
        base::Duration d = !otherDone ? t.idle : uplink ? t.uplinkOnly : t.downlinkOnly;
        return base::SteadyTime(base::Duration(last.load(std::memory_order_relaxed))) + d;
    }
};

base::Status copyOne(RelayState& st, bool uplink, net::Conn& from, net::Conn& to) {
    std::array<uint8_t, 64 * 1024> buf;
    // Re-armed only when it moved by more than a second: a deadline that
    // fires early is checked again below.
    base::SteadyTime armed{};  // the clock's epoch: never armed
    for (;;) {
        base::SteadyTime due = st.deadline(uplink);
        if (due < armed || due - armed > std::chrono::seconds(1)) {
            from.setReadDeadline(due);
            armed = due;
        }
        auto n = from.read(buf);
        if (!n) {
            if (n.error().is(base::kEndOfStream)) return to.closeWrite();
            // The deadline was set before the other direction moved or ended:
            // only a deadline that still stands ends the connection.
            if (n.error().is(net::kIOTimeout) && base::SteadyClock::now() < st.deadline(uplink)) {
                armed = {};
                continue;
            }
            return std::unexpected(n.error());
        }
        st.touch();
        if (auto w = to.write(std::span(buf.data(), *n)); !w) return w;
        st.touch();
    }
}

}  // namespace

base::Status relay(const Session& s, net::Conn& app, net::Conn& server, const Timeouts& t) {
    RelayState st{t, {}};
    st.touch();
    auto regApp = net::interruptOnDone(s.ctx, app);
    auto regServer = net::interruptOnDone(s.ctx, server);

    // One direction ending shortens the other's wait; one failing ends both.
    auto finish = [&](bool uplink, const base::Status& r) {
        (uplink ? st.upDone : st.downDone).store(true);
        if (!r) {
            app.interrupt();
            server.interrupt();
        } else {
            (uplink ? server : app).setReadDeadline(st.deadline(!uplink));
        }
    };
    base::Status up;
    std::thread upTask([&] {
        up = copyOne(st, true, app, server);
        finish(true, up);
    });
    base::Status down = copyOne(st, false, server, app);
    finish(false, down);
    upTask.join();
    if (up && down) return {};
    // The direction that failed first tells why; the other was interrupted.
    const base::Status& first = !up && (!up.error().is(base::kCanceled) || down) ? up : down;
    return std::unexpected(net::contextError(s.ctx, first.error()));
}

}  // namespace ovrin::proxy
