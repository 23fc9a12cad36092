/*
 * Cuts the name to 15 bytes, as Linux refuses a longer one outright, and ignores failure.
 */
#include <pthread.h>

#include "base/thread.hpp"

namespace ovrin::base {

void nameThread(const std::string& name) {
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace ovrin::base
