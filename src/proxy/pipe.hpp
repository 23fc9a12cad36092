// Two connected in-memory streams: what one end writes the other reads. The
// core's own dials (probes, requests through the tunnel) hand one end to the
// dispatcher and give the other to the caller.
#pragma once

#include <utility>

#include "net/conn.hpp"

namespace ovrin::proxy {

extern const base::Error kClosedPipe;  // "io: read/write on closed pipe"

// Each direction buffers at most `capacity` bytes; a writer blocks beyond.
// closeWrite() ends the other end's reading after what was written; close()
// also fails the other end's writes with kClosedPipe.
std::pair<net::ConnPtr, net::ConnPtr> streamPair(size_t capacity = 256 * 1024);

}  // namespace ovrin::proxy
