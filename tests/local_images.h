// Images of the tests' own on the test daemon: nothing can be pulled there, so each is
// built from the imported test image with a label that gives it an identifier of its own.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/process.h"
#include "support.h"

namespace ravo::test {

// The `docker` program on the test daemon; the outcome with standard error joined.
inline proc::Outcome docker_cli(std::vector<std::string> args, std::string input = "") {
    std::vector<std::string> argv{env_or_empty("RAVO_TEST_DOCKER_BIN"), "-H",
                                  "unix://" + env_or_empty("RAVO_TEST_DOCKER_SOCK")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = proc::environment();
    env.push_back("DOCKER_BUILDKIT=0");
    return proc::run(Context::background(), proc::Command{.argv = std::move(argv),
                                                          .env = std::move(env),
                                                          .input = std::move(input),
                                                          .capture = proc::Capture::Combined});
}

// A repository name of this process alone, so that suites running side by side never share one.
inline std::string image_repo(const std::string& base) {
    return "ravo-img-" + std::to_string(::getpid()) + "/" + base;
}

// A repository name of one part, of this process alone: the daemon files it as a Docker
// Hub library name, as it does "nginx".
inline std::string library_name(const std::string& base) { return "ravoimg" + std::to_string(::getpid()) + base; }

// Builds a distinct image tagged `tag`; its identifier, or "" (with a test failure).
inline std::string build_image(const std::string& tag) {
    static std::atomic<int> n{0};
    const std::string dockerfile = "FROM " + env_or_empty("RAVO_TEST_IMAGE") + "\nLABEL ravo.test.image=\"" + tag +
                                   "-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "\"\n";
    auto built = docker_cli({"build", "-q", "-t", tag, "-"}, dockerfile);
    EXPECT_TRUE(built.status) << built.out;
    auto id = docker_cli({"image", "inspect", "-f", "{{.Id}}", tag});
    EXPECT_TRUE(id.status) << id.out;
    std::string out = id.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return id.status ? out : "";
}

inline bool image_exists(const std::string& ref) { return docker_cli({"image", "inspect", ref}).exit_code == 0; }

// Removes what a test made when it ends, whatever became of it: containers first, then images.
struct DockerLeftovers {
    std::vector<std::string> containers;
    std::vector<std::string> images;
    ~DockerLeftovers() {
        for (const auto& c : containers) (void)docker_cli({"rm", "-f", c});
        for (const auto& i : images) (void)docker_cli({"rmi", "-f", i});
    }
};

}  // namespace ravo::test
