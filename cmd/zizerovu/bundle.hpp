// The trees built into the program (generated at build time).
#pragma once

#include "shell/assets.hpp"

namespace zizerovu {
extern const ovrin::shell::Tree kDist;
extern const ovrin::shell::Tree kAssets;
}  // namespace zizerovu
