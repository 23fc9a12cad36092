// The default-route questions against a real routing table in a namespace.
#include <gtest/gtest.h>

#include "routing/routing.hpp"
#include "routing/testing/world.hpp"

using namespace ovrin;
using netns::sh;

namespace {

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
