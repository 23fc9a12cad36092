#include "protocols.hpp"

namespace ovrin::service {

// The TLS client under the VLESS outbound is not in the Windows build yet (its
// libraries lack brotli, zstd and zlib), so a stealth step is refused there as
// an unknown protocol rather than run without camouflage.
void registerStealthProtocols() {}

}  // namespace ovrin::service
