// A reconciler whose `docker` program is a script that records what it was given, for
// what the real program cannot be made to do on demand: fail, print secrets, or hang.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "reconcile/reconciler.h"
#include "support.h"

namespace ravo::reconcile::test {

using namespace std::chrono_literals;

// A `docker` with the compose plugin, which answers the plugin's version and appends the
// arguments of every other run to "calls", keeps a login's standard input in
// "stdin-SERVER", the environment of other runs in "env", prints "out" and exits with
// the status in "exit". A run with an argument W for which a file "hang-W" exists hangs.
// The daemon's socket does not exist, so every Engine API request fails.
struct FakeDocker {
    explicit FakeDocker(Pacing pacing = {}) : pacing_(pacing) {
        ravo::test::write_file(dir / "docker", "#!/bin/sh\nd=" + dir.path() +
                                                   "\n[ \"$*\" = 'compose version --short' ] && { echo v2.29.1; exit 0; }"
                                                   "\nprintf '%s\\n' \"$*\" >>\"$d/calls\"\n"
                                                   "for a in \"$@\"; do [ -f \"$d/hang-$a\" ] && exec sleep 600; done\n"
                                                   "if [ \"$1\" = login ]; then cat >\"$d/stdin-$2\"; "
                                                   "[ -f \"$d/login-fails-$2\" ] && { echo denied; exit 1; }; exit 0; fi\n"
                                                   "env >\"$d/env\"\n[ -f \"$d/out\" ] && cat \"$d/out\"\n"
                                                   "exit $(cat \"$d/exit\" 2>/dev/null || echo 0)\n");
        ::chmod((dir / "docker").c_str(), 0755);
        restart();
    }
    // A new reconciler over the same files, as after a restart of the agent.
    void restart() { rec = std::make_unique<Reconciler>(eng, logger(), dir / "state", dir / "apps", 1s, pacing_); }

    std::string read(const std::string& name) const { return ravo::test::read_file(dir / name); }
    std::string logs() const {
        std::lock_guard lk(mu_);
        return logs_;
    }
    // Called with every log line, after it was kept.
    std::function<void(std::string_view)> on_log;

    ravo::test::TempDir dir;
    docker::Engine eng{dir / "docker.sock", docker::Engine::Options{.docker_bin = dir / "docker"}};

private:
    log::Logger logger() {
        return log::Logger([this](std::string_view l) {
            {
                std::lock_guard lk(mu_);
                logs_ += l;
            }
            if (on_log) on_log(l);
        });
    }
    Pacing pacing_;
    mutable std::mutex mu_;
    std::string logs_;

public:
    std::unique_ptr<Reconciler> rec;
};

}  // namespace ravo::reconcile::test
