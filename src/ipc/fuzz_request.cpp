// Arbitrary bytes as a request on the pipe: decoding and the validity rules must
// never crash, and an accepted request must re-encode to something that decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ipc/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ovrin;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = base::json::parse(text);
    if (!v) return 0;
    auto req = ipc::decodeRequest(*v);
    if (!req) return 0;
    if (req->Start) (void)ipc::Valid(*req->Start);
    auto again = base::json::parse(ipc::encode(*req));
    if (!again || !ipc::decodeRequest(*again)) std::abort();
    return 0;
}
