// Private folders and files on Windows: reparse points (links, junctions) are
// never followed, the owner must be this user, and a folder gets a protected
// DACL that grants this user and the system alone.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/private.hpp"

namespace ovrin::base {

namespace {

// Tests both "no handle" values, since CreateFileW fails with INVALID_HANDLE_VALUE while other
// calls use null.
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
    // Called without a buffer, this is meant to fail; it only puts the needed size into n.
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::vector<uint8_t> buf(n);
    if (!GetTokenInformation(token, TokenUser, buf.data(), n, &n))
        return failSystem("read token user", GetLastError());
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    // User.Sid points into buf, which goes away on return, so the SID is copied into a vector of
    // its own.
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
    // owner points into sd, so the comparison has to come before LocalFree.
    bool same = EqualSid(owner, const_cast<uint8_t*>(sid.data()));
    LocalFree(sd);
    return same;
}

// Reports both not-found codes as ENOENT, the errno a missing file gives on Linux, so a caller can
// test for one value on either system. Other codes pass through as system errors.
std::unexpected<Error> missingAs(const std::string& what, DWORD e) {
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return failOs(what, ENOENT);
    return failSystem(what, e);
}

}  // namespace

// Goes from making the folder to checking its kind, then its owner, and only then replaces its
// DACL, so a folder that belongs to someone else is refused with its permissions unchanged.
Status privateDir(const std::filesystem::path& dir) {
    if (auto up = dir.parent_path(); !up.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(up, ec);
        if (ec) return failOs("create " + up.string(), ec.value());
    }
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return failSystem("create " + dir.string(), GetLastError());
    // These are the attributes of the entry itself, not of a link's target. A junction carries the
    // directory bit as well, so the reparse bit needs its own test.
    DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return failSystem("stat " + dir.string(), GetLastError());
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        return fail(dir.string() + " is not this user's folder");
    // READ_CONTROL is for reading the owner and WRITE_DAC for setting the DACL. Windows opens a
    // directory this way only with FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE h =
        CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failSystem("open " + dir.string(), GetLastError());
    HandleCloser closer{h};
    auto sid = userSid();
    if (!sid) return fail(sid.error());
    auto mine = ownedBy(h, *sid, dir.string());
    if (!mine) return fail(mine.error());
    if (!*mine) return fail(dir.string() + " is not this user's folder");

    // Full control for this user and the system, inherited by what is made inside.
    PSID system = nullptr;
    // The call allocates the SID; it must live until the ACL has been built from ea, and is freed
    // with LocalFree below.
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
    // With TRUSTEE_IS_SID the name field carries a SID pointer rather than text, hence the casts.
    ea[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid->data());
    ea[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(system);
    PACL acl = nullptr;
    // No old ACL is passed in, so the new one holds these two entries and nothing from the
    // folder's earlier list.
    DWORD rc = SetEntriesInAclW(2, ea, nullptr, &acl);
    // The PROTECTED flag keeps the parent folder's inheritable entries out. The result stays in rc
    // so that acl and system are freed on success and failure alike.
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
    // Sharing only reads means the open fails while another process has the file open for writing,
    // and nobody can start writing or delete it until this handle closes.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return missingAs("open " + path.string(), GetLastError());
    HandleCloser closer{h};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return failSystem("stat " + path.string(), GetLastError());
    // The handle is on the link itself, so its attributes show the reparse bit and the target is
    // never read.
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
        // For a file, a successful read of 0 bytes marks the end.
        if (n == 0) return out;
        out.append(buf, n);
    }
}

namespace {

// Opens `path` itself, not what a reparse point at it names, and refuses it
// when it is one or not a plain file.
Result<NoFollowFile::Handle> openPlain(const std::filesystem::path& path, DWORD access,
                                       DWORD disposition, const std::string& what) {
    // On success the handle passes to the caller, so there is no HandleCloser here and each
    // refusal below closes it by hand.
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return missingAs(what + " " + path.string(), GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        // Saved first, because CloseHandle may change the last error.
        DWORD e = GetLastError();
        CloseHandle(h);
        return failSystem("stat " + path.string(), e);
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        CloseHandle(h);
        return fail(path.string() + " is a link, not a file");
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        CloseHandle(h);
        return fail(path.string() + " is not a regular file");
    }
    return reinterpret_cast<NoFollowFile::Handle>(h);
}

// Undoes the cast at the end of openPlain; Handle is the integer form in which h_ keeps a HANDLE.
HANDLE native(NoFollowFile::Handle h) {
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

Result<NoFollowFile> NoFollowFile::open(const std::filesystem::path& path) {
    // Read access only: write, restart and sync need a file that came from create.
    auto h = openPlain(path, GENERIC_READ, OPEN_EXISTING, "open");
    if (!h) return fail(h.error());
    return NoFollowFile(*h, path);
}

Result<NoFollowFile> NoFollowFile::create(const std::filesystem::path& path) {
    // OPEN_ALWAYS and then emptied: CREATE_ALWAYS would replace a reparse
    // point before it could be refused.
    auto h = openPlain(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, "create");
    if (!h) return fail(h.error());
    // From here f owns the handle, so a failed restart closes it on the way out.
    NoFollowFile f(*h, path);
    if (auto st = f.restart(); !st) return fail(st.error());
    return f;
}

NoFollowFile::~NoFollowFile() {
    // -1 is INVALID_HANDLE_VALUE as an integer and marks an object with nothing to close.
    if (h_ != -1) CloseHandle(native(h_));
}

Result<size_t> NoFollowFile::read(std::span<uint8_t> buf) {
    DWORD n = 0;
    // ReadFile counts in a 32-bit DWORD, so a request is capped at 1 GiB; a larger buf just gets a
    // short read, which callers must expect anyway.
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
    if (!ReadFile(native(h_), buf.data(), want, &n, nullptr))
        return failSystem("read " + path_.string(), GetLastError());
    return static_cast<size_t>(n);
}

Status NoFollowFile::write(std::span<const uint8_t> data) {
    while (!data.empty()) {
        DWORD n = 0;
        // Capped as in read, with the loop sending the rest: 3 GiB goes out in three writes if
        // each is taken whole.
        DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        if (!WriteFile(native(h_), data.data(), want, &n, nullptr))
            return failSystem("write " + path_.string(), GetLastError());
        data = data.subspan(n);
    }
    return {};
}

Status NoFollowFile::restart() {
    LARGE_INTEGER zero{};
    // SetEndOfFile cuts at the current position, so the move to 0 has to come first; the other way
    // round would keep everything before the old position.
    if (!SetFilePointerEx(native(h_), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(native(h_)))
        return failSystem("truncate " + path_.string(), GetLastError());
    return {};
}

Status NoFollowFile::sync() {
    // FlushFileBuffers needs a handle with write access.
    if (!FlushFileBuffers(native(h_))) return failSystem("flush " + path_.string(), GetLastError());
    return {};
}

}  // namespace ovrin::base
