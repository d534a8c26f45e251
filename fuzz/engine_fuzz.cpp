// Any answer of the Docker daemon reads without fault. Input that starts as an HTTP
// answer goes through the transport's reading (in reads of a size the input decides) and
// its body on to the decoding; anything else is a body. A body that decodes into one of
// the Engine API records writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "docker/engine.h"
#include "docker/transport.h"

namespace {

template <class T>
void decodes(std::string_view body) {
    auto v = ravo::json::from_json<T>(body);
    if (!v) return;
    auto once = ravo::json::to_json(*v);
    if (!once) std::abort();
    auto back = ravo::json::from_json<T>(*once);
    if (!back) std::abort();
    auto twice = ravo::json::to_json(*back);
    if (!twice || *twice != *once) std::abort();
}

void body(std::string_view text) {
    decodes<ravo::docker::Version>(text);
    decodes<ravo::docker::Info>(text);
    decodes<ravo::docker::Inspect>(text);
    decodes<std::vector<ravo::docker::Container>>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!text.starts_with("HTTP/")) {
        body(text);
        return 0;
    }
    constexpr std::uint64_t kLimit = 1 << 20;
    auto answer = ravo::docker::read_answer(text, kLimit, 1 + size % 97);
    if (!answer) return 0;
    if (answer->body.size() > kLimit) std::abort();
    if (answer->status >= 400 && !answer->body.empty()) std::abort();
    body(answer->body);
    return 0;
}
