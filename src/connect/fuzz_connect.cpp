// Feeds arbitrary bytes to ParseConnect. What it accepts must survive our own
// encoding unchanged, stay valid, and turn into engine configurations.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "connect/config.hpp"

using namespace ovrin::connect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = ParseConnect(text);
    if (!r) {
        // Every refusal of a record that decoded is the one sentinel.
        if (r.error().is(kConfigNotUsable) && size <= kMaxConnectBytes) {
            auto v = ovrin::base::json::parse(text);
            if (!v || !decodeConnectResult(*v)) std::abort();
        }
        return 0;
    }
    if (!Validate(*r)) std::abort();
    auto again = ParseConnect(toJSON(*r));
    if (!again || *again != *r) std::abort();

    static const std::array<uint8_t, 32> key{1};
    if (r->WireGuard) {
        auto uapi = r->WireGuard->UAPI(key);
        if (!uapi || uapi->back() != '\n') std::abort();
        if (!r->WireGuard->Server().valid()) std::abort();
    }
    for (const auto* t : {&r->Tovo, &r->TovoXhttp}) {
        if (!*t) continue;
        auto doc = (*t)->TovoConfig((*t)->Adapter(kAdapterName, false), "eth0");
        if (!doc || !ovrin::base::json::parse(*doc)) std::abort();
        if (!(*t)->Server().valid()) std::abort();
    }
    return 0;
}
