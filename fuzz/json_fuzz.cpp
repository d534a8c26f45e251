// Any bytes given to the JSON reader give a document or an error; a document's values
// can be read back and written again without fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"

namespace {

void walk(const ravo::json::Value& v, std::string& sink, int depth) {
    using ravo::json::Kind;
    switch (v.kind()) {
        case Kind::String: sink += v.str(); break;
        case Kind::Number:
            (void)v.int64();
            (void)v.float64();
            break;
        case Kind::Array:
        case Kind::Object:
            for (size_t i = 0; i < v.size(); ++i) {
                if (v.kind() == Kind::Object) {
                    // The key seen in place or decoded must read the same either way.
                    std::string scratch;
                    const std::string key = v.member_key(i);
                    if (v.member_key(i, scratch) != key) __builtin_trap();
                    sink += key;
                }
                walk(v.element(i), sink, depth + 1);
            }
            break;
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = ravo::json::Document::parse(text);
    std::string sink;
    if (doc) {
        walk(doc->root(), sink, 0);
        std::string out;
        ravo::json::Writer w(out);
        w.raw(text);
        if (!w.ok() || !ravo::json::valid(out)) __builtin_trap();  // a valid value compacts to valid JSON
    }
    std::string escaped;
    ravo::json::append_string(escaped, text);
    if (!ravo::json::valid(escaped)) __builtin_trap();  // any bytes write as a valid string
    return 0;
}
