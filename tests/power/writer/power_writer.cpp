// Saves one kind of state file over and over through the agent's own code, and tells the
// power-cut test on standard output what it begins ("begin KIND V") and what it has
// finished ("done KIND V"), so that the test can cut the power at any moment and know what
// must have survived. Without a status from the call, a save counts as finished only when
// the file system still answers after it: the cut then came later.
//
//   power_writer ROOT PAYLOADS    (PAYLOADS: the key, then "VERSION PATH SHA256 SIG" lines)
//
// Each line on standard input starts one writer in a child process of its own group,
// which first says "child PID"; once it has ended (the test kills it) this says "ended":
//   identity|desired|applied FIRST_VERSION    marker    swap CURRENT_VERSION
// The children are forked rather than started: a cut costs no start of a sanitized program.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "docker/engine.h"
#include "fakes/signing.h"
#include "identity/identity.h"
#include "power/power_files.h"
#include "reconcile/reconciler.h"
#include "update/updater.h"

namespace ravo::power {
namespace {

void say(const std::string& line) {
    std::string out = line + "\n";
    (void)file::write_all(STDOUT_FILENO, out, "stdout");
}

[[noreturn]] void give_up(const std::string& what) {
    say("failed " + what);
    ::_exit(1);
}

bool alive(const std::string& root) {
    int fd = ::open(probe_path(root).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

[[noreturn]] void identity_loop(const std::string& root, std::int64_t n) {
    say("ready");
    for (;; ++n) {
        say("begin identity " + std::to_string(n));
        if (auto st = identity::save(state_dir(root), identity_of(n)); !st) give_up(st.error().message());
        say("done identity " + std::to_string(n));
    }
}

[[noreturn]] void desired_loop(const std::string& root, std::int64_t n) {
    docker::Engine eng(root + "/no-docker.sock", docker::Engine::Options{.docker_bin = "/bin/true"});
    reconcile::Reconciler rec(eng, log::discard(), state_dir(root), app_root(root), std::chrono::seconds(1));
    say("ready");
    for (;; ++n) {
        records::DesiredState ds;
        ds.version = n;
        ds.content.bytes = content_json(n);
        ds.updated_at = Time::now_utc();
        say("begin desired " + std::to_string(n));
        if (!rec.set(ds)) give_up("desired state " + std::to_string(n) + " not taken");
        if (!alive(root)) give_up("file system gone");
        say("done desired " + std::to_string(n));
    }
}

// Brings each content "up" with a `docker` that succeeds at everything, which leaves the
// application's files and "applied.json" behind.
[[noreturn]] void applied_loop(const std::string& root, std::int64_t n) {
    docker::Engine eng(root + "/no-docker.sock", docker::Engine::Options{.docker_bin = "/bin/true"});
    reconcile::Reconciler rec(eng, log::discard(), state_dir(root), app_root(root), std::chrono::seconds(1));
    say("ready");
    for (;; ++n) {
        auto k = reconcile::decode_content(content_json(n));
        if (!k) give_up(k.error().message());
        say("begin applied " + std::to_string(n));
        if (auto st = rec.apply(Context::background(), *k); !st) give_up(st.error().message());
        if (!alive(root)) give_up("file system gone");
        say("done applied " + std::to_string(n));
    }
}

std::int64_t marker_count(const std::string& root) {
    auto text = file::read(file::join(state_dir(root), "update-pending"));
    if (!text) return 0;
    return number(text::trim(*text)).value_or(0);
}

// Starts of an unconfirmed executable, counted by the start-up check. The executable has
// no previous one beside it, so the count only ever grows. Only an install leaves the
// marker that starts are counted in; without one, it is written as an install does.
[[noreturn]] void marker_loop(const std::string& root) {
    auto up = update::Updater::make_for(state_dir(root) + "/no-binary", "1", state_dir(root), "", log::discard());
    if (!up) give_up(up.error().message());
    say("ready");
    const std::string marker = (*up)->pending_path();
    if (!file::read(marker)) {
        say("begin marker 0");
        if (auto st = file::replace(marker, "0", 0640); !st) give_up(st.error().message());
        say("done marker 0");
    }
    for (std::int64_t n = marker_count(root) + 1;; ++n) {
        say("begin marker " + std::to_string(n));
        (void)(*up)->startup();
        if (!alive(root)) give_up("file system gone");
        say("done marker " + std::to_string(n));
    }
}

struct Payload {
    std::string path;
    std::string bytes;  // read by the child that swaps
    update::Manifest manifest;
};

class PayloadDownloader : public update::Downloader {
public:
    explicit PayloadDownloader(const std::map<std::string, Payload>& payloads) : payloads_(payloads) {}
    Result<std::string> download(const Context&, std::string_view url, std::int64_t) const override {
        return fail("no manifest here: " + std::string(url));
    }
    Status download_to(const Context& ctx, std::string_view url, std::int64_t limit,
                       const update::Sink& sink) const override {
        auto it = payloads_.find(std::string(url));
        if (it == payloads_.end()) return fail("no payload " + std::string(url));
        std::string_view rest = it->second.bytes;
        if (static_cast<std::int64_t>(rest.size()) > limit) return fail("payload over the limit");
        while (!rest.empty()) {
            if (auto err = ctx.err()) return fail(*err);
            auto piece = rest.substr(0, 1 << 20);
            if (auto st = sink(piece); !st) return st;
            rest.remove_prefix(piece.size());
        }
        return {};
    }

private:
    const std::map<std::string, Payload>& payloads_;
};

// The version of the executable at `path`, by its digest.
std::string version_at(const std::string& path, const std::map<std::string, Payload>& payloads) {
    auto bytes = file::read(path);
    if (!bytes) give_up(bytes.error().message());
    const std::string digest = test::sha256_hex(*bytes);
    for (const auto& [version, p] : payloads) {
        if (p.manifest.sha256 == digest) return version;
    }
    give_up("unknown executable at " + path);
}

struct Payloads {
    std::string pubkey;
    std::map<std::string, Payload> by_version;
};

Payloads load_payloads(const std::string& list) {
    std::ifstream in(list);
    Payloads out;
    std::getline(in, out.pubkey);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Payload p;
        fields >> p.manifest.version >> p.path >> p.manifest.sha256 >> p.manifest.signature;
        p.manifest.url = p.manifest.version;
        out.by_version[p.manifest.version] = std::move(p);
    }
    if (out.by_version.size() != 2) give_up("two payloads expected");
    return out;
}

// The agent's life over and over: a start (which counts, or rolls back after too many
// counted starts), the confirmation a session brings, and the install of the other
// executable.
[[noreturn]] void swap_loop(const std::string& root, Payloads& all, std::string current) {
    auto& payloads = all.by_version;
    const std::string pubkey = all.pubkey;
    auto other = [&](const std::string& v) {
        return payloads.begin()->first == v ? payloads.rbegin()->first : payloads.begin()->first;
    };
    if (!payloads.contains(current)) give_up("unknown version " + current);
    for (auto& [version, p] : payloads) {
        auto bytes = file::read(p.path);
        if (!bytes) give_up(bytes.error().message());
        p.bytes = std::move(*bytes);
    }
    PayloadDownloader dl(payloads);
    const std::string bin = binary_path(root);
    say("ready");
    for (;;) {
        auto up = update::Updater::make_for(bin, current, state_dir(root), pubkey, log::discard());
        if (!up) give_up(up.error().message());
        (*up)->on_step([](std::string_view step) { say("step " + std::string(step)); });
        struct stat st {};
        std::string restored;
        if (marker_count(root) >= update::kStartsAllowed && ::lstat((bin + ".prev").c_str(), &st) == 0) {
            restored = version_at(bin + ".prev", payloads);  // rare: hashed only here
            say("begin binary " + restored);
        }
        if ((*up)->startup() == update::Start::rolled_back) {
            if (!alive(root)) give_up("file system gone");
            say("done binary " + restored);
            current = restored;
            continue;
        }
        say("begin confirm " + current);
        (*up)->healthy();
        if (!alive(root)) give_up("file system gone");
        say("done confirm " + current);

        const std::string next = other(current);
        say("begin binary " + next);
        if (auto done = (*up)->apply(Context::background(), dl, payloads[next].manifest); !done) {
            give_up(done.error().message());
        }
        if (!alive(root)) give_up("file system gone");
        say("done binary " + next);
        current = next;
    }
}

[[noreturn]] void run(const std::string& root, Payloads& payloads, const std::string& command) {
    std::istringstream in(command);
    std::string mode, arg;
    in >> mode >> arg;
    auto n = number(arg);
    if (mode == "identity" && n) identity_loop(root, *n);
    if (mode == "desired" && n) desired_loop(root, *n);
    if (mode == "applied" && n) applied_loop(root, *n);
    if (mode == "marker") marker_loop(root);
    if (mode == "swap") swap_loop(root, payloads, arg);
    give_up("unknown command " + command);
}

}  // namespace
}  // namespace ravo::power

int main(int argc, char** argv) {
    using namespace ravo::power;
    if (argc != 3) give_up("usage: power_writer ROOT PAYLOADS");
    const std::string root = argv[1];
    Payloads payloads = load_payloads(argv[2]);
    say("ready");
    for (std::string command; std::getline(std::cin, command);) {
        const pid_t pid = ::fork();
        if (pid < 0) give_up("fork");
        if (pid == 0) {
            ::setpgid(0, 0);
            say("child " + std::to_string(::getpid()));  // before anything else it says
            run(root, payloads, command);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        say("ended");
    }
    return 0;
}
