// The default-route questions against a real routing table in a namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "routing/routing.hpp"
#include "routing/testing/world.hpp"

using namespace ovrin;
using netns::sh;

namespace {

// Each test gets its own World, which moves the test's thread into the client namespace and takes
// it out again when the fixture is destroyed.
class RoutingNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!netns::haveNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        world_ = std::make_unique<netns::World>();
        ASSERT_TRUE(world_->ok());
    }
    std::unique_ptr<netns::World> world_;
};

}  // namespace

TEST_F(RoutingNetns, DefaultRouteQuestions) {
    EXPECT_EQ(routing::DefaultName(), "c0");
    EXPECT_EQ(routing::Interface(), (std::pair<std::string, bool>{"other", true}));
    EXPECT_FALSE(routing::PointToPoint(routing::interfaceByName("c0")->index));

    // A default route without a gateway is still the default route.
    sh("ip route replace default dev c0");
    EXPECT_TRUE(routing::Default(4).found);

    sh("ip route del default");
    EXPECT_EQ(routing::DefaultName(), "auto");
    EXPECT_EQ(routing::Interface(), (std::pair<std::string, bool>{"other", false}));
}

namespace {

// Tests f every 20 ms until it holds or ms have passed. f is asked before the clock, so a
// condition that already holds succeeds even with a limit of 0.
template <typename F>
bool eventually(F f, int ms = 3000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

TEST_F(RoutingNetns, TheDefaultWatchSeesRoutesTheKernelFlushesUnannounced) {
    world_->secondLink();
    // The route through c0 was added without a metric, so this one at 200 is the spare that wins
    // only once c0's is lost.
    ASSERT_EQ(sh("ip route add default via 192.168.78.1 dev c1 metric 200"), 0);
    const uint32_t c0 = routing::interfaceByName("c0")->index;
    const uint32_t c1 = routing::interfaceByName("c1")->index;
    std::atomic<int> calls{0};
    std::atomic<uint32_t> seen{0};
    auto w = routing::watchDefault([&] {
        // seen is stored before calls goes up, so whoever reads a raised count also reads an index
        // at least as new as that call's.
        seen = uint32_t(routing::Default(4).luid);
        ++calls;
    });
    ASSERT_TRUE(w) << w.error().message();
    // Each way of losing c0's default route, then c0 made whole again; the
    // watch's own look must find the new default each time.
    const std::string peer = "ip -n " + world_->peerNs + " link set p0 ";
    struct Case {
        std::string lose;
        std::string restore;
    } cases[] = {
        {"ip link set c0 down", "ip link set c0 up"},
        {peer + "down", peer + "up"},  // the carrier goes; the route stays, marked linkdown
        {"ip addr flush dev c0", "ip addr add 192.168.77.2/24 dev c0"},
        {"ip route del default via 192.168.77.1 dev c0", ""},
    };
    for (const auto& c : cases) {
        // No call may arrive between two rounds: a late one would have overwritten the 0, and the
        // wait for c1 below would prove nothing.
        ASSERT_EQ(seen.load(), 0u);
        ASSERT_EQ(sh(c.lose), 0) << c.lose;
        EXPECT_TRUE(eventually([&] { return seen == c1; })) << c.lose;
        if (!c.restore.empty()) {
            ASSERT_EQ(sh(c.restore), 0);
        }
        // Calls so far belong to the loss and the repair; from here at least one more must come.
        calls = 0;
        // Uses replace because add would fail in the carrier case, where c0's route is still in
        // the table.
        ASSERT_EQ(sh("ip route replace default via 192.168.77.1 dev c0"), 0);
        EXPECT_TRUE(eventually([&] { return seen == c0 && calls > 0; })) << c.restore;
        seen = 0;
    }
    EXPECT_EQ(routing::Default(4).luid, c0);
}
