/*
 * Flattens the interface's tray labels into menu items; Connect, Disconnect and Unblock appear
 * only when their label is set, the other items and both separators in every menu.
 */
#include "shell/tray.hpp"

namespace ovrin::shell {

std::vector<MenuItem> menuOf(const desktop::Tray& tray) {
    std::vector<MenuItem> m;
    m.push_back({Action::Open, tray.Open});
    m.push_back({});
    if (tray.Connect) m.push_back({Action::Connect, *tray.Connect});
    if (tray.Disconnect) m.push_back({Action::Disconnect, *tray.Disconnect});
    if (tray.Unblock) m.push_back({Action::Unblock, *tray.Unblock});
    m.push_back({Action::Settings, tray.Settings});
    m.push_back({});
    m.push_back({Action::Quit, tray.Quit});
    return m;
}

}  // namespace ovrin::shell
