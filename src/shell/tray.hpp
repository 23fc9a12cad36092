// The tray menu as the interface describes it, in the order it is shown.
#pragma once

#include <string>
#include <vector>

#include "desktop/host.hpp"

namespace ovrin::shell {

enum class Action { None, Open, Connect, Disconnect, Unblock, Settings, Quit };

struct MenuItem {
    Action Do = Action::None;  // None is a separator
    std::string Label;
};

std::vector<MenuItem> menuOf(const desktop::Tray& tray);

}  // namespace ovrin::shell
