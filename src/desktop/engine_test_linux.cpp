// The engine killed in the middle of its saves: a child process (fork) that
// saves without end until it is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "desktop/engine_testing.hpp"

using namespace ovrin;
using namespace ovrin::desktop;
using namespace ovrin::desktop::testing;

TEST(appEngineState, KilledDuringSavesLeavesWholeFiles) {
    TempDir d;
    FakeClock c;
    {
        TestHost h;
        ASSERT_TRUE(open(d, h, c));
    }
    for (int round = 0; round < 12; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) {
            TestHost h;
            auto e = Engine::New({.Dir = d.path, .Version = "1.0.4", .Host = &h, .Timing = fast()});
            if (!e) _exit(2);
            for (int i = 0;; ++i)
                (void)(*e)->Save("big", std::string(200000 + i % 1000, 'a' + i % 26));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + round * 7));
        ::kill(pid, SIGKILL);
        int st;
        ::waitpid(pid, &st, 0);
        auto text = base::readFile(d.path / "state.json");
        ASSERT_TRUE(text);
        ASSERT_TRUE(base::json::parse(*text)) << "round " << round;
        auto sealed = base::readFile(d.path / "secrets.bin");
        ASSERT_TRUE(sealed);
        ASSERT_TRUE(sealed->starts_with("SEALED:"));
        ASSERT_TRUE(base::json::parse(sealed->substr(7)));
    }
    // Leftover temporary files are never taken for the state, and the next
    // start sweeps them.
    TestHost h;
    auto e = open(d, h, c);
    EXPECT_FALSE(fs::exists(d.path / "state.json.bad"));
    for (const auto& f : fs::directory_iterator(d.path))
        EXPECT_FALSE(f.path().filename().string().ends_with(".tmp")) << f.path();
}
