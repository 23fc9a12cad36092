#include "tun/resolver_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "tun/config.hpp"

namespace ovrin::tun {

namespace {

constexpr std::string_view kOurs = "# written by OVRIN VPN while its tunnel runs";
constexpr std::string_view kKeptHead =
    "# the file it replaced, put back when the tunnel stops or the service starts again:";
constexpr std::string_view kNoneHead =
    "# there was no file before: it is removed when the tunnel stops or the service starts again";
constexpr std::string_view kKept = "#= ";

bool ours(const std::string& text) {
    return text.compare(0, kOurs.size(), kOurs) == 0 &&
           (text.size() == kOurs.size() || text[kOurs.size()] == '\n');
}

// What the file says while a tunnel runs: its servers, the search and option
// lines of the original, and the original itself.
std::string ourText(const std::vector<base::Addr>& servers, const Before& before) {
    std::string text = std::string(kOurs) + "\n";
    for (const auto& a : servers) text += "nameserver " + a.toString() + "\n";
    if (!before) return text + std::string(kNoneHead) + "\n";
    std::istringstream in(*before);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("search", 0) == 0 || line.rfind("options", 0) == 0) text += line + "\n";
        lines.push_back(std::move(line));
    }
    text += std::string(kKeptHead) + "\n";
    for (const auto& l : lines) text += std::string(kKept) + l + "\n";
    return text;
}

base::Status putBack(const std::filesystem::path& path, const Before& before) {
    if (before) return writeInPlace(path, *before);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return base::failOs("remove " + path.string(), errno);
    return {};
}

}  // namespace

base::Status writeInPlace(const std::filesystem::path& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::failOs("write " + path.string(), errno);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            return base::failOs("write " + path.string(), e);
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) return base::failOs("write " + path.string(), errno);
    return {};
}

base::Result<Before> readResolver(const std::filesystem::path& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Before{};
        return base::failOs("unable to read the resolver file " + path.string(), errno);
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            return base::failOs("unable to read the resolver file " + path.string(), e);
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return Before{std::move(text)};
}

Before original(const std::string& text) {
    if (!ours(text)) return text;
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line == kNoneHead) return std::nullopt;
        if (line.compare(0, kKept.size(), kKept) == 0) out += line.substr(kKept.size()) + "\n";
    }
    return out;
}

std::vector<base::Addr> nameservers(const std::string& text) {
    std::vector<base::Addr> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string key, value;
        l >> key >> value;
        if (key != "nameserver") continue;
        if (auto a = base::Addr::parse(value)) out.push_back(a->unmap().withoutZone());
    }
    return out;
}

base::Status restoreResolver(const std::filesystem::path& path) {
    auto text = readResolver(path);
    if (!text) return std::unexpected(text.error());
    if (!*text || !ours(**text)) return {};
    return putBack(path, original(**text));
}

base::Status ResolverFile::Set(const std::vector<base::Addr>& servers) {
    if (!saved_) {
        auto now = readResolver(path_);
        if (!now) return std::unexpected(now.error());
        saved_ = *now ? original(**now) : Before{};
    }
    auto text = ourText(servers, *saved_);
    if (auto st = writeInPlace(path_, text); !st) return st;
    written_ = std::move(text);
    return {};
}

base::Status ResolverFile::Restore() {
    if (!saved_) return {};
    auto now = readResolver(path_);
    if (!now) return std::unexpected(now.error());
    if (!*now || **now != written_) {
        log(Severity::Info, "[tun] " + path_.string() +
                                " was rewritten by another program while the tunnel ran; its "
                                "text stays");
    } else if (auto st = putBack(path_, *saved_); !st) {
        return st;
    }
    saved_.reset();
    written_.clear();
    return {};
}

}  // namespace ovrin::tun
