// Winsock must be started once per process before any socket call.
#pragma once

namespace ovrin::base {

// Starts Winsock 2.2 the first time; false when it cannot be started.
bool startWinsock();

}  // namespace ovrin::base
