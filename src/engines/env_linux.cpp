/*
 * Sets a process environment variable with setenv, replacing any existing value.
 */
#include <cstdlib>

#include "engines/tovo.hpp"

namespace ovrin::engines {

void detail::setProcessEnv(const char* name, const char* value) {
    setenv(name, value, 1);
}

}  // namespace ovrin::engines
