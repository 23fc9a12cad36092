// What writeFile promises only where files have permission bits.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.hpp"
#include "base/file.hpp"

using namespace ovrin::base;

TEST(File, WriteGivesTheMode) {
    auto dir = std::filesystem::temp_directory_path() / ("ovrin-file-" + randomId());
    std::filesystem::create_directories(dir);
    auto p = dir / "state.json";
    ASSERT_TRUE(writeFile(p, "first"));
    ASSERT_TRUE(writeFile(p, "second"));
    EXPECT_EQ((std::filesystem::status(p).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove_all(dir);
}
