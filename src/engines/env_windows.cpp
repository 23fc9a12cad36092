/*
 * Sets a process environment variable with _putenv_s, which removes it when value is empty.
 */
#include <cstdlib>

#include "engines/tovo.hpp"

namespace ovrin::engines {

void detail::setProcessEnv(const char* name, const char* value) {
    _putenv_s(name, value);
}

}  // namespace ovrin::engines
