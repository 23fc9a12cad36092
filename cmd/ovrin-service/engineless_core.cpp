/*
 * Both tunnel starts refuse at once, whatever their arguments, by returning one shared sentinel
 * that a caller can compare against.
 */
#include "engineless_core.hpp"

namespace ovrin::service {

const base::Error kNoEngine = base::Error::sentinel("no tunnel engine in this build");

base::Status EnginelessCore::StartWireGuard(const std::string&, const proto::Adapter&) {
    return std::unexpected(kNoEngine);
}

base::Status EnginelessCore::StartTovo(const proto::Tovo&, const proto::Adapter&) {
    return std::unexpected(kNoEngine);
}

}  // namespace ovrin::service
