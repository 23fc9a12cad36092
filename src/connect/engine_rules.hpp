// Checks shared by validation and the engine configurations (module-internal).
#pragma once

#include <cstdint>
#include <span>

#include "connect/config.hpp"

namespace ovrin::connect::detail {

// The WireGuard rules, with the device's private key (kConfigNotUsable on failure).
base::Status wireGuardRules(const WireGuard& wg, std::span<const uint8_t> privateKey);

}  // namespace ovrin::connect::detail
