// What writeFile promises only where files have permission bits, and links
// (which a normal Windows user, or Wine, cannot make) at a no-follow name.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/private.hpp"

using namespace ovrin::base;

// The second write goes over an existing file, so the mode checked is that of the temporary
// renamed into place, not one left from the first write. Both calls rely on the default mode 0600,
// which is owner read plus owner write.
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

// The link leads to an existing file, so an open that followed it would succeed; open and create
// must both refuse the link itself.
TEST(NoFollowFile, ALinkAtTheNameIsNeitherReadNorWrittenThrough) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("ovrin-nofollow-" + randomId());
    fs::create_directories(dir);
    ASSERT_TRUE(writeFile(dir / "target", "kept"));
    fs::create_symlink(dir / "target", dir / "link");
    auto r = NoFollowFile::open(dir / "link");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), (dir / "link").string() + " is a link, not a file");
    auto w = NoFollowFile::create(dir / "link");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), (dir / "link").string() + " is a link, not a file");
    // Shows that create did not empty the target before it refused.
    EXPECT_EQ(*readFile(dir / "target"), "kept");
    fs::remove_all(dir);
}
