// The state folder and files against entries planted by another user; needs
// root to be that user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.hpp"
#include "desktop/engine.hpp"
#include "desktop/testing.hpp"

using namespace ovrin;
using namespace ovrin::desktop;
using namespace ovrin::desktop::testing;

namespace {

// Any id but root's would do, since the test itself runs as root.
constexpr uid_t kOther = 65534;

// lchown changes a link itself. Following it would give away the target and leave the planted link
// in root's name. A failed assertion here returns from this helper only.
void chownTo(const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p;
}

}  // namespace

TEST(appEngineStateNetns, PlantedEntriesAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and network namespaces";
    // Each case plants its entry before the engine starts. The expected message is the folder's
    // path with error appended, so an error starting with a slash names a file inside the folder.
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir, const fs::path& elsewhere)> plant;
        std::string error;  // what New fails with, after the path
    } cases[] = {
        {"the folder is a link",
         [](const fs::path& dir, const fs::path& elsewhere) {
             fs::create_directory_symlink(elsewhere, dir);
         },
         " is not this user's folder"},
        {"the folder is another user's",
         [](const fs::path& dir, const fs::path&) {
             fs::create_directory(dir);
             chownTo(dir);
         },
         " is not this user's folder"},
        {"state.json is another user's link",
         [](const fs::path& dir, const fs::path& elsewhere) {
             fs::create_directory(dir);
             // The target is readable by all and holds valid JSON, so the link is the only reason
             // left to refuse it.
             ASSERT_TRUE(base::writeFile(elsewhere / "theirs.json", R"({"country":"IR"})", 0644));
             fs::create_symlink(elsewhere / "theirs.json", dir / "state.json");
             chownTo(dir / "state.json");
         },
         "/state.json is a link, not this user's file"},
        {"state.json is our link",
         [](const fs::path& dir, const fs::path& elsewhere) {
             // Link and target both belong to the user running the test, and the result is the
             // same: owning a link does not make it acceptable.
             fs::create_directory(dir);
             ASSERT_TRUE(base::writeFile(elsewhere / "mine.json", R"({"country":"IR"})"));
             fs::create_symlink(elsewhere / "mine.json", dir / "state.json");
         },
         "/state.json is a link, not this user's file"},
        {"secrets.bin is another user's file",
         [](const fs::path& dir, const fs::path&) {
             // The folder is our own and the entry is a regular file, which leaves its owner as
             // the ground for refusal.
             fs::create_directory(dir);
             ASSERT_TRUE(base::writeFile(dir / "secrets.bin", "SEALED:{}", 0644));
             chownTo(dir / "secrets.bin");
         },
         "/secrets.bin is not this user's file"},
    };
    for (const auto& c : cases) {
        TempDir d;
        // dir is not created here: each plant function makes it, as a folder or as a link.
        fs::path dir = d.path / "OVRIN VPN", elsewhere = d.path / "elsewhere";
        fs::create_directory(elsewhere);
        // Open to everyone on purpose: if New followed the link and made its target private, the
        // permission check below would see it.
        fs::permissions(elsewhere, fs::perms::all);
        c.plant(dir, elsewhere);
        TestHost h;
        auto e = Engine::New({.Dir = dir, .Version = "1.0.4", .Host = &h});
        ASSERT_FALSE(e) << c.name;
        auto want = dir.string() + c.error;
        EXPECT_EQ(e.error().message(), want) << c.name;
        // Nothing was written, nor any folder's access changed.
        EXPECT_FALSE(fs::exists(elsewhere / "state.json")) << c.name;
        EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms::all) << c.name;
        EXPECT_EQ(h.events.size(), 0u);
    }
}
