#include "pipe/pipe.hpp"

#include <cstdlib>

namespace ovrin::pipe {

const base::Error kNotService = base::Error::sentinel("the pipe is not the service's");
const base::Error kNoHandle = base::Error::sentinel("no handle");
const base::Error kClosed = base::Error::sentinel("listener closed");

std::string path() {
    const char* p = std::getenv(kPathVariable);
    if (p && *p) return p;
    return std::string(kDefaultPath);
}

base::Result<std::unique_ptr<Conn>> Dial() {
    return Dial(path());
}

}  // namespace ovrin::pipe
