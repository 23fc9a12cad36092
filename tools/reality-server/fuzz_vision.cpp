// The server's Vision codec on arbitrary bytes: unpadding gives the same
// content however the input is split into reads, and what the padder makes of
// arbitrary writes (inner TLS records included) unpads to those writes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "reality-server/vision.hpp"

using namespace ovrin::reality::vless;
using ovrin::base::Bytes;

namespace {

const Id kUser{0x0f, 0x8e, 0x4a, 0x2c, 0x1b, 0x3d, 0x4e, 0x5f,
               0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x5b};

// The content of `in` read in pieces of `step` bytes (0: at once); nullopt
// when it is refused.
std::optional<Bytes> unpad(std::span<const uint8_t> in, size_t step) {
    Unpadder u(kUser);
    Bytes out;
    for (size_t at = 0; at < in.size();) {
        size_t n = step ? std::min(step, in.size() - at) : in.size();
        if (!u.decode(in.subspan(at, n), out)) return std::nullopt;
        at += n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::span<const uint8_t> in(data + 1, size - 1);
    // The id in front, so the fuzzer reaches the blocks at once.
    Bytes padded(kUser.begin(), kUser.end());
    padded.insert(padded.end(), in.begin(), in.end());
    auto whole = unpad(padded, 0);
    if (whole != unpad(padded, 1) || whole != unpad(padded, data[0] + 1u)) std::abort();

    // Three writes cut where the first byte says, through the padder while
    // it pads and plain after, as the handler writes them.
    Filter f;
    Padder p(kUser, f);
    Bytes wire, sent;
    size_t cuts[] = {0, in.size() * (data[0] & 15) / 16, in.size() * (data[0] >> 4) / 16,
                     in.size()};
    std::sort(std::begin(cuts), std::end(cuts));
    for (int i = 0; i < 3; ++i) {
        auto w = in.subspan(cuts[i], cuts[i + 1] - cuts[i]);
        if (p.padding())
            p.encode(w, wire);
        else
            wire.insert(wire.end(), w.begin(), w.end());
        sent.insert(sent.end(), w.begin(), w.end());
    }
    if (unpad(wire, data[0] + 1u) != sent) std::abort();
    return 0;
}
