/*
 * Makes a folder only its user can enter, and opens files without following a link in the last
 * part of the path. Each opener takes a descriptor first and puts its questions to that
 * descriptor, so the answers concern the file that is then used. NoFollowFile keeps the descriptor
 * in h_ for read, write, restart and sync, and its destructor closes it. System call failures come
 * back as errors that carry errno and the path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/private.hpp"

namespace ovrin::base {

// Missing parents are made with default permissions; the 0700 mode is for the last folder alone.
Status privateDir(const std::filesystem::path& dir) {
    if (auto up = dir.parent_path(); !up.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(up, ec);
        if (ec) return failOs("create " + up.string(), ec.value());
    }
    // An existing entry is accepted here, so repeated calls work; the checks below decide whether
    // it will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return failOs("create " + dir.string(), errno);
    struct stat st {};
    // lstat describes a link itself, so a link to a folder fails S_ISDIR.
    if (::lstat(dir.c_str(), &st) != 0) return failOs("stat " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(dir.string() + " is not this user's folder");
    // 077 picks out the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves 0 and
    // is kept.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return failOs("chmod " + dir.string(), errno);
    return {};
}

Result<std::string> readPrivateFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return fail(path.string() + " is a link, not this user's file");
        return failOs("open " + path.string(), errno);
    }
    // Closes the descriptor on every return below, errors included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failOs("stat " + path.string(), errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return fail(path.string() + " is not this user's file");
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failOs("read " + path.string(), errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

Result<NoFollowFile> NoFollowFile::open(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO at the name cannot hold the open; then refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return fail(path.string() + " is a link, not a file");
        return failOs("open " + path.string(), errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(path.string() + " is not a regular file");
    }
    ::fcntl(fd, F_SETFL, 0);
    return NoFollowFile(fd, path);
}

Result<NoFollowFile> NoFollowFile::create(const std::filesystem::path& path) {
    // O_TRUNC empties an existing file at open; 0666 is cut down by the process's umask and
    // matters only for a new file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ELOOP) return fail(path.string() + " is a link, not a file");
        return failOs("create " + path.string(), errno);
    }
    return NoFollowFile(fd, path);
}

NoFollowFile::~NoFollowFile() {
    // A negative h_ means there is no descriptor to close.
    if (h_ >= 0) ::close(static_cast<int>(h_));
}

Result<size_t> NoFollowFile::read(std::span<uint8_t> buf) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(h_), buf.data(), buf.size());
        // May be fewer bytes than asked for; 0 is the end of the file, or an empty buf.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return failOs("read " + path_.string(), errno);
    }
}

Status NoFollowFile::write(std::span<const uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(static_cast<int>(h_), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failOs("write " + path_.string(), errno);
        // The kernel may take only part of the data, so the loop goes on with the rest.
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}

Status NoFollowFile::restart() {
    // ftruncate leaves the file position where it was; without the seek, the next write would land
    // there and leave zeros before it.
    if (::ftruncate(static_cast<int>(h_), 0) != 0 ||
        ::lseek(static_cast<int>(h_), 0, SEEK_SET) != 0)
        return failOs("truncate " + path_.string(), errno);
    return {};
}

Status NoFollowFile::sync() {
    if (::fsync(static_cast<int>(h_)) != 0) return failOs("flush " + path_.string(), errno);
    return {};
}

}  // namespace ovrin::base
