// What a self-update costs the device: the agent's anonymous memory (RssAnon, sampled)
// while it downloads, checks and installs a large executable sent by command, beside its
// idle figure; and the time to check such a file (digest and Ed25519 signature) beside
// `sha256sum` on the same file.
//
//   update_bench [MiB]     (default 100)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "fakes/fake_worker.h"
#include "fakes/pki.h"
#include "fakes/signing.h"
#include "identity/identity.h"
#include "support.h"
#include "test_paths.h"
#include "update/updater.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace ravo;

namespace {

// A field of /proc/PID/status in KiB, or -1 once the process is gone.
long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    // Reads the first word of a line and, if it is not the field, drops the rest. For "RssAnon:
    // 5120 kB" the key is "RssAnon:" and the result 5120, so callers must pass the name with its
    // colon.
    while (in >> key) {
        if (key == field) {
            long v = -1;
            in >> v;
            return v;
        }
        in.ignore(1 << 12, '\n');
    }
    // Also reached for a process that has exited but has not been waited for: its status file
    // still exists, but without the memory fields.
    return -1;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The time covers fork, exec and process exit as well as the hashing, as a script calling the tool
// would see it.
double time_sha256sum(const std::string& path) {
    auto t = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The copy made by dup2 does not inherit the close-on-exec flag, so standard output stays
        // open in sha256sum while the original descriptor is closed.
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) _exit(127);
        ::execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit skips the exit handlers and buffered output that the
        // child copied from its parent.
        _exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 100;
    test::TempDir dir;
    const std::string bin = dir / "bin/ravo-agent";
    const std::string state = dir / "state";
    fs::create_directories(dir / "bin");
    fs::create_directories(state);
    // The agent replaces its own executable during the update, so it runs from a copy and the
    // built binary stays as it was.
    fs::copy_file(RAVO_AGENT_BIN, bin);

    // The offered executable: the agent padded with random bytes to the size asked for.
    std::string payload = test::read_file(RAVO_AGENT_BIN);
    // The fixed seed gives the same payload for the same agent and size, so runs can be compared.
    std::mt19937_64 rng(7);
    while (payload.size() < static_cast<size_t>(mib) << 20) {
        auto v = rng();
        payload.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    // Cuts off what the last eight-byte step added beyond the size: 100 MiB is exactly 104857600
    // bytes. The size asked for must not be below the agent's own, or this would cut into the
    // executable itself.
    payload.resize(static_cast<size_t>(mib) << 20);
    const std::string payload_path = dir / "payload";
    test::write_file(payload_path, payload);
    test::SigningKey key;
    // The digest and signature cover the final payload, so this must follow the padding. The
    // address stays empty until the worker runs, and is filled in just before the command is sent.
    update::Manifest m{"bench", "", test::sha256_hex(payload), key.sign_base64(payload), ""};

    // Verification alone, in this process, beside sha256sum on the same (cached) file.
    auto upd = update::Updater::make_for(bin, "x", state, key.public_base64(), log::discard()).value();
    std::vector<double> verify, sums;
    for (int i = 0; i < 5; ++i) {
        auto t = std::chrono::steady_clock::now();
        if (!upd->verify(payload_path, m)) {
            std::fprintf(stderr, "verification failed\n");
            return 1;
        }
        verify.push_back(seconds_since(t));
        // Alternating the two on one file lets a passing load on the machine fall on both series
        // and not on just one.
        sums.push_back(time_sha256sum(payload_path));
    }
    std::sort(verify.begin(), verify.end());
    std::sort(sums.begin(), sums.end());

    // The install, in a running agent, sent by command over a live session.
    test::FakeWorker worker;
    test::trusted_ca();
    // The handler holds payload by reference, so the string must stay alive and unchanged while
    // the worker serves it; the installed file is compared with it at the end.
    worker.on_http([&](const test::HttpRequest& r) {
        return r.target == "/files/agent" ? test::HttpReply{200, payload} : test::HttpReply{404, ""};
    });
    // Written before the agent starts, into the directory it is given as RAVO_STATE_DIR.
    if (!identity::save(state, {"dev-1", "token-1", worker.url(), Time::now_utc()})) return 1;
    test::Child agent({bin}, {"RAVO_STATE_DIR=" + state, "RAVO_WORKER_URL=" + worker.url(),
                              "RAVO_DOCKER_SOCK=/nonexistent.sock", "RAVO_CONFIG=/nonexistent",
                              "RAVO_UPDATE_PUBKEY=" + key.public_base64(), "RAVO_HEARTBEAT=1s"});
    // The update command travels over this session, so nothing can be sent before it is up.
    if (!worker.wait_sessions(1, 30s)) {
        std::fprintf(stderr, "no session\n%s\n", agent.err().c_str());
        return 1;
    }
    std::this_thread::sleep_for(3s);
    long idle = 0;
    // Takes the highest of 200 samples over about two seconds. With a heartbeat set to every
    // second, the idle figure includes the memory of ordinary work, and the rise shows what the
    // update adds.
    for (int i = 0; i < 200; ++i) {
        idle = std::max(idle, status_kib(agent.pid(), "RssAnon:"));
        std::this_thread::sleep_for(10ms);
    }
    m.url = worker.url() + "/files/agent";
    auto t = std::chrono::steady_clock::now();
    worker.send(R"({"type":"command","command":{"id":"u","type":"update_agent","args":)" + json::to_json(m).value() +
                "}}");
    // Starting from idle keeps the printed rise from going below zero.
    long peak = idle, peak_file = 0;
    int st = -1;
    for (;;) {
        long anon = status_kib(agent.pid(), "RssAnon:");
        long filed = status_kib(agent.pid(), "RssFile:");
        if (anon < 0) break;
        peak = std::max(peak, anon);
        peak_file = std::max(peak_file, filed);
        // A zero timeout only polls, so sampling goes on every 2 ms until the agent exits; a spike
        // shorter than that can be missed.
        if ((st = agent.wait(std::chrono::milliseconds(0))) >= 0) break;
        std::this_thread::sleep_for(2ms);
    }
    const double install_s = seconds_since(t);
    // The loop can also end because the memory fields vanished before the exit status was
    // collected, so it is fetched here.
    if (st < 0) st = agent.wait(10s);
    // st is a raw wait status, so it goes through the macros, and only once it is known to be
    // valid. A clean exit is not enough: the file on disk must match the payload byte for byte.
    const bool installed = st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 && test::read_file(bin) == payload;

    std::printf("executable                 %ld MiB\n", mib);
    // The exit code sits in the second byte of the wait status: code 1 arrives as 256 and prints
    // as 1.
    std::printf("installed                  %s (exit status %d)\n", installed ? "yes" : "NO", st >= 0 ? st >> 8 : -1);
    std::printf("RssAnon idle               %.1f MiB\n", idle / 1024.0);
    std::printf("RssAnon peak               %.1f MiB\n", peak / 1024.0);
    std::printf("RssAnon rise               %.1f MiB (target < 16 MiB)\n", (peak - idle) / 1024.0);
    std::printf("RssFile peak               %.1f MiB (page cache of the mapped file)\n", peak_file / 1024.0);
    std::printf("command to exit            %.2f s (includes the 0.5 s wait after the answer)\n", install_s);
    // With five sorted times, index 2 is the median and index 0 the fastest.
    std::printf("verify (digest+signature)  %.3f s median, %.3f s best of 5\n", verify[2], verify[0]);
    std::printf("sha256sum                  %.3f s median, %.3f s best of 5\n", sums[2], sums[0]);
    // Only the install decides the exit code; a memory rise above the printed target does not fail
    // the run.
    return installed ? 0 : 1;
}
