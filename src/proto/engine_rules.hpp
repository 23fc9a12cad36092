// Checks shared by validation and the engine configurations (module-internal).
#pragma once

#include <cstdint>
#include <span>

#include "proto/config.hpp"

namespace ovrin::proto::detail {

// The WireGuard rules, with the device's private key (kConfigNotUsable on failure).
base::Status wireGuardRules(const WireGuard& wg, std::span<const uint8_t> privateKey);

}  // namespace ovrin::proto::detail
