// Feeds arbitrary bytes to the JSON reader and checks that what it accepts
// re-parses from its raw bytes to the same shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = ovrin::base::json::parse(text);
    if (!v) return 0;
    auto again = ovrin::base::json::parse(v->raw());
    if (!again || again->type() != v->type()) std::abort();
    return 0;
}
