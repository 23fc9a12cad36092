// Feeds arbitrary envelopes to Verify. The input is split into payload,
// signature and key id at the first two NUL bytes. With the key id "self" the
// target signs the payload with its own key first, so the decoding behind the
// signature check (base64, JSON, list checks) is fuzzed as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "hosts/list.hpp"
#include "hosts/testing/signer.hpp"

namespace {

struct Own {
    ovrin::hosts::testing::Signer signer;
    ovrin::hosts::KeyTable keys;
    Own() {
        keys["self"] = signer.publicKey();
        keys["short"] = "AAAA";
        keys["bad"] = "!!!";
    }
    std::string sign(std::string_view msg) const { return signer.sign(msg); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Own own;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto cut = [&in]() {
        auto p = in.find('\0');
        std::string_view part = in.substr(0, p);
        in = p == std::string_view::npos ? std::string_view{} : in.substr(p + 1);
        return part;
    };
    auto payload = cut();
    std::string signature(cut());
    auto keyID = in;
    if (keyID == "self") signature = own.sign(payload);
    auto l = ovrin::hosts::Verify(payload, signature, keyID, own.keys);
    if (l && !ovrin::hosts::Valid(*l)) __builtin_trap();
    return 0;
}
