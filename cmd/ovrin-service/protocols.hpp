// The outbound protocols the stealth engine may use in this build.
#pragma once

namespace ovrin::service {

void registerStealthProtocols();

}  // namespace ovrin::service
