// Private folders and files on Windows: reparse points (links, junctions) are
// never followed, the owner must be this user, and a folder gets a protected
// DACL that grants this user and the system alone.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/private.hpp"

namespace ovrin::base {

namespace {

struct HandleCloser {
    HANDLE h;
    ~HandleCloser() {
        if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
    }
};

// The SID of the process's user, in a buffer that stays with the caller.
Result<std::vector<uint8_t>> userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return failSystem("open process token", GetLastError());
    HandleCloser closer{token};
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::vector<uint8_t> buf(n);
    if (!GetTokenInformation(token, TokenUser, buf.data(), n, &n))
        return failSystem("read token user", GetLastError());
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    DWORD len = GetLengthSid(user->User.Sid);
    std::vector<uint8_t> sid(len);
    if (!CopySid(len, sid.data(), user->User.Sid)) return failSystem("copy sid", GetLastError());
    return sid;
}

// Whether the object behind `h` belongs to `sid`.
Result<bool> ownedBy(HANDLE h, const std::vector<uint8_t>& sid, const std::string& what) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                               nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return failSystem("owner of " + what, rc);
    bool same = EqualSid(owner, const_cast<uint8_t*>(sid.data()));
    LocalFree(sd);
    return same;
}

std::unexpected<Error> missingAs(const std::string& what, DWORD e) {
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return failOs(what, ENOENT);
    return failSystem(what, e);
}

}  // namespace

Status privateDir(const std::filesystem::path& dir) {
    if (auto up = dir.parent_path(); !up.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(up, ec);
        if (ec) return failOs("create " + up.string(), ec.value());
    }
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return failSystem("create " + dir.string(), GetLastError());
    DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return failSystem("stat " + dir.string(), GetLastError());
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        return fail(dir.string() + " is not this user's folder");
    HANDLE h = CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return failSystem("open " + dir.string(), GetLastError());
    HandleCloser closer{h};
    auto sid = userSid();
    if (!sid) return fail(sid.error());
    auto mine = ownedBy(h, *sid, dir.string());
    if (!mine) return fail(mine.error());
    if (!*mine) return fail(dir.string() + " is not this user's folder");

    // Full control for this user and the system, inherited by what is made inside.
    PSID system = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-18", &system))
        return failSystem("system sid", GetLastError());
    EXPLICIT_ACCESSW ea[2] = {};
    for (int i = 0; i < 2; ++i) {
        ea[i].grfAccessPermissions = GENERIC_ALL;
        ea[i].grfAccessMode = SET_ACCESS;
        ea[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        ea[i].Trustee.TrusteeType = TRUSTEE_IS_USER;
    }
    ea[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid->data());
    ea[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(system);
    PACL acl = nullptr;
    DWORD rc = SetEntriesInAclW(2, ea, nullptr, &acl);
    if (rc == ERROR_SUCCESS)
        rc = SetSecurityInfo(h, SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, acl, nullptr);
    if (acl) LocalFree(acl);
    LocalFree(system);
    if (rc != ERROR_SUCCESS) return failSystem("protect " + dir.string(), rc);
    return {};
}

Result<std::string> readPrivateFile(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return missingAs("open " + path.string(), GetLastError());
    HandleCloser closer{h};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return failSystem("stat " + path.string(), GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return fail(path.string() + " is a link, not this user's file");
    auto sid = userSid();
    if (!sid) return fail(sid.error());
    auto mine = ownedBy(h, *sid, path.string());
    if (!mine) return fail(mine.error());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !*mine)
        return fail(path.string() + " is not this user's file");
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr))
            return failSystem("read " + path.string(), GetLastError());
        if (n == 0) return out;
        out.append(buf, n);
    }
}

}  // namespace ovrin::base
