// A private directory for a fuzzer's files, removed when the fuzzer ends normally, so
// that runs do not pile directories up in /tmp.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ravo::fuzz {

inline const std::string& scratch_dir(const char* name) {
    static const std::string dir = [name] {
        std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
    static const bool registered = [] {
        return std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }) == 0;
    }();
    (void)registered;
    return dir;
}

}  // namespace ravo::fuzz
