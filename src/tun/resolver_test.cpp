// The resolver file across a tunnel's life, on files of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tun/resolver_linux.hpp"

using namespace ovrin;
using namespace ovrin::tun;
namespace fs = std::filesystem;

namespace {

class Resolver : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ovrin-resolver-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "resolv.conf";
    }
    void TearDown() override { fs::remove_all(dir_); }

    void put(const std::string& text) { std::ofstream(path_) << text; }
    std::optional<std::string> now() {
        if (!fs::exists(path_)) return std::nullopt;
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    const std::vector<base::Addr> servers_{*base::Addr::parse("1.1.1.1")};
    fs::path dir_, path_;
};

}  // namespace

// Whatever was there before, a stop (or a crash and the next start) leaves
// exactly that: no file stays no file, an empty one stays empty.
TEST_F(Resolver, StopAndCrashRecoveryLeaveWhatWasThere) {
    const std::vector<std::optional<std::string>> befores = {
        std::nullopt, "", "nameserver 192.168.77.1\nsearch lan\noptions edns0\n"};
    for (const auto& before : befores) {
        SCOPED_TRACE(before ? "\"" + *before + "\"" : "no file");
        fs::remove(path_);
        if (before) put(*before);

        ResolverFile f(path_);
        ASSERT_TRUE(f.Set(servers_));
        auto during = now();
        ASSERT_TRUE(during);
        EXPECT_NE(during->find("nameserver 1.1.1.1\n"), std::string::npos);
        EXPECT_EQ(original(*during), before);
        ASSERT_TRUE(f.Set(servers_)) << "a second write keeps the first original";
        EXPECT_EQ(original(*now()), before);
        ASSERT_TRUE(f.Restore());
        EXPECT_EQ(now(), before);

        // A crash leaves our text; the next start puts the original back,
        // and a tunnel started over the leftover takes the original from it.
        put(*during);
        ResolverFile again(path_);
        ASSERT_TRUE(again.Set(servers_));
        EXPECT_EQ(now(), during);
        ASSERT_TRUE(restoreResolver(path_));
        EXPECT_EQ(now(), before);
        ASSERT_TRUE(restoreResolver(path_)) << "a file that is not ours stays";
        EXPECT_EQ(now(), before);
    }
}

TEST_F(Resolver, AnUnreadableFileIsRefusedAndLeftAlone) {
    fs::create_directory(path_);  // opens, but reading it fails
    ResolverFile f(path_);
    auto st = f.Set(servers_);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("unable to read the resolver file"), std::string::npos)
        << st.error().message();
    EXPECT_FALSE(f.saved());
    EXPECT_TRUE(fs::is_directory(path_));
    EXPECT_TRUE(f.Restore()) << "nothing taken, nothing to put back";
    EXPECT_FALSE(restoreResolver(path_));
}

TEST_F(Resolver, AnotherWritersTextStaysOnStop) {
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "rewritten");
        put("nameserver 192.168.77.1\n");
        ResolverFile f(path_);
        ASSERT_TRUE(f.Set(servers_));
        const std::string manager = "# network manager\nnameserver 10.9.9.9\n";
        if (removed)
            fs::remove(path_);
        else
            put(manager);
        ASSERT_TRUE(f.Restore());
        EXPECT_EQ(now(), removed ? std::nullopt : std::optional<std::string>(manager));
    }
}
