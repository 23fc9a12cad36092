// Folders and files that must belong to this user alone: a state folder under
// the user's home, a download folder in a temporary directory others may
// write to. Links are never followed and another user's entries never used.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace ovrin::base {

// Makes `dir` (0700) when it is missing; either way it must be a real folder,
// not a link, owned by this user; access for others is taken away. The
// folders above it are made as usual when missing.
Status privateDir(const std::filesystem::path& dir);

// Reads a file that must be a regular file of this user's, not a link; a
// missing file fails with the system's ENOENT.
Result<std::string> readPrivateFile(const std::filesystem::path& path);

}  // namespace ovrin::base
