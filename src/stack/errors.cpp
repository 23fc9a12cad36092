/*
 * Gives each sentinel error of the stack its one definition and text, so that callers can test a
 * failure with is(), as the UDP echo does with kShortBuffer.
 */
#include "stack/errors.hpp"

namespace ovrin::stack {

const base::Error kReset = base::Error::sentinel("connection reset");
const base::Error kTimedOut = base::Error::sentinel("connection timed out");
const base::Error kRefused = base::Error::sentinel("connection refused");
const base::Error kUnreachable = base::Error::sentinel("destination unreachable");
const base::Error kClosedPipe = base::Error::sentinel("io: read/write on closed pipe");
const base::Error kShortBuffer = base::Error::sentinel("short buffer");

}  // namespace ovrin::stack
