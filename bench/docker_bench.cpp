// What the Docker adapter and host telemetry cost, against the real test daemon:
//   scripts/test-docker.sh build/bench/docker_bench
// - one telemetry sample, one inventory, and each figure of a sample on its own;
// - the container listing every heartbeat pays (one list plus one inspection per
//   container) for a compose project of 20 real containers, beside what an operator
//   would script instead: `docker ps -a` with a label filter plus `docker inspect`.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/process.h"
#include "docker/engine.h"
#include "telemetry/telemetry.h"

namespace {

using namespace ravo;

// Sizes the generated project and is also the count both listing benchmarks demand, so a changed
// value moves the workload and its check together.
constexpr int kContainers = 20;
// One name ties `up`, the Engine listing, the label filter of `docker ps` and the final `down`
// together. If one of them used another name, the listings would come back with the wrong count or
// the containers would stay behind.
const std::string kProject = "ravo-bench";

// An unset variable and an empty one both come out as an empty string, which is why callers test
// with empty() alone.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct Setup {
    std::unique_ptr<docker::Engine> engine;
    std::string dir;
    std::string docker_bin;
};
// Stays null until main has brought the compose project up. It points at main's local Setup, which
// is valid because every benchmark runs inside main, and it also decides whether there is anything
// to tear down.
Setup* setup = nullptr;

// SkipWithError only marks the run as failed and does not leave the benchmark function, so each
// caller has to return when this is false; going on would dereference the null setup.
bool ready(benchmark::State& state) {
    if (setup != nullptr) return true;
    state.SkipWithError("no test Docker daemon: run under scripts/test-docker.sh");
    return false;
}

void BM_Collect(benchmark::State& state) {
    if (!ready(state)) return;
    auto host = telemetry::Host::system();
    for (auto _ : state) {
        benchmark::DoNotOptimize(telemetry::collect(Context::background(), host, setup->engine.get(), "/"));
    }
}
// Real time is reported because a call that waits for the daemon or a child process uses little
// CPU time here, and the default CPU figure would hide that wait.
BENCHMARK(BM_Collect)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Inventory(benchmark::State& state) {
    if (!ready(state)) return;
    auto host = telemetry::Host::system();
    for (auto _ : state) {
        benchmark::DoNotOptimize(telemetry::inventory(Context::background(), host, setup->engine.get(), "bench"));
    }
}
BENCHMARK(BM_Inventory)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Hardware(benchmark::State& state) {
    if (!ready(state)) return;
    auto host = telemetry::Host::system();
    for (auto _ : state) {
        benchmark::DoNotOptimize(telemetry::hardware(Context::background(), host, setup->engine.get()));
    }
}
BENCHMARK(BM_Hardware)->UseRealTime()->Unit(benchmark::kMillisecond);

// The parts of one sample, to see which one costs most.
void BM_SamplePart(benchmark::State& state) {
    if (!ready(state)) return;
    auto host = telemetry::Host::system();
    const auto& ctx = Context::background();
    for (auto _ : state) {
        // The argument is fixed for a whole run, so the switch adds the same small branch to each
        // part and the parts stay comparable.
        switch (state.range(0)) {
            case 0: benchmark::DoNotOptimize(telemetry::cpu_percent(host)); break;
            case 1: benchmark::DoNotOptimize(telemetry::meminfo(host)); break;
            case 2: benchmark::DoNotOptimize(telemetry::disk("/")); break;
            case 3: benchmark::DoNotOptimize(telemetry::cpu_temp(host)); break;
            case 4: benchmark::DoNotOptimize(telemetry::uptime(host)); break;
            case 5: benchmark::DoNotOptimize(telemetry::throttled(ctx, host)); break;
            case 6: benchmark::DoNotOptimize(telemetry::ip(host)); break;
            case 7: benchmark::DoNotOptimize(telemetry::clock_ok(ctx, host)); break;
            default: benchmark::DoNotOptimize(setup->engine->ping(ctx)); break;
        }
    }
    // The order must follow the case numbers above, with the default branch last. DenseRange
    // includes its upper end, so 0 to 8 gives nine runs for nine names; a wider range needs a name
    // as well, or the lookup reads past the array.
    static const char* names[] = {"cpu", "meminfo", "disk", "temp", "uptime", "throttled", "ip", "clock_ok", "ping"};
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_SamplePart)->DenseRange(0, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The heartbeat's container listing through the Engine API.
void BM_ListingEngine(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        auto list = setup->engine->project(Context::background(), kProject);
        // A short listing would mean fewer inspections and a flattering time, so a wrong count
        // ends the run instead of being measured.
        if (!list || list->size() != kContainers) {
            state.SkipWithError("project listing failed");
            return;
        }
        // With 20 containers one iteration makes 21 calls on the engine: the listing, then one
        // inspection after another.
        for (const auto& c : *list) benchmark::DoNotOptimize(setup->engine->inspect_container(Context::background(), c.id));
    }
}
BENCHMARK(BM_ListingEngine)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same facts as an operator would script them: two runs of the docker program.
void BM_ListingScripted(benchmark::State& state) {
    if (!ready(state)) return;
    // Points the docker program at the same socket the engine uses, so both listings ask the same
    // daemon.
    const std::string host = "unix://" + setup->engine->sock();
    for (auto _ : state) {
        auto ps = proc::run(Context::background(),
                            proc::Command{.argv = {setup->docker_bin, "-H", host, "ps", "-a", "-q", "--no-trunc",
                                                   "--filter", "label=com.docker.compose.project=" + kProject}});
        proc::Command inspect{.argv = {setup->docker_bin, "-H", host, "inspect"}};
        size_t n = 0;
        // Splits the output into one identifier per line. For "ab\ncd\n" it takes "ab" from 0 to
        // 2, goes on at 3, takes "cd" and stops at 6. A last line without a newline ends at the
        // end of the text, and empty lines are left out.
        for (size_t b = 0; b < ps.out.size();) {
            auto e = ps.out.find('\n', b);
            if (e == std::string::npos) e = ps.out.size();
            if (e > b) inspect.argv.push_back(ps.out.substr(b, e - b)), ++n;
            b = e + 1;
        }
        // Checked before the second run, because `docker inspect` without any identifier is a
        // usage error and would be blamed on the wrong step.
        if (!ps.status || n != kContainers) {
            state.SkipWithError("docker ps failed");
            return;
        }
        auto out = proc::run(Context::background(), inspect);
        if (!out.status) {
            state.SkipWithError("docker inspect failed");
            return;
        }
        benchmark::DoNotOptimize(out.out);
    }
}
BENCHMARK(BM_ListingScripted)->UseRealTime()->Unit(benchmark::kMillisecond);

// Writes services s1 to s20, all from the image named in the environment. SIGKILL as stop signal
// keeps `down` quick: `sleep` as a container's first process ignores SIGTERM, so each stop would
// otherwise last until the grace period ran out.
std::string compose_file() {
    std::string y = "version: \"2.4\"\nservices:\n";
    for (int i = 1; i <= kContainers; ++i) {
        y += "  s" + std::to_string(i) + ":\n    image: " + env("RAVO_TEST_IMAGE") +
             "\n    network_mode: host\n    stop_signal: SIGKILL\n    command: [\"sleep\", \"3600\"]\n";
    }
    return y;
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so it has to come before the benchmarks are run.
    benchmark::Initialize(&argc, argv);
    Setup s;
    if (!env("RAVO_TEST_DOCKER_SOCK").empty()) {
        s.engine = std::make_unique<docker::Engine>(env("RAVO_TEST_DOCKER_SOCK"));
        s.docker_bin = env("RAVO_TEST_DOCKER_BIN").empty() ? s.engine->bin() : env("RAVO_TEST_DOCKER_BIN");
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ravo-bench-XXXXXX";
        s.dir = ::mkdtemp(tmpl);
        FILE* f = std::fopen((s.dir + "/docker-compose.yml").c_str(), "w");
        std::string y = compose_file();
        std::fwrite(y.data(), 1, y.size(), f);
        // Closing flushes the buffered text; Compose reads the file by its path right after and
        // could otherwise find it empty.
        std::fclose(f);
        auto up = s.engine->compose(Context::background(), s.dir, kProject, {}, {"up", "-d", "--remove-orphans"});
        if (!up.status) {
            std::fprintf(stderr, "compose up failed: %s\n%s\n", up.status.error().message().c_str(), up.text.c_str());
            return 1;
        }
        // Set only after a successful `up`, so a benchmark that passes ready() finds the project
        // created.
        setup = &s;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (setup != nullptr) {
        (void)s.engine->compose(Context::background(), s.dir, kProject, {}, {"down", "--remove-orphans"});
        // Comes after `down`, which is run with this directory and its compose file.
        std::filesystem::remove_all(s.dir);
    }
    return 0;
}
