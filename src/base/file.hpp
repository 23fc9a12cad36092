// Atomic file writes: a temporary file in the same directory, written, flushed
// to disk and renamed over the target, so a reader sees the old file or the new
// one and never a part of either.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace ovrin::base {

Status writeFile(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);
// Removes the temporary files a writeFile of `path` leaves behind when the
// process dies in the middle of it. Only for a time when nothing else writes
// `path` (a program's start, under its single-instance lock).
void removeStaleTemps(const std::filesystem::path& path);
Result<std::string> readFile(const std::filesystem::path& path);
// The temporary file a write of `path` uses: ".<name>.<10 base32 characters>.tmp" beside it.
std::filesystem::path tempFileFor(const std::filesystem::path& path);

}  // namespace ovrin::base
