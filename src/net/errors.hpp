#pragma once

#include "base/error.hpp"

namespace ovrin::net {

// A read or write ran past its connection deadline.
extern const base::Error kIOTimeout;  // "i/o timeout"

}  // namespace ovrin::net
