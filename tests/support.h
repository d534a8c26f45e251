// Small helpers shared by the tests: temporary directories and whole-file I/O.
#pragma once

#include <string>
#include <string_view>

namespace ravo::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its content at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);

}  // namespace ravo::test
