/*
 * Checks the text helpers and the Linux Services against real files, processes and, where
 * possible, a second user account. Tests that need files make their own TempDir and point a
 * ServicesConfig at it, so the user's own state, autostart entry and key stay untouched. Services
 * copies its config, so a test that changes a setting builds a new Services to see the effect. Key
 * files are made by the first Protect call, and the later permission, copy and machine checks
 * build on that.
 */
#include "desktop/services.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "routing/routing.hpp"

namespace fs = std::filesystem;
using namespace ovrin;
using namespace ovrin::desktop;

namespace {

// The random name keeps tests running side by side apart. Removal takes an error code so that the
// destructor does not throw.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("ovrin-app-" + base::randomId().substr(0, 12));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

}  // namespace

TEST(appClean, FirmwareTexts) {
    // "A\x01" and "B" are separate literals because a hex escape takes in all hex digits that
    // follow, and B is one.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"To Be Filled By O.E.M.", ""},
        {"  to be FILLED by o.e.m.  ", ""},
        {"System Product Name", ""},
        {"None", ""},
        {"\t\n", ""},
        {"  ThinkPad   X1\tCarbon  ", "ThinkPad X1 Carbon"},
        {"Caf\xc3\xa9 Book", "Caf Book"},
        {"A\x01"
         "B",
         "AB"},
        {std::string(80, 'x'), std::string(64, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(appOSVersion, Forms) {
    // The first two calls differ only in the build number: 22631 is past the 22000 limit, 19045 is
    // not.
    EXPECT_EQ(osVersion(10, 0, 22631), "11 (22631)");
    EXPECT_EQ(osVersion(10, 0, 19045), "10 (19045)");
    EXPECT_EQ(osVersion(6, 3, 9600), "6.3 (9600)");
}

TEST(appLanguages, FromLocaleVariables) {
    // LANG is the locale in effect here, as the two stronger variables are empty. The LANGUAGE
    // list comes first and fa-IR last; "fa" and "fa-IR" count as different.
    EXPECT_EQ(languagesFrom("fa:en_US", "", "", "fa_IR.UTF-8"),
              (std::vector<std::string>{"fa", "en-US", "fa-IR"}));
    // LC_MESSAGES outranks LANG, and the outranked en_US is not added as a second choice.
    EXPECT_EQ(languagesFrom("", "", "de_DE.UTF-8", "en_US.UTF-8"),
              (std::vector<std::string>{"de-DE"}));
    // LANGUAGE is ignored under the C locale, and nothing at all gives English.
    EXPECT_EQ(languagesFrom("fa", "C", "", ""), (std::vector<std::string>{"en-US"}));
}

TEST(appAutostart, OnOffAndUserDisabled) {
    TempDir t;
    ServicesConfig cfg;
    cfg.StateDir = t.path;
    cfg.AutostartDir = t.path / "autostart";
    // A space, double quotes and a percent sign, so that both passes of execQuote have work to do.
    cfg.Program = "/opt/OVRIN VPN/bin/ovrin \"100%\"";
    Services s(cfg);
    EXPECT_FALSE(s.LaunchAtLogin());
    ASSERT_TRUE(s.SetLaunchAtLogin(false));  // already off
    ASSERT_TRUE(s.SetLaunchAtLogin(true));
    EXPECT_TRUE(s.LaunchAtLogin());
    auto entry = base::readFile(t.path / "autostart/ovrin-vpn.desktop");
    ASSERT_TRUE(entry);
    // In the file this line reads Exec="/opt/OVRIN VPN/bin/ovrin \\"100%%\\"" -hidden.
    EXPECT_NE(entry->find("Exec=\"/opt/OVRIN VPN/bin/ovrin \\\\\"100%%\\\\\"\" -hidden\n"),
              std::string::npos)
        << *entry;
    // The desktop's own switch disables the entry; turning it on enables it again.
    put(t.path / "autostart/ovrin-vpn.desktop", *entry + "Hidden=true\n");
    EXPECT_FALSE(s.LaunchAtLogin());
    // Succeeds because the entry is rewritten whole, which drops the added Hidden line.
    ASSERT_TRUE(s.SetLaunchAtLogin(true));
    EXPECT_TRUE(s.LaunchAtLogin());
    ASSERT_TRUE(s.SetLaunchAtLogin(false));
    EXPECT_FALSE(s.LaunchAtLogin());
    EXPECT_FALSE(fs::exists(t.path / "autostart/ovrin-vpn.desktop"));
}

TEST(appProtect, RoundTripAndTamper) {
    TempDir t;
    ServicesConfig cfg;
    cfg.StateDir = t.path;
    cfg.MachineID = "machine-a";
    Services s(cfg);
    // The empty text is a case of its own: its blob is just mark, nonce and tag.
    for (std::string plain : {std::string(), std::string("{\"access\":\"tok\"}")}) {
        auto sealed = s.Protect(plain);
        ASSERT_TRUE(sealed) << sealed.error().message();
        EXPECT_EQ(sealed->find("tok"), std::string::npos);
        auto back = s.Unprotect(*sealed);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, plain);
        auto bad = *sealed;
        // Flips one bit. For the empty text that is byte 16 of 32, the start of the tag; for the
        // 16-byte JSON it is byte 24 of 48, inside the ciphertext. Both have to be noticed.
        bad[bad.size() / 2] ^= 1;
        EXPECT_FALSE(s.Unprotect(bad));
    }
    struct stat st {};
    ASSERT_EQ(::stat((t.path / "secrets.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(s.Unprotect("garbage"));

    // The same files on another machine do not open.
    auto sealed = s.Protect("secret");
    ASSERT_TRUE(sealed);
    // The key file stays the same, so the refusal can come only from the machine id in the
    // associated data.
    cfg.MachineID = "machine-b";
    EXPECT_FALSE(Services(cfg).Unprotect(*sealed));
    // A key file others can read is refused.
    ::chmod((t.path / "secrets.key").c_str(), 0644);
    // Back to the id the blob was sealed under, which leaves the file mode as the sole reason to
    // fail.
    cfg.MachineID = "machine-a";
    EXPECT_FALSE(Services(cfg).Unprotect(*sealed));
}

TEST(appProtect, AnotherUserCannotOpen) {
    // Both chown to another account and setresuid need root.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir t;
    ServicesConfig cfg;
    cfg.StateDir = t.path / "a";
    cfg.MachineID = "m";
    fs::create_directories(cfg.StateDir);
    auto sealed = Services(cfg).Protect("secret");
    ASSERT_TRUE(sealed);
    // The other account gets a copy of both the blob and the key, owned by it.
    auto other = t.path / "b";
    fs::create_directories(other);
    fs::copy_file(cfg.StateDir / "secrets.key", other / "secrets.key");
    // The copy has to belong to the other account, or key() would refuse it for its owner and the
    // user id bound into the blob would go untested.
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((other / "secrets.key").c_str(), 65534, 65534), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group changes first, since a process that has given up root may no longer change it.
        // Exit status 3 marks a failed switch, apart from 1 for a blob that opened.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        ServicesConfig c2 = cfg;
        c2.StateDir = other;
        auto r = Services(c2).Unprotect(*sealed);
        // _exit leaves the child at once, without running the TempDir destructor or the rest of
        // the test program a second time.
        _exit(r ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the copied secrets opened for another user";
}

TEST(appDevice, ModelFromFirmware) {
    TempDir t;
    ServicesConfig cfg;
    cfg.StateDir = t.path;
    // Makes Device read the product name from the fake sys tree written below.
    cfg.Root = t.path;
    cfg.MachineID = "m";
    put(t.path / "sys/class/dmi/id/product_name", "To be filled by O.E.M.\n");
    auto d = Services(cfg).Device();
    EXPECT_EQ(d.Name, "Linux PC");
    EXPECT_EQ(d.Model, "");
    // The version comes from the running kernel, whatever Root is, so its value cannot be fixed
    // here.
    EXPECT_FALSE(d.OSVersion.empty());
    put(t.path / "sys/class/dmi/id/product_name", "  Latitude  7420 \n");
    d = Services(cfg).Device();
    EXPECT_EQ(d.Name, "Latitude 7420");
    EXPECT_EQ(d.Model, "Latitude 7420");
}

TEST(appInterface, SameAsTheRouteTable) {
    TempDir t;
    ServicesConfig cfg;
    cfg.StateDir = t.path;
    cfg.MachineID = "m";
    // Compared with the routing module's own answer, because the default route depends on the
    // machine running the test.
    auto [type, found] = routing::Interface();
    auto i = Services(cfg).Interface();
    EXPECT_EQ(i.Type, type);
    EXPECT_EQ(i.HasDefault, found);
}

TEST(appOpen, ArgumentVectorNoShell) {
    TempDir t;
    auto opener = t.path / "opener";
    auto out = t.path / "args";
    // This opener writes the number of its arguments and the first one to a file, which shows what
    // it was really given.
    put(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + out.string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    ServicesConfig cfg;
    cfg.StateDir = t.path;
    cfg.MachineID = "m";
    cfg.Opener = opener.string();
    Services s(cfg);
    // The space, the semicolon and $(id) would each change the command if a shell saw them. The
    // opener must report one argument, equal to the target.
    std::string target = "https://example.org/a b;touch " + (t.path / "pwned").string() + "$(id)";
    ASSERT_TRUE(s.Open(target));
    EXPECT_EQ(*base::readFile(out), "1\n" + target + "\n");
    EXPECT_FALSE(fs::exists(t.path / "pwned"));
    EXPECT_FALSE(s.Open("--help"));
    // This opener starts but exits with 1; the missing one below cannot be started. Open has to
    // report both.
    cfg.Opener = "/bin/false";
    EXPECT_FALSE(Services(cfg).Open("https://example.org/"));
    cfg.Opener = (t.path / "missing").string();
    EXPECT_FALSE(Services(cfg).Open("https://example.org/"));
}
