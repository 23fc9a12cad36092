// Names the calling thread for profilers and debuggers (at most 15 bytes are
// kept on Linux).
#pragma once

#include <string>

namespace ovrin::base {

void nameThread(const std::string& name);

}  // namespace ovrin::base
