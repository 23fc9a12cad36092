// DNS answers come from the network: unpacking must never read out of bounds
// or loop; packing what it gives back must be safe as well.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hosts/dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = ovrin::hosts::dns::unpack(std::string_view(reinterpret_cast<const char*>(data), size));
    if (m) (void)ovrin::hosts::dns::pack(*m);
    return 0;
}
