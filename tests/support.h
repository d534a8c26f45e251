// Small helpers shared by the tests: temporary directories and whole-file I/O.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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
// The permission bits of a file (a failure to stat it fails the test).
unsigned mode_of(const std::string& path);
// Whether the tests' daemon (RAVO_TEST_DOCKER_SOCK) is Podman's service: the two engines
// answer differently where the API leaves them room, and a test asks rather than assumes.
// False without a daemon.
bool test_engine_is_podman();
// An environment variable's value, or "" when it is not set.
std::string env_or_empty(const char* name);

// What this process holds, for checks that many rounds of something leave nothing
// behind: open descriptors, threads and heap bytes in use (the sanitizer's own count
// under ASan or TSan, malloc's otherwise).
struct Footprint {
    int fds = 0;
    int threads = 0;
    std::size_t heap = 0;
    static Footprint now();
};
std::size_t heap_in_use();

// The most heap in use while it lives, sampled every millisecond on a thread of its
// own: a loose bound on what one call held at its peak.
class HeapPeak {
public:
    HeapPeak();
    ~HeapPeak();
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;
    // The peak over the heap in use when it started.
    std::size_t rise() const;

private:
    struct State;
    std::shared_ptr<State> st_;
};

}  // namespace ravo::test

// Skips a test that needs the private Docker daemon of the test script when none runs.
#define REQUIRE_DAEMON()                                                                                    \
    do {                                                                                                    \
        if (::ravo::test::env_or_empty("RAVO_TEST_DOCKER_SOCK").empty()) {                                  \
            GTEST_SKIP() << "no test Docker daemon: RAVO_TEST_DOCKER_SOCK is not set (scripts/test.sh starts " \
                            "one, or run the tests through scripts/test-docker.sh)";                        \
        }                                                                                                   \
    } while (false)

#include <chrono>
#include <sys/types.h>
#include <vector>

namespace ravo::test {

// A child process started in the background with its standard output and error sent
// to files, for tests that signal a running program.
class Child {
public:
    // `env` entries are added to (and override) the test's own environment.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Waits up to `limit` for the child to end; its wait status, or -1 on time-out.
    int wait(std::chrono::milliseconds limit);
    std::string out() const;
    std::string err() const;
    // Waits up to `limit` until standard output holds `text`.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit) const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Sends `sig` to the child and expects it to exit with status 0 within a second.
// How late a plain sleeping thread wakes while it runs: on a loaded machine every thread
// starts late by as much, and only lateness beyond that is the code's.
class WakeLateness {
public:
    WakeLateness();
    ~WakeLateness();
    WakeLateness(const WakeLateness&) = delete;
    WakeLateness& operator=(const WakeLateness&) = delete;
    std::chrono::nanoseconds worst() const;

private:
    struct Probe;
    std::unique_ptr<Probe> probe_;
};

// Sends `sig` and expects the child to end with status 0 within a second (beyond what the
// machine's load makes every thread wait).
void expect_clean_exit_on(Child& child, int sig);

// Runs `row(i)` for every i below `rows`, `lanes` at a time, each on a thread of its own:
// for tables whose rows share nothing and spend their time waiting.
void run_in_lanes(std::size_t rows, int lanes, const std::function<void(std::size_t)>& row);

}  // namespace ravo::test
