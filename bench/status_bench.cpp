// What one status report costs the agent's own thread, piece by piece, on the real host
// (CPU time of the calling thread; the daemon's side is not counted):
//   scripts/test-docker.sh build/bench/status_bench
// - the compose version while its files stay as they were, and one file stamp;
// - the interface listing, the host files a sample reads (opened each time, and kept
//   open), a host tool lookup;
// - the two Engine API requests of a report (with the test daemon).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/file.h"
#include "base/process.h"
#include "docker/cli_files.h"
#include "docker/engine.h"
#include "telemetry/kernel_files.h"
#include "telemetry/telemetry.h"

namespace {

using namespace ravo;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::unique_ptr<docker::Engine> engine;

bool ready(benchmark::State& state) {
    if (engine) return true;
    state.SkipWithError("no test Docker daemon: run under scripts/test-docker.sh");
    return false;
}

void BM_ComposeVersionKept(benchmark::State& state) {
    if (!ready(state)) return;
    (void)engine->compose_version(Context::background());
    for (auto _ : state) benchmark::DoNotOptimize(engine->compose_version(Context::background()));
}
BENCHMARK(BM_ComposeVersionKept)->Unit(benchmark::kMicrosecond);

void BM_FileStamp(benchmark::State& state) {
    const std::string path = state.range(0) ? "/usr/libexec/docker/cli-plugins/docker-compose" : "/usr/bin/env";
    for (auto _ : state) benchmark::DoNotOptimize(docker::stamp(path));
    state.SetLabel(path);
}
BENCHMARK(BM_FileStamp)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

void BM_Interfaces(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(telemetry::system_interfaces());
}
BENCHMARK(BM_Interfaces)->Unit(benchmark::kMicrosecond);

void BM_HostFile(benchmark::State& state) {
    static const char* files[] = {"/proc/stat", "/proc/meminfo", "/proc/uptime", "/etc/os-release",
                                  "/sys/class/thermal/thermal_zone0/temp"};
    const std::string path = files[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(file::read(path));
    state.SetLabel(path);
}
BENCHMARK(BM_HostFile)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// The same files of the kernel read again through descriptors kept open.
void BM_KernelFileKept(benchmark::State& state) {
    static const char* files[] = {"/proc/stat", "/proc/meminfo", "/proc/uptime"};
    const auto host = telemetry::Host::system();
    for (auto _ : state) benchmark::DoNotOptimize(telemetry::read_kernel_file(host, files[state.range(0)]));
    state.SetLabel(files[state.range(0)]);
}
BENCHMARK(BM_KernelFileKept)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_LookPath(benchmark::State& state) {
    const std::string path = env("PATH");
    for (auto _ : state) benchmark::DoNotOptimize(proc::look_path("vcgencmd", path));
}
BENCHMARK(BM_LookPath)->Unit(benchmark::kMicrosecond);

void BM_Sample(benchmark::State& state) {
    auto host = telemetry::Host::system();
    for (auto _ : state) {
        benchmark::DoNotOptimize(telemetry::collect(Context::background(), host, engine.get(), "/"));
    }
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMicrosecond);

void BM_Inventory(benchmark::State& state) {
    auto host = telemetry::Host::system();
    for (auto _ : state) {
        benchmark::DoNotOptimize(telemetry::inventory(Context::background(), host, engine.get(), "bench"));
    }
}
BENCHMARK(BM_Inventory)->Unit(benchmark::kMicrosecond);

void BM_EngineRequest(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        if (state.range(0)) {
            benchmark::DoNotOptimize(engine->info(Context::background()));
        } else {
            benchmark::DoNotOptimize(engine->ping(Context::background()));
        }
    }
    state.SetLabel(state.range(0) ? "/info" : "/version");
}
BENCHMARK(BM_EngineRequest)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!env("RAVO_TEST_DOCKER_SOCK").empty()) engine = std::make_unique<docker::Engine>(env("RAVO_TEST_DOCKER_SOCK"));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
