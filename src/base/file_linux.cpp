/*
 * Writes a file by filling a new temporary beside the target, syncing it and renaming it into
 * place. The order matters: the data is flushed before the target's name leads to it. A failure
 * after the create, up to the rename, unlinks the temporary.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.hpp"

namespace ovrin::base {

Status writeFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    auto tmp = tempFileFor(path);
    auto dir = tmp.parent_path();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return failOs("create " + tmp.string(), errno);
    auto abandon = [&](std::string what) {
        // close and unlink can change errno, so it is saved first.
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return failOs(std::move(what), e);
    };
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write " + tmp.string());
        }
        // write may take only part of the data; the loop goes on from done.
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon("flush " + tmp.string());
    if (::close(fd) != 0) {
        // abandon is not used from here on, as it would close fd again.
        int e = errno;
        ::unlink(tmp.c_str());
        return failOs("close " + tmp.string(), e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return failOs("rename " + path.string(), e);
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace ovrin::base
