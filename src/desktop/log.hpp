// The desktop engine's log: failures that reach no caller (a save that did not
// land, a file that could not be written), one line each, in a file beside the
// state. Past kMaxLog bytes the file moves to "<name>.1", replacing the one
// there, so at most two files' worth is kept. Texts are the engine's own;
// the engine takes its secrets out of them before they come here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/sync.hpp"
#include "base/time.hpp"

namespace ovrin::desktop {

inline constexpr uintmax_t kMaxLog = 256 * 1024;

class Log {
  public:
    Log(std::filesystem::path file, base::Clock now) : file_(std::move(file)), now_(std::move(now)) {}
    // "<RFC 3339 time> <what>: <text>", control characters made spaces.
    void write(std::string_view what, std::string_view text) OVRIN_EXCLUDES(mu_);

  private:
    const std::filesystem::path file_;
    const base::Clock now_;
    base::Mutex mu_;
};

}  // namespace ovrin::desktop
