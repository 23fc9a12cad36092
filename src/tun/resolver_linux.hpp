// The resolver file while a tunnel runs: our text replaces it, carrying what
// it replaced (or that there was no file), so the original outlives a crash of
// the service. Linux only; the path is a parameter so tests use files of their
// own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace ovrin::tun {

// What the file held before ours: its text, or none when there was no file.
using Before = std::optional<std::string>;

// The file's text, none when it does not exist; any other failure to read it
// (a folder, no permission, an I/O error) is an error, never an empty file.
base::Result<Before> readResolver(const std::filesystem::path& path);

// Writes a file in place: it may be a bind mount (the resolver file in a
// container) or a kernel setting, which a rename cannot replace.
base::Status writeInPlace(const std::filesystem::path& path, const std::string& text);

// The original our text carries; the text itself when it is not ours.
Before original(const std::string& text);
// The servers of a resolver text ("nameserver" lines).
std::vector<base::Addr> nameservers(const std::string& text);

// Puts the original back when the file holds our text, as a crash leaves it;
// any other file is left alone.
base::Status restoreResolver(const std::filesystem::path& path);

// One tunnel's use of the file: `Set` replaces it with our text (taking the
// original once, from our own text when a crash left it), `Restore` puts the
// original back, or removes ours when there was none, but only while the file
// still holds what we wrote: another writer's text (a network manager's)
// stays. A restore that fails leaves our text, so the service's next start
// tries again.
class ResolverFile {
  public:
    explicit ResolverFile(std::filesystem::path path) : path_(std::move(path)) {}

    base::Status Set(const std::vector<base::Addr>& servers);
    base::Status Restore();
    // The original, once `Set` took it.
    const std::optional<Before>& saved() const { return saved_; }

  private:
    std::filesystem::path path_;
    std::optional<Before> saved_;
    std::string written_;
};

}  // namespace ovrin::tun
