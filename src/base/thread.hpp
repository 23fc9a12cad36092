// Per-thread helpers: naming the calling thread, and one object per thread.
#pragma once

#include <pthread.h>

#include <cstdlib>
#include <string>

namespace ovrin::base {

// Names the calling thread for profilers and debuggers (at most 15 bytes are
// kept on Linux).
void nameThread(const std::string& name);

// The calling thread's T, made on first use and destroyed when the thread
// ends. A POSIX thread key rather than thread_local: mingw-w64 runs a
// thread_local's destructor on storage it has already released, so what the
// object owns would be freed twice.
template <class T>
T& perThread() {
    static pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, [](void* p) { delete static_cast<T*>(p); }) != 0) std::abort();
        return k;
    }();
    auto* t = static_cast<T*>(pthread_getspecific(key));
    if (!t) {
        t = new T;
        if (pthread_setspecific(key, t) != 0) std::abort();
    }
    return *t;
}

}  // namespace ovrin::base
