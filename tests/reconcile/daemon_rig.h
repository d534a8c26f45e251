// A reconciler on the real Docker daemon that the test script starts, with everything a
// test reads back: the reports, the log, the state files and the project's containers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "reconcile/reconciler.h"
#include "support.h"

namespace ravo::reconcile::test {

using namespace std::chrono_literals;

using ravo::test::env_or_empty;


class Reports : public Reporter {
public:
    void report(records::DeploymentReport r) override {
        std::lock_guard lk(mu_);
        list_.push_back(std::move(r));
        cv_.notify_all();
    }
    std::vector<records::DeploymentReport> take() {
        std::lock_guard lk(mu_);
        return std::exchange(list_, {});
    }
    bool wait(std::size_t n, std::chrono::milliseconds limit = 60s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return list_.size() >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<records::DeploymentReport> list_;
};

class LogLines {
public:
    log::Logger logger() {
        return log::Logger([this](std::string_view line) {
            std::lock_guard lk(mu_);
            text_ += line;
            cv_.notify_all();
        });
    }
    std::string text() const {
        std::lock_guard lk(mu_);
        return text_;
    }
    // Whether `part` was logged within `limit`.
    bool wait_for(const std::string& part, std::chrono::milliseconds limit = 60s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return text_.find(part) != std::string::npos; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
};

// One compose service of the test image on the host's network.
inline std::string service(const std::string& name, const std::string& command, const std::string& extra = "") {
    return "  " + name + ":\n    image: ravo-test/busybox:latest\n    network_mode: host\n    stop_signal: SIGKILL\n" +
           "    command: " + command + "\n" + extra;
}
inline std::string compose_file(const std::string& services) { return "version: \"2.4\"\nservices:\n" + services; }

// A release's content as the control plane sends it.
struct Draft {
    std::string id;
    std::string version;
    std::string slug;
    std::string compose;
    std::vector<std::string> services;  // listed as the release's images
    std::string probes = "null";
    std::int64_t min_healthy_s = 0;
    std::string env = "null";
    std::string secrets = "null";
    std::string registries = "null";
    std::string pull;
    std::string json() const {
        std::string images = "[";
        for (const auto& s : services) images += std::string(images.size() > 1 ? "," : "") + R"({"service":")" + s + R"("})";
        images += "]";
        std::string out = R"({"deployment_id":"dep-)" + id + R"(","release":{"id":")" + id + R"(","version":")" +
                          version + R"(","application":{"id":"app-1","name":"Test app","slug":)";
        json::append_string(out, slug);
        out += R"(},"compose":)";
        json::append_string(out, compose);
        out += R"(,"images":)" + images + R"(},"env":)" + env + R"(,"secrets":)" + secrets + R"(,"registries":)" +
               registries + R"(,"health":{"probes":)" + probes + R"(,"min_healthy_s":)" +
               std::to_string(min_healthy_s) + R"(},"policy":{"pull":")" + pull + R"("}})";
        return out;
    }
};

// A state and application root of its own, a reconciler over them, and every project
// it brought up taken down at the end.
class Rig {
public:
    explicit Rig(std::string sock = env_or_empty("RAVO_TEST_DOCKER_SOCK"), Pacing pacing = fast(),
                 std::chrono::nanoseconds health_timeout = 4s)
        : sock_(std::move(sock)), eng(std::make_unique<docker::Engine>(sock_)), pacing_(pacing), timeout_(health_timeout) {
        rec = make();
    }
    ~Rig() {
        docker::Engine direct(env_or_empty("RAVO_TEST_DOCKER_SOCK"));
        for (const auto& slug : slugs_) {
            (void)direct.compose(Context::background(), dir / ("apps/" + slug), "ravo-" + slug, {},
                                 {"down", "--remove-orphans", "--timeout", "0"});
        }
    }
    static Pacing fast() {
        Pacing p;
        p.gate_pause = 200ms;
        p.probe_timeout = 2s;
        return p;
    }
    // A new reconciler over the same files, as after a restart of the agent.
    std::unique_ptr<Reconciler> make() {
        return std::make_unique<Reconciler>(*eng, log.logger(), dir / "state", dir / "apps", timeout_, pacing_);
    }
    void restart() { rec = make(); }

    // A slug of this test alone, so that suites running side by side never share a project.
    std::string slug(const std::string& base) {
        static std::atomic<int> n{0};
        std::string s = base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
        slugs_.insert(s);
        return s;
    }
    bool set(std::int64_t version, const std::string& content) {
        records::DesiredState d;
        d.version = version;
        d.content.bytes = content;
        return rec->set(d);
    }
    void pass() { rec->reconcile(Context::background(), reports); }

    // "service=state" of every container of the project, sorted.
    std::string running(const std::string& slug) const {
        docker::Engine direct(env_or_empty("RAVO_TEST_DOCKER_SOCK"));
        auto list = direct.project(Context::background(), "ravo-" + slug);
        if (!list) return "error: " + list.error().message();
        std::multiset<std::string> parts;
        for (auto& c : *list) parts.insert(c.labels["com.docker.compose.service"] + "=" + c.state);
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
        return out;
    }
    std::string state_file() const { return ravo::test::read_file(dir / "state/desired.json"); }
    std::string applied_file() const { return ravo::test::read_file(dir / "state/applied.json"); }

    ravo::test::TempDir dir;
    LogLines log;
    Reports reports;

private:
    std::string sock_;

public:
    std::unique_ptr<docker::Engine> eng;
    std::unique_ptr<Reconciler> rec;

private:
    Pacing pacing_;
    std::chrono::nanoseconds timeout_;
    std::set<std::string> slugs_;
};

}  // namespace ravo::reconcile::test
