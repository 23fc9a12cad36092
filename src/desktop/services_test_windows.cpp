// The host services against Wine's or Windows' own registry and DPAPI.
#include <gtest/gtest.h>

#include "desktop/services.hpp"
// After the project's headers: windows.h defines "interface".
#include <windows.h>

namespace ovrin::desktop {
namespace {

// Checks the host services against the live per-user registry and DPAPI. The launch test works
// from both sides: it goes through Services and also reads the Run value and writes the
// StartupApproved record itself, so a fault shared by setter and getter would still show. Its
// steps build on one another: the entry must be on before a disabling record means anything, and
// the last step takes it off again.
constexpr wchar_t kApproved[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// An empty result stands for a missing value, and equally for one of another type or one too long
// for the buffer.
std::wstring runValue() {
    wchar_t buf[1024]{};
    DWORD size = sizeof(buf);
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                     L"OVRIN VPN", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return {};
    return buf;
}

// The array reference fixes the record at 12 bytes at compile time, the one size LaunchAtLogin
// takes into account. A failed assertion leaves only this helper, not the calling test.
void approved(const BYTE (&rec)[12]) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kApproved, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, L"OVRIN VPN", 0, REG_BINARY, rec, sizeof(rec));
    RegCloseKey(k);
}

TEST(desktopServicesWindows, ProtectRoundTripsAndRefusesAlteredData) {
    Services s({});
    for (std::string plain : {std::string("refresh-token-\x01\x02\xff"), std::string()}) {
        auto sealed = s.Protect(plain);
        ASSERT_TRUE(sealed) << sealed.error().message();
        EXPECT_EQ(sealed->find("refresh-token"), std::string::npos);
        auto back = s.Unprotect(*sealed);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, plain);
    }
    auto sealed = s.Protect("secret");
    ASSERT_TRUE(sealed);
    (*sealed)[sealed->size() - 1] ^= 1;
    // DPAPI checks integrity, so one flipped bit must give an error, not altered plaintext.
    EXPECT_FALSE(s.Unprotect(*sealed));
}

TEST(desktopServicesWindows, LaunchAtLoginOnOffAndADisabledEntry) {
    Services s({.Program = R"(C:\Program Files\OVRIN VPN\OVRIN VPN.exe)"});
    ASSERT_TRUE(s.SetLaunchAtLogin(false));
    EXPECT_TRUE(s.SetLaunchAtLogin(false));  // off when off already
    EXPECT_FALSE(s.LaunchAtLogin());

    ASSERT_TRUE(s.SetLaunchAtLogin(true));
    EXPECT_EQ(runValue(), LR"("C:\Program Files\OVRIN VPN\OVRIN VPN.exe" -hidden)");
    EXPECT_TRUE(s.LaunchAtLogin());

    // Disabled in Windows' startup settings: flags, then the time it was done.
    approved({3, 0, 0, 0, 0x10, 0x20, 0, 0, 0, 0, 0, 1});
    // Bytes 4 to 11 decide: 0x10, 0x20 and 1 are nonzero here, so the entry counts as disabled.
    // The leading 3 is not looked at.
    EXPECT_FALSE(s.LaunchAtLogin());
    approved({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(s.LaunchAtLogin());
    approved({3, 0, 0, 0, 0x10, 0x20, 0, 0, 0, 0, 0, 1});
    // Turning it on deletes the StartupApproved record, and LaunchAtLogin takes a missing record
    // as enabled.
    ASSERT_TRUE(s.SetLaunchAtLogin(true));  // on again enables it
    EXPECT_TRUE(s.LaunchAtLogin());

    ASSERT_TRUE(s.SetLaunchAtLogin(false));
    EXPECT_FALSE(s.LaunchAtLogin());
    EXPECT_EQ(runValue(), L"");
}

TEST(desktopServicesWindows, DeviceAndLanguagesComeFromTheSystem) {
    Services s({});
    auto d = s.Device();
    EXPECT_FALSE(d.OSVersion.empty());
    EXPECT_NE(d.OSVersion, "0.0 (0)");
    EXPECT_FALSE(d.Name.empty());
    auto langs = s.Languages();
    ASSERT_FALSE(langs.empty());
    EXPECT_NE(langs[0].find('-'), std::string::npos) << langs[0];
    EXPECT_FALSE(s.Open(""));
}

}  // namespace
}  // namespace ovrin::desktop
