// The project's headers before windows.h, whose "interface" macro they use as a name.
#include "desktop/engine_testing.hpp"
// The platform's after them.
#include <windows.h>
// windows.h first: the others build on its types.
#include <aclapi.h>
#include <sddl.h>

namespace ovrin::desktop::testing {

namespace {

// Wine keeps a file's security as the host's mode bits where the file system
// has no extended attributes for it: the DACL read back then has the entries
// set plus Everyone, and is not protected. There only the entries set are
// checked.
bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace

bool privateToThisUser(const std::filesystem::path& dir) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    bool wine = underWine();
    bool ok = GetSecurityDescriptorControl(sd, &control, &revision) &&
              (wine || (control & SE_DACL_PROTECTED)) && dacl && dacl->AceCount > 0;

    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    alignas(TOKEN_USER) BYTE buf[256];
    DWORD n = 0;
    ok = ok && GetTokenInformation(token, TokenUser, buf, sizeof buf, &n);
    if (token) CloseHandle(token);
    PSID user = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
    PSID system = nullptr;
    ok = ok && ConvertStringSidToSidW(L"S-1-5-18", &system);
    int mine = 0;
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        ok = GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
             ace->AceType == ACCESS_ALLOWED_ACE_TYPE;
        if (!ok) break;
        PSID who = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        bool ours = EqualSid(who, user) || EqualSid(who, system);
        mine += ours;
        ok = ours || wine;
    }
    ok = ok && mine == 2;
    if (system) LocalFree(system);
    LocalFree(sd);
    return ok;
}

}  // namespace ovrin::desktop::testing
