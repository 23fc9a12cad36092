/*
 * Tells a tunnel failure from one of the physical network by recording when the network last came
 * back. A watcher thread looks ten times a tick, and counts looks again before it judges a
 * failure. Both go through one mutex-guarded state.
 */
#include "session/network.hpp"

#include <utility>

namespace ovrin::session {

using namespace std::chrono_literals;
using base::Context;
using base::Duration;
using base::Time;

// ---- the physical network --------------------------------------------------

Network::Network(Session& s) : s_(s), looked_(s.Now()) {}

std::pair<bool, Time> Network::look() {
    const bool up = s_.Core->Interface().up;
    const Time now = s_.Now();
    std::lock_guard l(mu_);
    // A gap of over two ticks counts as coming back too, since an outage inside it would go
    // unseen.
    if ((up && down_) || now - looked_ > 2 * s_.Tick) back_ = now;
    down_ = !up;
    looked_ = now;
    return {up, back_};
}

void Network::watch(const Context& ctx) {
    while (!ctx.waitFor(s_.Tick / 10)) look();
}

bool Network::settling(Time since) {
    return s_.Now() - since < 18 * s_.Tick;
}

bool Network::counts(const Context& ctx, Time t) {
    s_.sleep(ctx, 2s);
    auto [up, back] = look();
    return up && back.before(t) && !settling(back);
}

Watcher::Watcher(Session& s, const Context& parent) : net(std::make_shared<Network>(s)) {
    auto [ctx, cancel] = Context::withCancel(parent);
    cancel_ = std::move(cancel);
    thread_ = std::thread([n = net, ctx] { n->watch(ctx); });
}

Watcher::~Watcher() {
    cancel_();
    thread_.join();
}

}  // namespace ovrin::session
