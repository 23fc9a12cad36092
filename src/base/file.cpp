/*
 * Reads whole files and handles the names of the temporary files used for atomic writes.
 * tempFileFor builds a name from tempPrefix, a random tag and kTempSuffix, and removeStaleTemps
 * recognises leftovers by the same three parts, so a change to the pattern has to reach both.
 */
#include "base/file.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"

namespace ovrin::base {

namespace {

constexpr size_t kTempTag = 10;
constexpr std::string_view kTempSuffix = ".tmp";
std::string tempPrefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".";
}

}  // namespace

std::filesystem::path tempFileFor(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    return dir / (tempPrefix(path) + randomId().substr(0, kTempTag) + std::string(kTempSuffix));
}

void removeStaleTemps(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    auto prefix = tempPrefix(path);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        auto name = entry.path().filename().string();
        // For "state.json" the prefix has 12 characters, so only names of 12 + 10 + 4 = 26
        // characters go on.
        if (name.size() != prefix.size() + kTempTag + kTempSuffix.size() ||
            !name.starts_with(prefix) || !name.ends_with(kTempSuffix))
            continue;
        auto tag = std::string_view(name).substr(prefix.size(), kTempTag);
        // The 10-character tag is padded with 16 'A's to the 26 characters of a full id.
        if (!isBase32Id(std::string(tag) + std::string(26 - kTempTag, 'A'))) continue;
        std::filesystem::remove(entry.path(), ec);
    }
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
