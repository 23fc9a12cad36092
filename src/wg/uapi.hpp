// The WireGuard cross-platform configuration text: parsing the set operation
// into a DeviceConfig and writing the get operation from a DeviceStatus.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "wg/machine.hpp"

namespace ovrin::wg {

// Lines "key=value", each ending in a line feed; an empty line ends the text.
// Unknown keys, bad values and device keys after the first peer fail with an
// error naming the key.
base::Result<DeviceConfig> parseSet(std::string_view text);

// The get text: device keys, then each peer with its figures and allowed IPs.
std::string formatGet(const DeviceStatus& st, uint16_t listenPort, uint32_t fwmark);

// 64 lower-case hex digits.
std::string keyHex(const Key& k);
bool parseKeyHex(std::string_view s, Key& out);

}  // namespace ovrin::wg
