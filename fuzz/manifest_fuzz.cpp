// Any update manifest, as fetched or as the arguments of a command, reads without fault;
// a strictly read one writes and reads back the same, and the lenient reader reads that
// written form alike; a fixed file checked against the manifest passes only with its own
// digest (the seeds carry it and the file's real signature, so both outcomes are reached).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "scratch_dir.h"
#include "update/updater.h"

namespace {

using ravo::update::Manifest;

// The file checked against every manifest, and an updater holding the key that signed it.
struct Fixture {
    std::string file;
    std::shared_ptr<ravo::update::Updater> upd;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        const std::string& dir = ravo::fuzz::scratch_dir("ravo-manifest-fuzz");
        Fixture out;
        out.file = std::string(dir) + "/ravo-agent.new";
        FILE* fp = std::fopen(out.file.c_str(), "w");
        if (!fp || std::fputs("#!/bin/sh\n", fp) < 0 || std::fclose(fp) != 0) std::abort();
        auto upd = ravo::update::Updater::make_for(std::string(dir) + "/ravo-agent", "2026.01.01", dir,
                                                   "ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=",
                                                   ravo::log::discard());
        if (!upd) std::abort();
        out.upd = *upd;
        return out;
    }();
    return f;
}

bool same(const Manifest& a, const Manifest& b) {
    return a.version == b.version && a.url == b.url && a.sha256 == b.sha256 && a.signature == b.signature &&
           a.notes == b.notes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const Manifest lenient = ravo::update::lenient_manifest(text);
    if (auto m = ravo::json::from_json<Manifest>(text)) {
        auto once = ravo::json::to_json(*m);
        if (!once) std::abort();
        auto back = ravo::json::from_json<Manifest>(*once);
        if (!back || !same(*back, *m)) std::abort();
        if (!same(ravo::update::lenient_manifest(*once), *m)) std::abort();
    }
    constexpr std::string_view kDigest = "a8076d3d28d21e02012b20eaf7dbf75409a6277134439025f282e368e3305abf";
    if (fixture().upd->verify(fixture().file, lenient) && !ravo::text::equal_fold(lenient.sha256, kDigest)) {
        std::abort();
    }
    return 0;
}
