// What the reconciler costs the agent's own process, against the real test daemon:
//   scripts/test-docker.sh build/bench/bench/reconcile_bench
// CPU columns are the whole process's CPU time (every thread, no child process), so a
// Compose run's own work is left out and what remains is the agent's side of it.
// - `containers` of a release with 20 containers (one list request, 20 inspections);
// - a status answer (`status_now`: inventory, telemetry sample, application state and
//   containers) with those 20 containers;
// - a pass that finds the release already running;
// - an apply pass (files, `compose up`, one gate check, container list, state saved)
//   whose Compose run finds nothing to change.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "docker/engine.h"
#include "reconcile/reconciler.h"

namespace {

using namespace ravo;
using namespace std::chrono_literals;

constexpr int kContainers = 20;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class Sink : public reconcile::Reporter {
public:
    void report(records::DeploymentReport r) override { last = std::move(r); }
    records::DeploymentReport last;
};

struct Setup {
    std::string dir;
    std::unique_ptr<docker::Engine> engine;
    std::shared_ptr<reconcile::Reconciler> rec;
    std::shared_ptr<agent::Agent> agent;
    std::int64_t version = 1;
    std::string content(const std::string& id) const {
        std::string compose = "version: \"2.4\"\nservices:\n";
        for (int i = 1; i <= kContainers; ++i) {
            compose += "  s" + std::to_string(i) +
                       ":\n    image: ravo-test/busybox:latest\n    network_mode: host\n    stop_signal: SIGKILL\n"
                       "    command: [\"sleep\", \"3600\"]\n";
        }
        std::string out = R"({"deployment_id":"bench","release":{"id":")" + id +
                          R"(","version":"1","application":{"slug":"bench-rec"},"compose":)";
        json::append_string(out, compose);
        out += R"(},"env":{"A":"1"},"secrets":{"S":"x"}})";
        return out;
    }
    bool deploy(const std::string& id) {
        records::DesiredState ds;
        ds.version = ++version;
        ds.content.bytes = content(id);
        if (!rec->set(ds)) return false;
        Sink sink;
        rec->reconcile(Context::background(), sink);
        return sink.last.status == "healthy";
    }
};
Setup* setup = nullptr;

bool ready(benchmark::State& state) {
    if (setup != nullptr) return true;
    state.SkipWithError("no test Docker daemon: run under scripts/test-docker.sh");
    return false;
}

void BM_Containers(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        auto list = setup->rec->containers(Context::background());
        if (list.size() != kContainers) state.SkipWithError("wrong container count");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_Containers)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StatusNow(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        auto r = setup->agent->status_now();
        if (r.containers.size() != kContainers) state.SkipWithError("wrong container count");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_StatusNow)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PassAlreadyRunning(benchmark::State& state) {
    if (!ready(state)) return;
    Sink sink;
    for (auto _ : state) setup->rec->reconcile(Context::background(), sink);
    if (setup->rec->app().state != "healthy") state.SkipWithError(setup->rec->app().message.c_str());
}
BENCHMARK(BM_PassAlreadyRunning)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

// Two release identifiers with the same Compose file: every pass brings a "new" release
// up, and Compose finds its containers already as they should be.
void BM_ApplyPass(benchmark::State& state) {
    if (!ready(state)) return;
    int n = 0;
    for (auto _ : state) {
        if (!setup->deploy(++n % 2 ? "b" : "a")) state.SkipWithError(setup->rec->app().message.c_str());
    }
}
BENCHMARK(BM_ApplyPass)->MeasureProcessCPUTime()->UseRealTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Setup s;
    if (!env("RAVO_TEST_DOCKER_SOCK").empty()) {
        char tmpl[] = "/tmp/ravo-bench-XXXXXX";
        s.dir = ::mkdtemp(tmpl);
        s.engine = std::make_unique<docker::Engine>(env("RAVO_TEST_DOCKER_SOCK"));
        s.rec = std::make_shared<reconcile::Reconciler>(*s.engine, log::discard(), s.dir + "/state", s.dir + "/apps",
                                                        60s);
        config::Config cfg;
        cfg.state_dir = s.dir + "/state";
        auto client = std::make_shared<cloud::Client>("https://127.0.0.1:1", "bench", log::discard());
        auto eng = std::shared_ptr<docker::Engine>(s.engine.get(), [](docker::Engine*) {});
        agent::Agent::Parts parts;
        parts.cfg = cfg;
        parts.log = log::discard();
        parts.cloud = client;
        parts.eng = eng;
        parts.host = telemetry::Host::system();
        parts.rec = s.rec;
        s.agent = std::make_shared<agent::Agent>(std::move(parts));
        if (!s.deploy("a")) {
            std::fprintf(stderr, "first release failed: %s\n", s.rec->app().message.c_str());
            return 1;
        }
        setup = &s;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (setup != nullptr) {
        (void)s.engine->compose(Context::background(), s.dir + "/apps/bench-rec", "ravo-bench-rec", {},
                                {"down", "--remove-orphans", "--timeout", "0"});
        std::filesystem::remove_all(s.dir);
    }
    return 0;
}
