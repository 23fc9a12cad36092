#include <gtest/gtest.h>

#include "desktop/testing.hpp"
#include "shell/single.hpp"

namespace ovrin::shell {
namespace {

namespace fs = std::filesystem;

// The lock and the hand-over socket live in a folder only this user may enter.
TEST(Single, TheLockFolderIsPrivate) {
    desktop::testing::TempDir d;
    auto dir = d.path / "rt";
    auto first = Instance::Take(dir);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE((*first)->Serve([](HandOver) {}));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace ovrin::shell
