#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "base/file.hpp"

namespace ovrin::base {

namespace {

// The temporary file of a write: ".<name>.<10 base32 characters>.tmp" beside it.
constexpr size_t kTempTag = 10;
std::string tempPrefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".";
}
constexpr std::string_view kTempSuffix = ".tmp";

}  // namespace

void removeStaleTemps(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    auto prefix = tempPrefix(path);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        auto name = entry.path().filename().string();
        if (name.size() != prefix.size() + kTempTag + kTempSuffix.size() ||
            !name.starts_with(prefix) || !name.ends_with(kTempSuffix))
            continue;
        auto tag = std::string_view(name).substr(prefix.size(), kTempTag);
        if (!isBase32Id(std::string(tag) + std::string(26 - kTempTag, 'A'))) continue;
        std::filesystem::remove(entry.path(), ec);
    }
}

Status writeFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    auto tmp = dir / (tempPrefix(path) + randomId().substr(0, kTempTag) + std::string(kTempSuffix));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return failOs("create " + tmp.string(), errno);
    auto abandon = [&](std::string what) {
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
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon("flush " + tmp.string());
    if (::close(fd) != 0) {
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

Result<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failOs("open " + path.string(), errno ? errno : ENOENT);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return failOs("read " + path.string(), EIO);
    return ss.str();
}

}  // namespace ovrin::base
