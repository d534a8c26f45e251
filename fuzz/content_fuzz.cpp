// Any desired content or state file either fails to read or reads into a record whose
// written form reads back to the same record: what is saved is what is loaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "reconcile/content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ravo::reconcile;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto c = decode_content(text)) {
        const std::string once = encode_content(*c);
        auto back = decode_content(once);
        if (!back || encode_content(*back) != once) std::abort();
    }
    if (auto s = decode_state(text)) {
        const std::string once = encode_state(*s);
        auto back = decode_state(once);
        if (!back || encode_state(*back) != once) std::abort();
    }
    (void)plain_slug(text);
    return 0;
}
