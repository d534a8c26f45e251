// Any message from the worker decodes into an envelope or an error; a decoded one
// encodes again.
#include <cstddef>
#include <cstdint>

#include "records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto in = ravo::records::decode_inbound(text);
    if (in) {
        if (in->state) (void)ravo::json::to_json(*in->state);
        if (in->command) (void)ravo::json::to_json(*in->command);
    }
    (void)ravo::records::decode_pairing_start(text);
    return 0;
}
