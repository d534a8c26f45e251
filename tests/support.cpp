/*
 * Gives tests temporary directories, file helpers, child processes and measurements of heap,
 * descriptors, threads and wake-up delay. A Child sends its output to files in its own temporary
 * directory, where it can be read during the run and after it. HeapPeak and WakeLateness each
 * sample on a background thread from construction to destruction and pass their results through
 * atomics. expect_clean_exit_on joins the two halves, stretching its time limit by the delay
 * measured while it waits.
 */
#include "support.h"

#include "docker/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime, whose header g++ does not ship.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace ravo::test {

namespace {

// Agents the tests start keep their status file in a directory of this test process, not
// in the machine's /run; a test that reads the file names its own.
struct StatusFileOfTheTests {
    TempDir dir;
    // The final 0 leaves a value that is already set alone. Child copies this process's
    // environment, so the programs it starts see the variable too.
    StatusFileOfTheTests() { ::setenv("RAVO_STATUS_FILE", (dir / "status.json").c_str(), 0); }
};
const StatusFileOfTheTests status_file_of_the_tests;

}  // namespace

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ravo-test-XXXXXX";
    // mkdtemp replaces the X's in the string's own buffer, so the name is known only after the
    // call.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits along with the
    // permissions.
    return st.st_mode & 07777;
}

namespace {

// The count includes "." and "..", and for /proc/self/fd also the descriptor opendir holds. These
// extras are the same each time, so they cancel out when two counts are compared.
int entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

// The two builds count in different ways, so compare only values taken within one run.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

Footprint Footprint::now() { return {entries("/proc/self/fd"), entries("/proc/self/task"), heap_in_use()}; }

struct HeapPeak::State {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> peak{0};
    std::size_t start = 0;
    std::thread sampler;
};

HeapPeak::HeapPeak() : st_(std::make_shared<State>()) {
    // Start and peak are set before the thread exists, so the sampler never compares against an
    // unset peak.
    st_->start = heap_in_use();
    st_->peak = st_->start;
    st_->sampler = std::thread([st = st_.get()] {
        while (!st->stop) {
            const std::size_t now = heap_in_use();
            // A separate test and store are enough because the sampler is the only writer once it
            // runs. A rise that comes and goes between two samples is not seen.
            if (now > st->peak) st->peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

HeapPeak::~HeapPeak() {
    // The flag has to be set before the join, or the sampler would never end. Joining also keeps
    // State alive for as long as the thread uses its raw pointer.
    st_->stop = true;
    st_->sampler.join();
}

std::size_t HeapPeak::rise() const {
    const std::size_t p = st_->peak;
    return p > st_->start ? p - st_->start : 0;
}

bool test_engine_is_podman() {
    // Worked out on the first call and kept for the process; without a socket in the environment
    // no engine is asked.
    static const bool podman = [] {
        const std::string sock = env_or_empty("RAVO_TEST_DOCKER_SOCK");
        if (sock.empty()) return false;
        docker::Engine::Options opt;
        opt.docker_bin = "";
        return docker::Engine(sock, opt).kind(Context::background()) == docker::Kind::podman;
    }();
    return podman;
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void write_file(const std::string& path, std::string_view content) {
    // Close-on-exec: a child that another thread starts meanwhile must not keep the file
    // open for writing, or a program written here cannot start ("text file busy").
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // write may take only part of the data or be interrupted by a signal, so the loop drops what
    // was written and goes on with the rest.
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    for (const auto& kv : env) {
        // The key includes the "=", so replacing A=1 leaves AB=2 alone. Entries must have the form
        // NAME=value.
        auto key = kv.substr(0, kv.find('=') + 1);
        std::erase_if(envs, [&](const std::string& x) { return x.starts_with(key); });
        envs.push_back(kv);
    }
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    // These pointers lead into envs, which must not change from here until the spawn: growing it
    // could move the strings.
    for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Files rather than pipes: a child with much output never blocks on a reader.
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Nothing else of the test's: files other threads are writing stay theirs alone.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The child starts with default signal handling whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A blocked or ignored signal is inherited through exec; with either left over, a signal sent
    // by a test might never end the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these flags the mask and the default set above are ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The first argument must be a path, since posix_spawn does not search PATH. After a failure,
    // -1 keeps signal() and the destructor from sending anything.
    if (posix_spawn(&pid_, av[0], &fa, &attr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
}

Child::~Child() {
    // Once reaped, the process number may belong to another process, so it must not be killed.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Child::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

// Returns the raw wait status, to be read with WIFEXITED and the like, or -1 on a timeout or
// error. The child is checked before the clock, so even a limit of zero looks once.
int Child::wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Child::out() const { return read_file(dir_ / "out"); }
std::string Child::err() const { return read_file(dir_ / "err"); }

bool Child::wait_for_output(std::string_view text, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // The whole file is read again each time, so text that the child wrote in several pieces
        // is still found.
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The thread is declared last and so destroyed first: jthread requests the stop and joins while
// worst still exists. That is why the defaulted destructor is enough.
struct WakeLateness::Probe {
    std::atomic<std::chrono::nanoseconds::rep> worst{0};
    std::jthread thread;
};

WakeLateness::WakeLateness() : probe_(std::make_unique<Probe>()) {
    probe_->thread = std::jthread([p = probe_.get()](std::stop_token stop) {
        using namespace std::chrono;
        while (!stop.stop_requested()) {
            const auto before = steady_clock::now();
            std::this_thread::sleep_for(5ms);
            // Only the excess counts: waking after 7 ms from a sleep of 5 ms is 2 ms late.
            const auto late = duration_cast<nanoseconds>(steady_clock::now() - before - 5ms).count();
            auto seen = p->worst.load();
            // A failed exchange reloads seen, so the loop ends as soon as the stored value is at
            // least as large.
            while (late > seen && !p->worst.compare_exchange_weak(seen, late)) {
            }
        }
    });
}

WakeLateness::~WakeLateness() = default;

std::chrono::nanoseconds WakeLateness::worst() const { return std::chrono::nanoseconds(probe_->worst.load()); }

void expect_clean_exit_on(Child& child, int sig) {
    WakeLateness machine;
    auto t0 = std::chrono::steady_clock::now();
    child.signal(sig);
    // Waiting longer than the limit checked below lets a slow exit be reported as slow rather than
    // as missing.
    int status = child.wait(std::chrono::seconds(5));
    ASSERT_NE(status, -1) << "no exit after signal " << sig;
    // If threads woke up to 40 ms late meanwhile, the exit may take 1.04 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1) + machine.worst())
        << "threads woke up to " << std::chrono::duration_cast<std::chrono::milliseconds>(machine.worst()).count()
        << " ms late meanwhile";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each lane takes the next free row, so slow rows do not hold up the others. With 3 rows and 2
// lanes the counter hands out 0, 1 and 2, and then 3 and 4 end the lanes. Rows run at the same
// time and in no fixed order, so they must not share unguarded state; all are done on return.
void run_in_lanes(std::size_t rows, int lanes, const std::function<void(std::size_t)>& row) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < lanes; ++i) {
        threads.emplace_back([&] {
            for (std::size_t at; (at = next++) < rows;) row(at);
        });
    }
    for (auto& t : threads) t.join();
}

}  // namespace ravo::test
