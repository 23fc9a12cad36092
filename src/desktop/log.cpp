#include "desktop/log.hpp"

#include <fstream>
#include <string>
#include <system_error>

namespace ovrin::desktop {

namespace fs = std::filesystem;

void Log::write(std::string_view what, std::string_view text) {
    std::string line = base::formatRFC3339(now_()) + " " + std::string(what) + ": " +
                       std::string(text);
    // One entry is one line, whatever an error's text carries.
    for (auto& ch : line)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
    line += '\n';
    base::Lock l(mu_);
    std::error_code ec;
    if (auto size = fs::file_size(file_, ec); !ec && size + line.size() > kMaxLog) {
        auto old = file_;
        old += ".1";
        fs::rename(file_, old, ec);
    }
    // A log that cannot be written has nobody left to tell.
    std::ofstream(file_, std::ios::app | std::ios::binary) << line;
}

}  // namespace ovrin::desktop
