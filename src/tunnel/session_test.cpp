// The session driven through Handle as the pipe server drives it, over the
// fake core, with waits compressed by Scale.
#include "tunnel/testing/fixture.hpp"

namespace ovrin::tunnel::testing {
namespace {

TEST_F(SessionTest, StartsAndStops) {
    auto st = desk.start(startRecord(normalResult()));
    EXPECT_EQ(st.Error, "");
    st = desk.waitStatus("connected");
    EXPECT_EQ(st.Protocol, "wireguard");
    EXPECT_EQ(st.LocationID, "loc-normal");
    st = desk.stop();
    EXPECT_EQ(st.Status, "disconnected");
    EXPECT_EQ(st.Protocol, "");
}

}  // namespace
}  // namespace ovrin::tunnel::testing
