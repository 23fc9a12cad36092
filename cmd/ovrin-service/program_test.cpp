// The program's command line, run for real. Commands that need the service
// manager are only tried where systemd is not running, so nothing is installed.
#include "program_test.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace ovrin::service {
namespace {

using testing::Program;

TEST(serviceProgram, UsageForAnythingElse) {
    for (auto args :
         std::vector<std::vector<std::string>>{{}, {"start"}, {"RUN"}, {"-bind", "eth0"}}) {
        Program p(args);
        EXPECT_EQ(p.wait(), 1) << ::testing::PrintToString(args);
        EXPECT_EQ(p.err(), "usage: ovrin-service install | stop | uninstall | unblock | run\n");
    }
}

TEST(serviceProgram, ManagerCommandsNeedSystemd) {
    if (std::filesystem::exists("/run/systemd/system"))
        GTEST_SKIP() << "systemd runs here; would really install";
    for (const char* word : {"install", "stop", "uninstall"}) {
        Program p({word});
        EXPECT_EQ(p.wait(), 1) << word;
        EXPECT_EQ(p.err(), "systemd is not running\n") << word;
    }
    EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/ZizerOVU.service"));
}

}  // namespace
}  // namespace ovrin::service
