// A control-plane worker for local development: it hands out a pairing code, lets it be
// claimed after a few seconds (or at Enter), and holds the agent's session, printing what
// the agent sends. With an agent command after "--" it starts the agent beside itself.
// With --desired-dir it hands the agent each desired content dropped into a directory.
// With --devices it holds the sessions of a fleet of devices paired beforehand and
// records when each session opens (bench/fleet.sh).
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "reconcile/content.h"
#include "records/records.h"
#include "fakes/fake_worker.h"
#include "fakes/pki.h"
#include "support.h"

// Sets up certificates and a FakeWorker from the command line, then takes one of two ways:
// hold_fleet for a list of known devices, or main's own loop for pairing a single agent. In both,
// the main thread waits for signals in ticks of 100 ms and does its timed work between them, while
// callbacks given to the worker answer the agents' traffic. What both sides touch is guarded by a
// mutex or is atomic. Two orders matter: signals are blocked before a thread or child starts, and
// objects the callbacks use are made before the worker, so that they outlive it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using ravo::test::FakeWorker;

// The values here stand when an option is left out. An empty desired_dir, devices or agent turns
// that feature off; an empty pki_dir means the certificates go to the temporary directory. The
// heartbeat stays text and is handed to the agent unparsed.
struct Args {
    std::uint16_t port = 0;
    bool tls = true;
    bool deflate = true;
    int claim_after_s = 5;
    std::string heartbeat = "5s";
    std::string desired_dir;
    std::string devices;
    std::string pki_dir;
    std::vector<std::string> agent;
};

void usage() {
    std::fprintf(stderr,
                 "usage: ravo-dev-worker [--port N] [--plain] [--no-deflate] [--claim-after SECONDS]\n"
                 "                       [--heartbeat DURATION] [--desired-dir DIR] [--devices FILE] [--pki DIR]\n"
                 "                       [-- AGENT-COMMAND [ARGS...]]\n"
                 "  --no-deflate       refuse the agent's offer of compressed WebSocket messages\n"
                 "  --desired-dir DIR  every second, each new DIR/*.json (a desired content, as the\n"
                 "                     \"content\" of a desired state) goes to the agent with the next\n"
                 "                     version, now or when its next session opens; the file is then\n"
                 "                     renamed to *.json.sent (*.json.rejected when unreadable). Write\n"
                 "                     it under another name and rename it into place.\n"
                 "  --devices FILE     a fleet paired beforehand: FILE holds a line \"DEVICE-ID TOKEN\" per\n"
                 "                     device, and only these tokens open sessions. No pairing; the\n"
                 "                     agents' messages are counted, not shown. Standard output gets\n"
                 "                     \"listening T URL CA-FILE\" once the port is open, \"session T\n"
                 "                     DEVICE-ID\" for every session opened and \"messages T COUNT\"\n"
                 "                     every 10 s, T in seconds of the system clock.\n"
                 "  --pki DIR          the CA and the worker's certificate are made in DIR once and\n"
                 "                     taken from there on later runs, so that a worker started again\n"
                 "                     is trusted by the agents of the one before.\n");
}

// False means an unknown option or one whose value is missing: without has_value its branch does
// not match, so it falls through to the last else.
bool parse(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--") {
            // The rest belongs to the agent, even words that are options here: in "--port 8080 --
            // agent --plain" the worker keeps TLS and the agent gets "--plain".
            a.agent.assign(argv + i + 1, argv + argc);
            return true;
        } else if (arg == "--plain") {
            a.tls = false;
        } else if (arg == "--no-deflate") {
            a.deflate = false;
        } else if (arg == "--port" && has_value) {
            a.port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
        } else if (arg == "--claim-after" && has_value) {
            a.claim_after_s = std::stoi(argv[++i]);
        } else if (arg == "--heartbeat" && has_value) {
            a.heartbeat = argv[++i];
        } else if (arg == "--desired-dir" && has_value) {
            a.desired_dir = argv[++i];
        } else if (arg == "--devices" && has_value) {
            a.devices = argv[++i];
        } else if (arg == "--pki" && has_value) {
            a.pki_dir = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// Draws one random byte per character and takes it modulo the alphabet's length: with the 16 hex
// digits, byte 43 gives 43 % 16 = 11, the letter b. The alphabet must not be empty.
std::string random_text(std::size_t n, std::string_view alphabet) {
    std::vector<unsigned char> bytes(n);
    RAND_bytes(bytes.data(), static_cast<int>(n));
    std::string out;
    for (auto b : bytes) out += alphabet[b % alphabet.size()];
    return out;
}

// One line on the console for each message of the agent; returns its type.
std::string show(const std::string& msg) {
    auto doc = ravo::json::Document::parse(msg);
    if (!doc || doc->root().kind() != ravo::json::Kind::Object) {
        std::fprintf(stderr, "worker: %zu bytes that are not a JSON object\n", msg.size());
        // The empty type matches no message name, so the caller's test for "hello" fails and
        // nothing is sent in reply.
        return {};
    }
    // Members the message lacks leave their text empty, and the line is printed all the same.
    std::string type, host, cpu, mem, release, status;
    const auto root = doc->root();
    for (size_t i = 0; i < root.size(); ++i) {
        const auto key = root.member_key(i);
        const auto v = root.member_value(i);
        if (key == "type") type = v.str();
        if (key == "deployment" && v.kind() == ravo::json::Kind::Object) {
            for (size_t j = 0; j < v.size(); ++j) {
                const auto k = v.member_key(j);
                if (k == "release_id") release = v.member_value(j).str();
                if (k == "status") status = v.member_value(j).str();
            }
        }
        // The host's figures are looked for in these two members alone; where both carry the same
        // key, the later one in the message wins.
        if (key != "inventory" && key != "telemetry") continue;
        for (size_t j = 0; j < v.size(); ++j) {
            const auto k = v.member_key(j);
            if (k == "hostname") host = v.member_value(j).str();
            if (k == "cpu_percent") cpu = v.member_value(j).raw();
            if (k == "mem_used_mb") mem = v.member_value(j).raw();
        }
    }
    if (type == "deployment_result") {
        std::fprintf(stderr, "worker: deployment_result: release %s %s\n", release.c_str(), status.c_str());
        return type;
    }
    std::fprintf(stderr, "worker: %s from %s (cpu %s%%, memory %s MB)\n", type.c_str(), host.c_str(), cpu.c_str(),
                 mem.c_str());
    return type;
}

// The desired state handed in last. It goes out when it arrives and again at every
// session's hello: the agent takes a version only once, so a session that was down when
// it arrived still gets it and a live one ignores the repeat.
class Desired {
public:
    explicit Desired(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // Takes the new files in name order; returns their messages, to go out in that order.
    std::vector<std::string> scan() {
        namespace fs = std::filesystem;
        // The names are gathered before a file is touched, because set_aside renames files in this
        // same directory and an iterator may or may not see such changes.
        std::vector<fs::path> files;
        std::error_code ec;
        // With the error code, a directory that cannot be opened gives an empty range instead of
        // an exception, and the scan finds nothing.
        for (const auto& e : fs::directory_iterator(dir_, ec)) {
            const auto name = e.path().filename().string();
            // Files already dealt with drop out by their extension, since "a.json.sent" ends in
            // ".sent"; taken_ covers those whose rename failed.
            if (e.is_regular_file() && e.path().extension() == ".json" && !name.starts_with(".") &&
                !taken_.contains(e.path())) {
                files.push_back(e.path());
            }
        }
        // The order is that of text, not of numbers: "10.json" goes before "2.json", so numbered
        // files need leading zeros.
        std::sort(files.begin(), files.end());
        std::vector<std::string> out;
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            // The text is read twice: decode_content yields the content to send, and the plain
            // parse serves only to check that the root is an object.
            auto content = ravo::reconcile::decode_content(text.str());
            auto doc = ravo::json::Document::parse(text.str());
            if (!content || !doc || doc->root().kind() != ravo::json::Kind::Object) {
                std::fprintf(stderr, "worker: %s is not a desired content (%s); left as %s.rejected\n", f.c_str(),
                             content ? "not an object" : content.error().message().c_str(), f.filename().c_str());
                set_aside(f, ".rejected");
                continue;
            }
            ravo::records::Inbound msg;
            msg.type = "desired_state";
            msg.state.emplace();
            // Held to the end of this round, so that current() on the worker's thread sees the
            // message of one version or the next. Each file takes the lock anew.
            std::lock_guard lk(mu_);
            // Counted only for files that pass: a good, a rejected and a good file, the first of a
            // run, give versions 1 and 2.
            msg.state->version = ++version_;
            // What goes out is the decoded content encoded again, not the file's own bytes.
            msg.state->content.bytes = ravo::reconcile::encode_content(*content);
            msg.state->updated_at = ravo::Time::now_utc();
            message_ = ravo::json::to_json(msg).value_or("");
            out.push_back(message_);
            // Names only: a content may carry secrets.
            std::fprintf(stderr, "worker: desired state version %lld (release %s, deployment %s) from %s\n",
                         static_cast<long long>(version_), content->release ? content->release->id.c_str() : "none",
                         content->deployment_id.c_str(), f.filename().c_str());
            set_aside(f, ".sent");
        }
        return out;
    }

    // Hands out a copy, so the caller can send it without holding the lock. It is empty until a
    // first file has been taken, which the caller must check.
    std::string current() const {
        std::lock_guard lk(mu_);
        return message_;
    }

private:
    // A file that cannot be renamed is still taken only once.
    void set_aside(const std::filesystem::path& f, const char* suffix) {
        // Runs with mu_ held for a sent file and without it for a rejected one, so it must not
        // take mu_ itself: the mutex is not recursive.
        std::error_code ec;
        // The suffix is added to the whole name, "a.json" to "a.json.sent". An earlier file of
        // that name is replaced, so the same name can be dropped in again.
        std::filesystem::rename(f, f.string() + suffix, ec);
        if (ec) {
            std::fprintf(stderr, "worker: cannot rename %s: %s\n", f.c_str(), ec.message().c_str());
            taken_.insert(f);
        }
    }

    std::filesystem::path dir_;
    // Used within scan() and set_aside() alone, on the main thread, and therefore outside the
    // mutex.
    std::set<std::filesystem::path> taken_;
    // Guards version_ and message_, which scan() writes on the main thread and current() reads on
    // the worker's. Mutable because current() is const.
    mutable std::mutex mu_;
    std::int64_t version_ = 0;
    std::string message_;
};

// Seconds of the system clock, which the bench compares across the worker's runs.
std::string wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char buf[32];
    // Nanoseconds are cut to microseconds and padded to six digits, without which the fraction
    // would read wrong: 5,000,000 ns after second 1700000000 prints as "1700000000.005000".
    std::snprintf(buf, sizeof buf, "%lld.%06ld", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
    return buf;
}

// Device ids by token, from lines "DEVICE-ID TOKEN"; empty when the file holds none.
std::map<std::string, std::string> read_devices(const std::string& file) {
    // Words are read in pairs, whatever the line breaks. A token listed twice keeps its last
    // device, a device may have several tokens, an id without a token at the end is dropped, and a
    // file that cannot be opened gives an empty map.
    std::map<std::string, std::string> by_token;
    std::ifstream in(file);
    std::string id, token;
    while (in >> id >> token) by_token[token] = id;
    return by_token;
}

// A session per device takes a descriptor each: as many as the hard limit allows.
void raise_descriptor_limit() {
    rlimit lim{};
    // Only the soft limit moves, up to the hard one, which needs no privilege. If either call
    // fails, the worker goes on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Starts cmd, found through PATH, with extra_env added to this process's environment; returns its
// pid, or -1 after printing the reason. The command must have at least one word, as argv[0] is the
// program.
pid_t spawn(const std::vector<std::string>& cmd, const std::vector<std::string>& extra_env) {
    // The extra variables go ahead of the inherited ones. A name in both is then listed twice, and
    // the usual getenv returns the first.
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env, argv;
    // Pointers are taken only once env_text is complete: a later addition could move the strings
    // and leave them dangling. The strings must also live until posix_spawnp returns.
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> args(cmd);
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, deflt;
    // A child inherits the signal mask, and main has blocked SIGINT and SIGTERM. Without the empty
    // mask the agent would start with them blocked, and main's SIGTERM on the way out might never
    // reach it.
    sigemptyset(&none);
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGINT);
    sigaddset(&deflt, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno, hence strerror(rc) below.
    const int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), env.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "worker: cannot start %s: %s\n", argv[0], std::strerror(rc));
        return -1;
    }
    return pid;
}

// Holds the fleet's sessions until SIGINT or SIGTERM, a line on standard output for each.
int hold_fleet(FakeWorker::Options opt, const std::map<std::string, std::string>& by_token, const std::string& ca_file,
               const sigset_t& sigs) {
    // The options were passed by value, so the tokens added here stay out of the caller's copy.
    for (const auto& [token, id] : by_token) opt.tokens.push_back(token);
    std::mutex out_mu;
    std::atomic<long long> messages{0};
    // The port opens within the worker's construction; held until "listening" is out, so
    // that no session's line comes before it, nor a session's time before its time.
    std::unique_lock out(out_mu);
    const std::string listening = wall_now();
    opt.on_session = [&](const ravo::test::HttpRequest& r) {
        // Only accepted tokens get here, so the lookup finds the device.
        const auto it = by_token.find(r.header("Authorization").substr(7));
        std::lock_guard lk(out_mu);
        std::printf("session %s %s\n", wall_now().c_str(), it == by_token.end() ? "?" : it->second.c_str());
        std::fflush(stdout);
    };
    // Made after what its callbacks use, so that its thread ends first.
    FakeWorker worker(opt);
    // Relaxed order is enough, since the count stands alone and no other data is published through
    // it.
    worker.on_message([&](const std::string&) { messages.fetch_add(1, std::memory_order_relaxed); });
    std::printf("listening %s %s %s\n", listening.c_str(), worker.url().c_str(), ca_file.c_str());
    // Standard output to a pipe or file is buffered in blocks; without the flush a reading script
    // would wait for the line.
    std::fflush(stdout);
    // Session callbacks have been waiting for this lock, and the loop below takes the same mutex
    // on this thread, so it must be free before then.
    out.unlock();
    auto next = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        timespec tick{0, 100'000'000};
        const int sig = sigtimedwait(&sigs, nullptr, &tick);
        // Returning destroys the worker first, then the counter and the mutex its callbacks use.
        // Other signals of the set, such as SIGCHLD, merely end the tick early.
        if (sig == SIGINT || sig == SIGTERM) return 0;
        if (std::chrono::steady_clock::now() < next) continue;
        // Counted from the last due time rather than from now, so the delays of the ticks do not
        // add up.
        next += 10s;
        std::lock_guard lk(out_mu);
        // The count is the total since the start, not that of the last ten seconds.
        std::printf("messages %s %lld\n", wall_now().c_str(), messages.load(std::memory_order_relaxed));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse(argc, argv, args)) {
        usage();
        return 2;
    }
    // Signals are taken by this thread alone, also while the worker's thread runs.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // In the set so that the end of the agent wakes the loop at once instead of at the next tick.
    sigaddset(&sigs, SIGCHLD);
    // Must come before the worker is made: new threads inherit the mask, and sigtimedwait needs
    // the signals blocked to collect them.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // Writing to a connection the agent has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    raise_descriptor_limit();
    // Declared ahead of the worker, so it outlives it. It holds the agent's state directory and,
    // without --pki, the certificates.
    ravo::test::TempDir dir;
    std::optional<ravo::test::Ca> ca;
    std::string ca_file;
    FakeWorker::Options opt;
    opt.tls = args.tls;
    opt.port = args.port;
    opt.deflate = args.deflate;
    if (args.tls) {
        const std::string pki = args.pki_dir.empty() ? dir.path() : args.pki_dir;
        namespace fs = std::filesystem;
        ca_file = pki + "/ravo-dev-ca.pem";
        opt.cert_file = pki + "/worker.pem";
        opt.key_file = pki + "/worker.key";
        // The files are reused only as a complete set. If one of the three is missing, CA and
        // certificate are both made anew, since a certificate from another CA would not match.
        if (args.pki_dir.empty() || !fs::exists(ca_file) || !fs::exists(opt.cert_file) || !fs::exists(opt.key_file)) {
            std::error_code ec;
            fs::create_directories(pki, ec);
            ca.emplace(pki, "ravo dev ca");
            const auto kp = ca->issue("worker", {{"localhost"}, {"127.0.0.1"}});
            ca_file = ca->cert_file();
            opt.cert_file = kp.cert_file;
            opt.key_file = kp.key_file;
        }
    }
    // This way returns before pairing, the desired directory and the agent command are looked at,
    // so those options have no effect with --devices.
    if (!args.devices.empty()) {
        const auto fleet = read_devices(args.devices);
        if (fleet.empty()) {
            std::fprintf(stderr, "worker: no devices in %s\n", args.devices.c_str());
            return 1;
        }
        // The fleet's sessions run for long: nothing they send is kept.
        opt.keep_records = false;
        return hold_fleet(opt, fleet, ca_file, sigs);
    }
    // Made before the worker, whose thread reads it until the worker is gone.
    std::optional<Desired> desired;
    if (!args.desired_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(args.desired_dir, ec);
        if (ec || !std::filesystem::is_directory(args.desired_dir)) {
            std::fprintf(stderr, "worker: cannot use %s: %s\n", args.desired_dir.c_str(), ec.message().c_str());
            return 1;
        }
        desired.emplace(args.desired_dir);
    }
    FakeWorker worker(opt);
    ravo::test::Pairing pairing;
    // The alphabet leaves out i, l, o, 0 and 1, which are easily mistaken for one another when a
    // code is read and typed by hand.
    pairing.code = random_text(6, "abcdefghjkmnpqrstuvwxyz23456789");
    pairing.poll_token = random_text(24, "abcdefghijklmnopqrstuvwxyz0123456789");
    pairing.device_id = "dev-" + random_text(8, "0123456789abcdef");
    pairing.device_token = random_text(40, "0123456789abcdef");
    pairing.poll_interval_s = 2;
    worker.serve_pairing(pairing);
    worker.on_message([&](const std::string& msg) {
        // show() stands first in the condition so that each message is printed, also without
        // --desired-dir. Only a hello, which opens a session, is answered with the current state.
        if (show(msg) != "hello" || !desired) return;
        if (auto m = desired->current(); !m.empty()) worker.send(m);
    });

    const std::string url = worker.url();
    // One list serves both uses: it is handed to the agent started here, or printed as export
    // lines for starting one by hand.
    std::vector<std::string> env = {
        "RAVO_WORKER_URL=" + url,
        "RAVO_PORTAL_URL=" + worker.url("localhost") + "/portal",
        "RAVO_STATE_DIR=" + dir.path() + "/state",
        "RAVO_HEARTBEAT=" + args.heartbeat,
        "RAVO_DEV=true",
    };
    // OpenSSL takes its trusted CAs from the file named here, which lets the agent accept the
    // worker's certificate. With --plain there is no CA file to name.
    if (args.tls) env.push_back("SSL_CERT_FILE=" + ca_file);
    std::fprintf(stderr, "worker: listening on %s; the device is claimed %d s after it asks for a code, or at Enter\n",
                 url.c_str(), args.claim_after_s);

    pid_t child = -1;
    if (args.agent.empty()) {
        std::fprintf(stderr, "worker: run the agent with:\n");
        for (const auto& e : env) std::fprintf(stderr, "  export %s\n", e.c_str());
    } else {
        child = spawn(args.agent, env);
        if (child < 0) return 1;
    }

    // Empty until the agent has asked for a code; from then on the time at which the claim falls
    // due.
    std::optional<std::chrono::steady_clock::time_point> claim_at;
    bool claimed = false;
    auto next_scan = std::chrono::steady_clock::now();
    for (;;) {
        timespec tick{0, 100'000'000};
        // Waits at most 100 ms, which also paces the scan and the claim below; on a timeout it
        // returns -1, which matches no signal.
        const int sig = sigtimedwait(&sigs, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) {
            if (child > 0) {
                kill(child, SIGTERM);
                // Waits for the agent to end before the temporary directory, where its state lies,
                // goes out of scope.
                waitpid(child, nullptr, 0);
            }
            return 0;
        }
        if (child > 0) {
            int status = 0;
            // With WNOHANG the call returns 0 while the agent still runs, so the loop is not held
            // up.
            if (waitpid(child, &status, WNOHANG) == child) {
                std::fprintf(stderr, "worker: the agent ended (status %d)\n",
                             WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                return 0;
            }
        }
        // Stands before the test of claimed, since files are to be taken for as long as the worker
        // runs, not just until the claim.
        if (desired && std::chrono::steady_clock::now() >= next_scan) {
            next_scan += 1s;
            for (auto& m : desired->scan()) worker.send(std::move(m));
        }
        if (claimed) continue;
        if (!claim_at) {
            for (const auto& r : worker.requests()) {
                // The first POST seen starts the countdown; once claim_at is set the requests are
                // not searched again. With --claim-after 0 the claim follows in this same round.
                if (r.method == "POST") claim_at = std::chrono::steady_clock::now() + std::chrono::seconds(args.claim_after_s);
            }
        }
        pollfd in{STDIN_FILENO, POLLIN, 0};
        bool enter = false;
        // A zero timeout only asks whether input is there. Standard input is left alone until
        // claim_at is set, so an Enter pressed earlier waits there and then claims at once.
        if (claim_at && poll(&in, 1, 0) == 1) {
            char buf[256];
            // End of file also counts as ready but reads 0 bytes, so a worker run with /dev/null
            // as input still waits out its time.
            enter = read(STDIN_FILENO, buf, sizeof buf) > 0;
        }
        if (claim_at && (enter || std::chrono::steady_clock::now() >= *claim_at)) {
            worker.claim();
            claimed = true;
            std::fprintf(stderr, "worker: code %s claimed as device %s\n", pairing.code.c_str(),
                         pairing.device_id.c_str());
        }
    }
}
