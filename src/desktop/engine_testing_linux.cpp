/*
 * Reads the folder's mode through any link; 0700 passes, while 0750 or 0500 fails.
 */
#include "desktop/engine_testing.hpp"

namespace ovrin::desktop::testing {

bool privateToThisUser(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    return (fs::status(dir).permissions() & fs::perms::all) == fs::perms::owner_all;
}

}  // namespace ovrin::desktop::testing
