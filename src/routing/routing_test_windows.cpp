// The IP Helper tables as Wine or Windows gives them. Nothing here changes
// the machine's routes.
#include <gtest/gtest.h>

#include "routing/routing.hpp"

namespace ovrin::routing {
namespace {

TEST(routingWindows, TheDefaultRouteAndItsInterface) {
    auto routes = routeTable(4);
    ASSERT_TRUE(routes) << routes.error().message();
    auto d = Default(4);
    if (!d.found) GTEST_SKIP() << "no IPv4 default route here";
    auto row = interfaceRow(static_cast<uint32_t>(d.luid));
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_TRUE(row->up);
    EXPECT_FALSE(row->alias.empty());
    auto byName = interfaceByName(row->name);
    ASSERT_TRUE(byName) << byName.error().message();
    EXPECT_EQ(byName->index, row->index);
    EXPECT_TRUE(Interface().second);
    EXPECT_FALSE(interfaceRow(0xfffffff0u));
}

TEST(routingWindows, AWatchStartsAndStops) {
    auto w = watchDefault([] {});
    ASSERT_TRUE(w) << w.error().message();
    w->reset();
}

}  // namespace
}  // namespace ovrin::routing
