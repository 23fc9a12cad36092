// Folders and files that must belong to this user alone: a state folder under
// the user's home, a download folder in a temporary directory others may
// write to. Links are never followed and another user's entries never used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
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

// A file opened without following a link at its name: reading it refuses a
// link (a reparse point on Windows) or anything but a regular file; creating
// it makes or empties it. Writes go in order; sync() makes them durable.
class NoFollowFile {
  public:
    using Handle = std::intptr_t;  // a descriptor, or a HANDLE on Windows
    static Result<NoFollowFile> open(const std::filesystem::path& path);
    static Result<NoFollowFile> create(const std::filesystem::path& path);
    NoFollowFile(NoFollowFile&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = -1; }
    NoFollowFile& operator=(NoFollowFile&&) = delete;
    ~NoFollowFile();

    // Bytes read; 0 at the end.
    Result<size_t> read(std::span<uint8_t> buf);
    Status write(std::span<const uint8_t> data);
    // Empties the file and writes from its start again.
    Status restart();
    Status sync();

  private:
    NoFollowFile(Handle h, std::filesystem::path path) : h_(h), path_(std::move(path)) {}
    Handle h_;
    std::filesystem::path path_;
};

}  // namespace ovrin::base
