// Atomic writes on Windows: the temporary file is written through and flushed,
// then moved over the target in one step (ReplaceFileW when the target
// exists, keeping its identity; MoveFileExW when it does not). The mode has no
// Windows meaning: the file takes the ACL of its folder.
#include <windows.h>

#include "base/file.hpp"

namespace ovrin::base {

Status writeFile(const std::filesystem::path& path, std::string_view data, unsigned) {
    auto tmp = tempFileFor(path);
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failSystem("create " + tmp.string(), GetLastError());
    auto abandon = [&](std::string what) {
        DWORD e = GetLastError();
        CloseHandle(h);
        DeleteFileW(tmp.c_str());
        return failSystem(std::move(what), e);
    };
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        DWORD wrote = 0;
        if (!WriteFile(h, data.data(), chunk, &wrote, nullptr))
            return abandon("write " + tmp.string());
        data.remove_prefix(wrote);
    }
    if (!FlushFileBuffers(h)) return abandon("flush " + tmp.string());
    if (!CloseHandle(h)) {
        DWORD e = GetLastError();
        DeleteFileW(tmp.c_str());
        return failSystem("close " + tmp.string(), e);
    }
    BOOL moved = ReplaceFileW(path.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                              nullptr, nullptr);
    if (!moved && GetLastError() == ERROR_FILE_NOT_FOUND)
        moved = MoveFileExW(tmp.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!moved) {
        DWORD e = GetLastError();
        DeleteFileW(tmp.c_str());
        return failSystem("rename " + path.string(), e);
    }
    return {};
}

}  // namespace ovrin::base
