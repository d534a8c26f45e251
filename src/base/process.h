// Child processes: an argument vector (never a shell), a working directory, an
// environment, bytes for standard input, captured output, and a kill when the
// context ends. Runs on the calling thread; no descriptors leak, no zombies remain.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ravo::proc {

enum class Capture : unsigned char {
    Stdout,    // standard output into `out`; standard error discarded
    Combined,  // both into `out`, in the order the child writes them
    Separate,  // standard output into `out`, standard error into `err`
};

struct Command {
    // argv[0] is the program: a path, used as given (see look_path).
    std::vector<std::string> argv;
    // Working directory of the child; empty keeps the caller's.
    std::string dir;
    // "KEY=value" entries; nullopt passes the caller's own environment. When a key
    // occurs more than once the last entry wins.
    std::optional<std::vector<std::string>> env;
    // Written to the child's standard input, which is then closed.
    std::string input;
    Capture capture = Capture::Stdout;
    // At most this many bytes of the end of `out`, and of `err`, are kept: callers only
    // ever look at the end, and a chatty child must not fill the memory.
    std::size_t max_output = 4 << 20;
};

struct Outcome {
    // The last Command::max_output bytes of each stream.
    std::string out;
    std::string err;
    // The exit status; -1 when the child did not start or was ended by a signal.
    int exit_code = -1;
    // None for exit status 0. Otherwise the failure to start, "exit status N",
    // "signal: N", or "killed: " + the context's error when the context ended first
    // (recognisable with `is(…, kCanceled)` / `is(…, kDeadlineExceeded)`).
    Status status;
};

// Runs the command and waits for it. The output is given whether or not it succeeded.
// When `ctx` ends, the child's process group is killed and reaped before returning; also
// while output is still read from helpers that outlived the child (up to 2 s after it
// exited), in which case the child's own exit status stands.
Outcome run(const Context& ctx, const Command& cmd);

// The caller's environment as "KEY=value" entries, in its order.
std::vector<std::string> environment();

// Finds an executable named `name` in the directories of `path_list` (colon-separated).
// A name holding "/" is checked as given. Relative directories are skipped, so the
// working directory never supplies a program.
Result<std::string> look_path(std::string_view name, std::string_view path_list);
// The same over the PATH environment variable.
Result<std::string> look_path(std::string_view name);

}  // namespace ravo::proc
