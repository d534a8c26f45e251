/*
 * Runs a child program with its output captured and finds programs on a search path. The run
 * function prepares pipes and spawn actions, starts the child, then serves all its descriptors
 * from one poll loop on the calling thread, so neither side can block the other on a full pipe.
 * Ending the Context wakes that loop through an eventfd, and the whole process group is killed.
 * The small owner types close descriptors and free spawn state on every return path.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ravo::proc {
namespace {

using namespace std::chrono_literals;

// How long output is still read after the child exited, for grandchildren that keep
// its pipes open: long enough for buffered output, short enough not to hang the caller.
constexpr auto kDrainAfterExit = 2s;
// Without pidfd (kernels before 5.3) the child's exit is noticed by polling this often.
constexpr int kExitPollMs = 50;

// Sole owner of a descriptor, with -1 for none. Moving leaves the source empty, so a descriptor is
// closed once; release gives it up without closing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

// Close-on-exec is set as the pipe is made, so a child started meanwhile by another thread cannot
// keep an end open and hold back end of file. The dup2 actions in run give the child copies
// without that flag.
Result<Pipe> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::wrap("pipe: ", sys_error(errno)));
    return Pipe{Fd(p[0]), Fd(p[1])};
}

// Keeps the last entry of every key, at its own position.
std::vector<std::string> dedup_env(const std::vector<std::string>& env) {
    // The views and pointers refer to the strings in env, which must stay unchanged until the copy
    // at the end. Walking backwards meets the last entry of a key first: A=1, B=2, A=3 keeps A=3
    // then B=2, and the second reversal gives B=2, A=3. An entry without '=' is its own key.
    std::unordered_set<std::string_view> seen;
    std::vector<const std::string*> kept;
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        std::string_view key(*it);
        key = key.substr(0, key.find('='));
        if (seen.insert(key).second) kept.push_back(&*it);
    }
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
    return out;
}

// The pointers borrow from v, which must outlive the result and not change. The closing null is
// the end mark that argv and envp need, so an empty v still gives a valid empty list.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// A signal without a description is given by its number; SIGKILL gives "killed".
std::string signal_name(int sig) {
    const char* s = ::sigdescr_np(sig);
    std::string name = s ? s : std::to_string(sig);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&fa);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&fa);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
};

// SIGPIPE from writing to a child that stopped reading must not end the process: it is
// blocked on this thread while the child runs and a pending one is taken away after.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    // The pending signal has to be taken before the old mask returns, or unblocking would deliver
    // it. The zero timeout makes the wait a mere check. It runs only after a write reported EPIPE,
    // and on the thread that built the guard, since the mask belongs to that thread.
    ~SigpipeGuard() {
        if (raised_) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            timespec zero{};
            while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    void raised() { raised_ = true; }

private:
    sigset_t old_;
    bool raised_ = false;
};

// Keeps the last `limit` bytes.
void keep_tail(std::string& s, size_t limit) {
    if (s.size() > limit) s.erase(0, s.size() - limit);
}

// Reads what is there; closes the descriptor at end of file or on an error. The front
// is cut only once the text holds twice the limit, so each byte is moved at most once.
void read_some(Fd& fd, std::string& into, size_t limit) {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        // Halving the size instead of doubling the limit cannot overflow. With a limit of 1000,
        // 2001 bytes stay and 2002 are cut to 1000, so the text may exceed the limit until run
        // trims it at the end.
        if (into.size() / 2 > limit) keep_tail(into, limit);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
    }
}

}  // namespace

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

// Blocks until the child is reaped and its output has ended, the drain time is over or the Context
// has ended. A failure after the start still returns the output read so far.
Outcome run(const Context& ctx, const Command& cmd) {
    Outcome o;
    // Moves the outcome away, so its result must be returned at once.
    auto failed = [&o](Error e) {
        o.status = fail(std::move(e));
        return std::move(o);
    };
    if (cmd.argv.empty()) return failed(Error("start: no program given"));
    if (auto e = ctx.err()) return failed(*e);
    const std::string& prog = cmd.argv[0];

    auto out_pipe = make_pipe();
    if (!out_pipe) return failed(out_pipe.error());
    // A pipe that is not wanted is a successful result with empty ends, so the later checks, moves
    // and polls need no special case.
    Result<Pipe> err_pipe = Pipe{};
    if (cmd.capture == Capture::Separate) err_pipe = make_pipe();
    if (!err_pipe) return failed(err_pipe.error());
    Result<Pipe> in_pipe = Pipe{};
    if (!cmd.input.empty()) in_pipe = make_pipe();
    if (!in_pipe) return failed(in_pipe.error());

    SpawnSetup sp;
    if (cmd.input.empty()) {
        ::posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
    } else {
        ::posix_spawn_file_actions_adddup2(&sp.fa, in_pipe->read.get(), 0);
    }
    ::posix_spawn_file_actions_adddup2(&sp.fa, out_pipe->write.get(), 1);
    switch (cmd.capture) {
        case Capture::Stdout:
            ::posix_spawn_file_actions_addopen(&sp.fa, 2, "/dev/null", O_WRONLY, 0);
            break;
        case Capture::Combined:
            ::posix_spawn_file_actions_adddup2(&sp.fa, out_pipe->write.get(), 2);
            break;
        case Capture::Separate:
            ::posix_spawn_file_actions_adddup2(&sp.fa, err_pipe->write.get(), 2);
            break;
    }
    if (!cmd.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&sp.fa, cmd.dir.c_str());
    // Descriptors opened without O_CLOEXEC elsewhere in the process stay out too.
    ::posix_spawn_file_actions_addclosefrom_np(&sp.fa, 3);

    // Own process group, so a kill reaches the helpers the child starts; default signal
    // handling and an empty mask, whatever this thread blocks or ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&sp.attr, 0);
    ::posix_spawnattr_setsigmask(&sp.attr, &none);
    ::posix_spawnattr_setsigdefault(&sp.attr, &all);

    // These strings must live until the spawn call, as envp points into them. An env that is set
    // but empty gives the child no variables, while an unset one passes on this process's own.
    std::vector<std::string> env = cmd.env ? dedup_env(*cmd.env) : std::vector<std::string>{};
    auto argv = c_strings(cmd.argv);
    auto envp = c_strings(env);

    SigpipeGuard sigpipe;
    pid_t pid = -1;
    // No PATH search happens here. The actions run in the child before the program is executed, so
    // a relative path counts from cmd.dir when that is set.
    int rc = ::posix_spawn(&pid, prog.c_str(), &sp.fa, &sp.attr, argv.data(), cmd.env ? envp.data() : environ);
    if (rc != 0) return failed(path_error("start", prog, rc));
    // The child holds its ends now.
    out_pipe->write.reset();
    // A write end kept here would prevent end of file on the output, and a read end kept here
    // would prevent EPIPE when the child stops reading.
    err_pipe->write.reset();
    in_pipe->read.reset();

    Fd out = std::move(out_pipe->read);
    Fd err = std::move(err_pipe->read);
    Fd in = std::move(in_pipe->write);
    // Writability does not promise room for the whole input. A blocking write could wait for a
    // child that is itself stuck writing output nobody reads.
    if (in) ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
    std::string_view pending_input = cmd.input;

    // The pidfd becomes readable when the child exits. If the call fails, the Fd is empty and the
    // loop falls back to short timeouts.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    CancelHook hook;
    if (wake) {
        // The callback holds only the descriptor's number, so the hook must go before wake closes.
        // Its declaration after wake and the reset below the loop keep that order.
        hook = ctx.on_cancel([fd = wake.get()] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        });
    }

    // killed: the child itself was killed, so its exit status is not its own.
    bool exited = false, killed = false, group_killed = false, ended = false;
    int wstatus = 0;
    Clock::time_point drain_until{};
    // Also after the child was reaped: helpers left in its group may still hold the pipes.
    // The group's id cannot be reused while any of them lives.
    auto kill_group = [&] {
        if (group_killed) return;
        ::kill(-pid, SIGKILL);
        group_killed = true;
        // A kill during the drain hits only leftover helpers, so the child's own exit status still
        // stands.
        killed = !exited;
    };
    auto reap = [&](int flags) {
        if (exited) return;
        pid_t r;
        do {
            r = ::waitpid(pid, &wstatus, flags);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            exited = true;
            drain_until = Clock::now() + kDrainAfterExit;
            // An exited child's pidfd stays readable and would make every later poll return at
            // once.
            pidfd.reset();
            in.reset();
        }
    };

    for (;;) {
        // After the exit, only open output pipes keep the loop going, and an ended Context stops
        // even that.
        if (exited && ((!out && !err) || ended)) break;
        // One slot for each of the five descriptors below. Empty ones are skipped and give a null
        // pointer, hence the checks before each use of revents.
        pollfd fds[5];
        nfds_t n = 0;
        auto add = [&](const Fd& fd, short events) -> pollfd* {
            if (!fd) return nullptr;
            fds[n] = pollfd{fd.get(), events, 0};
            return &fds[n++];
        };
        pollfd* p_out = add(out, POLLIN);
        pollfd* p_err = add(err, POLLIN);
        pollfd* p_in = add(in, POLLOUT);
        pollfd* p_pid = exited ? nullptr : add(pidfd, POLLIN);
        pollfd* p_wake = add(wake, POLLIN);
        int timeout = -1;
        if (exited) {
            // Rounded up, so 0.4 ms left becomes a wait of 1 ms instead of ending the drain early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_until - Clock::now()).count();
            if (left <= 0) break;
            // Without the eventfd nothing interrupts the poll, so the wait is sliced to look at
            // the Context in between.
            timeout = static_cast<int>(wake ? left : std::min<long long>(left, kExitPollMs));
        } else if (!pidfd || !wake) {
            timeout = kExitPollMs;
        }
        int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            kill_group();
            reap(0);
            break;
        }
        if ((p_wake && p_wake->revents) || (!wake && ctx.done())) {
            if (wake) {
                std::uint64_t v;
                // Empties the counter, or the eventfd would stay readable.
                [[maybe_unused]] auto r = ::read(wake.get(), &v, sizeof v);
            }
            ended = true;
            kill_group();
        }
        if (p_in && p_in->revents) {
            ssize_t w = ::write(in.get(), pending_input.data(), pending_input.size());
            if (w > 0) pending_input.remove_prefix(static_cast<size_t>(w));
            if (w < 0 && errno == EPIPE) sigpipe.raised();
            // Closing the pipe is how the child learns that its input is complete. A full pipe or
            // an interrupted write keeps it open for the next round.
            if (pending_input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
        }
        // Any event counts, hang-up included: the read then returns zero and closes the
        // descriptor, which would otherwise wake the poll again and again.
        if (p_out && p_out->revents) read_some(out, o.out, cmd.max_output);
        if (p_err && p_err->revents) read_some(err, o.err, cmd.max_output);
        // A readable pidfd means the child has exited, so the wait returns at once. Without one,
        // each round only asks.
        if (p_pid ? p_pid->revents != 0 : !exited) reap(p_pid ? 0 : WNOHANG);
        // SIGKILL cannot be caught, so this wait can block, and the loop then ends at its top.
        if (killed && !exited) reap(0);
    }
    hook.reset();
    keep_tail(o.out, cmd.max_output);
    keep_tail(o.err, cmd.max_output);
    if (!exited) {
        // Only a failed poll gets here, and it already reaped; kept for safety.
        kill_group();
        reap(0);
    }

    if (killed) {
        auto e = ctx.err();
        // A kill after a failed poll has no Context error to report and counts as canceled.
        o.status = fail(Error::wrap("killed: ", e ? *e : Error(kCanceled)));
    } else if (WIFEXITED(wstatus)) {
        o.exit_code = WEXITSTATUS(wstatus);
        if (o.exit_code != 0) o.status = fail("exit status " + std::to_string(o.exit_code));
    } else if (WIFSIGNALED(wstatus)) {
        o.status = fail("signal: " + signal_name(WTERMSIG(wstatus)));
    }
    return o;
}

// A name with a slash is checked as it stands and never searched for. Any execute bit is enough,
// whether or not it applies to this user.
Result<std::string> look_path(std::string_view name, std::string_view path_list) {
    auto executable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
    };
    std::string quoted = "exec: \"" + std::string(name) + "\": ";
    if (name.empty()) return fail(quoted + "executable file not found in $PATH");
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (executable(p)) return p;
        return fail(quoted + "not an executable file");
    }
    while (true) {
        auto colon = path_list.find(':');
        std::string_view dir = path_list.substr(0, colon);
        // Empty and relative entries are passed over, so the current directory is not searched
        // through them. For git in "/usr/bin::bin:/opt/", the candidates are /usr/bin/git and
        // /opt/git.
        if (!dir.empty() && dir.front() == '/') {
            std::string p(dir);
            if (p.back() != '/') p += '/';
            p += name;
            if (executable(p)) return p;
        }
        // Must come before the removal: npos + 1 wraps to 0, which would remove nothing and repeat
        // the last entry forever.
        if (colon == std::string_view::npos) break;
        path_list.remove_prefix(colon + 1);
    }
    return fail(quoted + "executable file not found in $PATH");
}

Result<std::string> look_path(std::string_view name) {
    const char* path = ::getenv("PATH");
    // An unset PATH acts as an empty list, so only a name with a slash can still be found.
    return look_path(name, path ? path : "");
}

}  // namespace ravo::proc
