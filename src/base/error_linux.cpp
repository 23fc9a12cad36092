/*
 * Takes the code as an errno value and passes it to os().
 */
#include <cstring>

#include "base/error.hpp"

namespace ovrin::base {

Error Error::system(std::string what, unsigned long code) {
    return os(std::move(what), static_cast<int>(code));
}

}  // namespace ovrin::base
