// Any configuration file text is read without fault, and the values taken from it
// parse without fault.
#include <cstddef>
#include <cstdint>

#include "base/duration.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ravo::config::KV kv;
    ravo::config::parse_kv(text, kv);
    for (const auto& [k, v] : kv) (void)ravo::parse_duration(v);
    (void)ravo::parse_duration(text);
    return 0;
}
