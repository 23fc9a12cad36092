// The desktop program's entry: the single instance, the window, the tray, the
// engine and its loop.
#pragma once

#include "shell/assets.hpp"

namespace ovrin::shell {

struct Bundle {
    Tree Dist;    // the web interface
    Tree Assets;  // icons and the built-in direct routes
};

// Exit status: 0 after a quit or a hand-over to the running instance, 1 after
// a fatal error (no display, no state folder, an engine that cannot start, an
// interface that does not load).
int run(int argc, char** argv, const Bundle& bundle);

}  // namespace ovrin::shell
