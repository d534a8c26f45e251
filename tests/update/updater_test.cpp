// The updater on real files: key handling, what it refuses and leaves behind, the start
// counting and rollback, confirmation, and installs that overlap.
#include "update/updater.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "fakes/signing.h"
#include "support.h"

namespace ravo::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves bodies from memory in pieces, as the network would, honouring the limit.
// A body can also be made on demand, for sizes a test should not hold.
class MemoryDownloader : public Downloader {
public:
    struct Body {
        std::string bytes;
        std::int64_t generated = -1;  // when set: this many bytes of `fill`
        bool fails = false;
        char fill = 'x';
        std::string head;  // generated: these bytes first
    };
    void serve(std::string url, std::string bytes) { bodies_[std::move(url)] = Body{std::move(bytes)}; }
    void serve_generated(std::string url, std::int64_t size, char fill = 'x', std::string head = {}) {
        bodies_[std::move(url)] = Body{{}, size, false, fill, std::move(head)};
    }
    void serve_failure(std::string url) { bodies_[std::move(url)] = Body{{}, -1, true}; }

    Result<std::string> download(const Context& ctx, std::string_view url, std::int64_t limit) const override {
        std::string out;
        auto st = download_to(ctx, url, limit, [&](std::string_view b) -> Status {
            out.append(b);
            return {};
        });
        if (!st) return fail(st.error());
        return out;
    }

    Status download_to(const Context& ctx, std::string_view url, std::int64_t limit,
                       const Sink& sink) const override {
        ++calls;
        const int now = ++active;
        int seen = max_active.load();
        while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
        }
        struct Leave {
            std::atomic<int>& a;
            ~Leave() { --a; }
        } leave{active};
        if (hold) hold(ctx);
        if (auto err = ctx.err()) return fail(*err);
        auto it = bodies_.find(std::string(url));
        if (it == bodies_.end() || it->second.fails) return fail("get " + std::string(url) + ": connection refused");
        const Body& b = it->second;
        const std::int64_t size = b.generated >= 0 ? b.generated : static_cast<std::int64_t>(b.bytes.size());
        const std::int64_t total = std::min(size, limit);
        std::string chunk(16384, b.fill);
        for (std::int64_t at = 0; at < total; at += 16384) {
            const auto n = static_cast<size_t>(std::min<std::int64_t>(16384, total - at));
            if (at == 0) chunk.replace(0, b.head.size(), b.head);
            std::string_view piece =
                b.generated >= 0 ? std::string_view(chunk).substr(0, n) : std::string_view(b.bytes).substr(at, n);
            if (auto st = sink(piece); !st) return st;
            if (at == 0) chunk.replace(0, b.head.size(), std::string(b.head.size(), b.fill));
        }
        return {};
    }

    mutable std::atomic<int> calls{0};
    mutable std::atomic<int> active{0};
    mutable std::atomic<int> max_active{0};
    std::function<void(const Context&)> hold;  // runs inside each download, before any byte

private:
    std::map<std::string, Body, std::less<>> bodies_;
};

// Log lines kept for inspection.
struct Lines {
    std::shared_ptr<std::vector<std::string>> v = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    log::Logger logger() const {
        return log::Logger([v = v, mu = mu](std::string_view l) {
            std::lock_guard lk(*mu);
            v->emplace_back(l);
        });
    }
    std::vector<std::string> with(std::string_view needle) const {
        std::lock_guard lk(*mu);
        std::vector<std::string> out;
        for (const auto& l : *v) {
            if (l.find(needle) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    size_t size() const {
        std::lock_guard lk(*mu);
        return v->size();
    }
};

// An executable that answers `version` with `version`, as a release does.
std::string release(std::string_view version) { return "#!/bin/sh\necho '" + std::string(version) + "'\n"; }

const std::string kOld = release("1.0");
const std::string kNew = release("2.0");
constexpr const char* kExeUrl = "https://updates.example/agent";
constexpr const char* kManifestUrl = "https://updates.example/manifest.json";

// A running executable at `bin`, a state directory, a key and a downloader.
struct Fixture {
    test::TempDir dir;
    std::string bin = dir / "bin/ravo-agent";
    std::string state = dir / "state";
    test::SigningKey key;
    MemoryDownloader dl;
    Lines log;
    std::shared_ptr<Updater> upd;

    explicit Fixture(std::string current = "1.0") {
        ::umask(022);  // the modes below are checked as a service would create them
        fs::create_directories(dir / "bin");
        fs::create_directories(state);
        test::write_file(bin, kOld);
        ::chmod(bin.c_str(), 0755);
        auto made = Updater::make_for(bin, std::move(current), state, key.public_base64(), log.logger());
        if (!made) throw std::runtime_error(made.error().message());
        upd = *made;
    }
    Manifest manifest(std::string_view bytes, std::string version = "2.0") const {
        return Manifest{std::move(version), kExeUrl, test::sha256_hex(bytes), key.sign_base64(bytes), ""};
    }
    bool exists(const std::string& p) const { return fs::exists(fs::symlink_status(p)); }
    std::string marker() const { return exists(upd->pending_path()) ? test::read_file(upd->pending_path()) : "none"; }
    // Nothing changed on disk but (possibly) the marker.
    void expect_untouched() const {
        EXPECT_EQ(test::read_file(bin), kOld);
        EXPECT_FALSE(exists(bin + ".new"));
        EXPECT_FALSE(exists(bin + ".prev"));
        EXPECT_FALSE(exists(bin + ".prev.old"));
        EXPECT_EQ(marker(), "none");
    }
    // The digests the updater remembers as bad, in its file's order.
    std::vector<std::string> remembered() const {
        std::vector<std::string> out;
        if (!exists(upd->remembered_path())) return out;
        std::istringstream in(test::read_file(upd->remembered_path()));
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find('\t')));
        return out;
    }
    // The next process: an updater for the executable now in place.
    std::shared_ptr<Updater> restarted(std::string current) {
        return Updater::make_for(bin, std::move(current), state, key.public_base64(), log.logger()).value();
    }
};

// A real executable for another machine: a copy of a system program whose ELF header
// names another machine type, which the kernel refuses to run.
std::string foreign_executable() {
    std::string elf = test::read_file("/bin/true");
    if (elf.size() < 20 || !elf.starts_with("\x7f" "ELF")) throw std::runtime_error("/bin/true is not ELF");
    const unsigned host = static_cast<unsigned char>(elf[18]) | static_cast<unsigned char>(elf[19]) << 8;
    const unsigned other = host == 183 ? 62 : 183;  // aarch64, or x86-64 on aarch64
    elf[18] = static_cast<char>(other & 0xff);
    elf[19] = static_cast<char>(other >> 8);
    return elf;
}

bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // A zombie nobody reaps here counts as ended.
    auto stat = file::read("/proc/" + std::to_string(pid) + "/stat");
    return stat && stat->find(") Z ") != std::string::npos;
}

// SIGKILL takes effect when the process is next scheduled, which on a loaded machine is
// not at once; a process the kill missed lives on (the helpers here sleep for minutes).
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string manifest_json(const Manifest& m) { return json::to_json(m).value(); }

TEST(UpdaterTest, PublicKeyTextIsStandardBase64OfThirtyTwoBytes) {
    test::SigningKey key;
    const std::string good = key.public_base64();
    const std::string b31 = test::SigningKey::base64(std::string(31, 'k'));
    const std::string b33 = test::SigningKey::base64(std::string(33, 'k'));
    struct Case {
        std::string text;
        bool ok;
        bool has_key;
    } cases[] = {
        {"", true, false},
        {good, true, true},
        {good + "\n", true, true},
        {"  " + good + "\t", true, true},
        {b31, false, false},
        {b33, false, false},
        {good.substr(0, good.size() - 1), false, false},  // padding missing
        {"!" + good.substr(1), false, false},
        {good.substr(0, 20) + "\n" + good.substr(20), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto made = Updater::make_for("/nonexistent/agent", "1.0", "/nonexistent", c.text, log::discard());
        ASSERT_EQ(made.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ((*made)->has_key(), c.has_key);
        } else {
            EXPECT_EQ(made.error().message(), "UPDATE_PUBKEY is not a base64 ed25519 public key");
        }
    }
}

TEST(UpdaterTest, ForTheRunningExecutableTheLinkIsResolved) {
    auto made = Updater::make("1.0", "/nonexistent", "", log::discard());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ((*made)->binary(), fs::canonical("/proc/self/exe").string());
    EXPECT_EQ((*made)->pending_path(), "/nonexistent/update-pending");
}

TEST(UpdaterTest, WithoutKeyOrUrlNothingIsFetched) {
    Fixture f;
    auto keyless = Updater::make_for(f.bin, "1.0", f.state, "", log::discard()).value();
    f.dl.serve(kManifestUrl, manifest_json(f.manifest(kNew)));
    for (auto [u, url] : {std::pair{keyless.get(), kManifestUrl}, std::pair{f.upd.get(), ""}}) {
        auto r = u->check(Context::background(), f.dl, url);
        EXPECT_FALSE(r.attempted);
        EXPECT_TRUE(r.status.has_value());
    }
    EXPECT_EQ(f.dl.calls, 0);
    auto st = keyless->apply(Context::background(), f.dl, f.manifest(kNew));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "no update public key configured");
    EXPECT_EQ(f.dl.calls, 0);
    f.expect_untouched();
}

TEST(UpdaterTest, InstallKeepsThePreviousAndStartsTheCount) {
    Fixture f;
    f.dl.serve(kExeUrl, kNew);
    auto m = f.manifest(kNew);
    for (auto& c : m.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // either case
    auto st = f.upd->apply(Context::background(), f.dl, m);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(test::read_file(f.bin), kNew);
    EXPECT_EQ(test::read_file(f.bin + ".prev"), kOld);
    EXPECT_FALSE(f.exists(f.bin + ".new"));
    EXPECT_EQ(f.marker(), "0");
    EXPECT_EQ(test::mode_of(f.upd->pending_path()), 0640u);
    EXPECT_EQ(test::mode_of(f.bin) & 0111, 0111u);
    ASSERT_EQ(f.log.with("downloading agent update").size(), 1u);
    EXPECT_NE(f.log.with("downloading agent update")[0].find(
                  R"("version":"2.0","url":"https://updates.example/agent")"),
              std::string::npos);
    ASSERT_EQ(f.log.with("agent updated; restart pending").size(), 1u);
    EXPECT_NE(f.log.with("agent updated; restart pending")[0].find(R"("from":"1.0","to":"2.0")"), std::string::npos);
    EXPECT_EQ(f.log.size(), 2u);

    // The file in place checks out as the download did; another one does not.
    EXPECT_TRUE(f.upd->verify(f.bin, m).has_value());
    EXPECT_EQ(f.upd->verify(f.bin + ".prev", m).error().message(), "sha256 mismatch");
    auto forged = m;
    forged.signature = test::SigningKey().sign_base64(kNew);
    EXPECT_EQ(f.upd->verify(f.bin, forged).error().message(), "signature verification failed");

    // Until the process restarts, the executable just installed must stay the one to run.
    f.dl.serve(kExeUrl, kOld);
    st = f.upd->apply(Context::background(), f.dl, f.manifest(kOld, "3.0"));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "agent update already installed; restart pending");
    EXPECT_EQ(test::read_file(f.bin), kNew);
    EXPECT_EQ(test::read_file(f.bin + ".prev"), kOld);
}

// A marker that cannot be written (a full disk) would leave the new executable with
// nothing to roll it back: the install is refused and the old one stays.
TEST(UpdaterTest, NoInstallWithoutItsMarker) {
    Fixture f;
    f.dl.serve(kExeUrl, kNew);
    fs::create_directories(f.upd->pending_path() + ".tmp");  // the marker's write cannot open its file
    auto st = f.upd->apply(Context::background(), f.dl, f.manifest(kNew));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("update marker: ")) << st.error().message();
    fs::remove(f.upd->pending_path() + ".tmp");
    f.expect_untouched();

    // Once it can be written, the same update goes in.
    st = f.upd->apply(Context::background(), f.dl, f.manifest(kNew));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(test::read_file(f.bin), kNew);
    EXPECT_EQ(f.marker(), "0");
}

// Every way an offered executable or manifest can be wrong: refused with its own error,
// and nothing on disk changes.
TEST(UpdaterTest, WhatIsNotAuthenticIsRefusedAndLeavesNothing) {
    test::SigningKey other;
    struct Case {
        const char* name;
        std::function<void(Fixture&, Manifest&)> setup;
        std::string error;  // "" for a manifest error, compared with the decoder's text
        bool via_check = false;
        std::string manifest_text = {};
        bool attempted = false;  // through a check: the manifest was good enough to try
    };
    const std::string exe = kNew + std::string(100000, 'p');
    auto tampered = exe;
    tampered[50000] ^= 1;
    const Case cases[] = {
        {"tampered byte", [&](Fixture& f, Manifest&) { f.dl.serve(kExeUrl, tampered); }, "sha256 mismatch"},
        {"tampered byte with its digest",
         [&](Fixture& f, Manifest& m) {
             f.dl.serve(kExeUrl, tampered);
             m.sha256 = test::sha256_hex(tampered);
         },
         "signature verification failed"},
        {"signed by another key", [&](Fixture&, Manifest& m) { m.signature = other.sign_base64(exe); },
         "signature verification failed"},
        {"truncated", [&](Fixture& f, Manifest&) { f.dl.serve(kExeUrl, exe.substr(0, exe.size() - 1)); },
         "sha256 mismatch"},
        {"signature not base64", [](Fixture&, Manifest& m) { m.signature = "not base64!"; },
         "signature verification failed"},
        {"signature of 63 bytes",
         [](Fixture&, Manifest& m) { m.signature = test::SigningKey::base64(std::string(63, 's')); },
         "signature verification failed"},
        {"signature of 65 bytes",
         [](Fixture&, Manifest& m) { m.signature = test::SigningKey::base64(std::string(65, 's')); },
         "signature verification failed"},
        {"digest with a trailing blank", [](Fixture&, Manifest& m) { m.sha256 += " "; }, "sha256 mismatch"},
        {"digest empty", [](Fixture&, Manifest& m) { m.sha256.clear(); }, "sha256 mismatch"},
        {"signature empty", [](Fixture&, Manifest& m) { m.signature.clear(); }, "signature verification failed"},
        {"signature missing from the manifest", nullptr, "signature verification failed", true,
         R"({"version":"2.0","url":"https://updates.example/agent","sha256":")" + test::sha256_hex(exe) + R"("})",
         true},
        {"download fails", [](Fixture& f, Manifest&) { f.dl.serve_failure(kExeUrl); },
         "get https://updates.example/agent: connection refused"},
        {"manifest download fails", [](Fixture& f, Manifest&) { f.dl.serve_failure(kManifestUrl); },
         "get https://updates.example/manifest.json: connection refused", true},
        {"manifest cut at its limit", nullptr, "", true,
         R"({"version":"2.0","notes":")" + std::string(kMaxManifest, 'n') + R"("})"},
        {"manifest version a number", nullptr, "", true, R"({"version":2,"url":"https://updates.example/agent"})"},
        {"manifest url a list", nullptr, "", true, R"({"version":"2.0","url":["x"]})"},
        {"manifest not an object", nullptr, "", true, R"(["2.0"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Manifest m = f.manifest(exe);
        f.dl.serve(kExeUrl, exe);
        if (c.setup) c.setup(f, m);
        Status st;
        if (c.via_check) {
            if (!c.manifest_text.empty()) f.dl.serve(kManifestUrl, c.manifest_text);
            auto r = f.upd->check(Context::background(), f.dl, kManifestUrl);
            EXPECT_EQ(r.attempted, c.attempted);
            st = r.status;
        } else {
            st = f.upd->apply(Context::background(), f.dl, m);
        }
        ASSERT_FALSE(st.has_value());
        std::string want = c.error;
        if (want.empty()) {
            const std::string seen = c.manifest_text.substr(0, static_cast<size_t>(kMaxManifest));
            auto decoded = json::from_json<Manifest>(seen);
            ASSERT_FALSE(decoded.has_value());
            want = "manifest: " + decoded.error().message();
        }
        EXPECT_EQ(st.error().message(), want);
        f.expect_untouched();
    }
}

// The recipe the README gives operators, run as written, makes what the updater accepts.
TEST(UpdaterTest, TheOpensslRecipeSignsWhatTheUpdaterAccepts) {
    test::TempDir dir;
    test::write_file(dir / "ravo-agent", kNew);
    auto sh = [&](const std::string& line) {
        auto o = proc::run(Context::background(), proc::Command{.argv = {"/bin/sh", "-c", line}, .dir = dir.path()});
        EXPECT_TRUE(o.status.has_value()) << line << ": " << o.err;
        return std::string(text::trim(o.out));
    };
    sh("openssl genpkey -algorithm ed25519 -out update-key.pem");
    const std::string pubkey = sh("openssl pkey -in update-key.pem -pubout -outform DER | tail -c 32 | base64");
    sh("openssl pkeyutl -sign -inkey update-key.pem -rawin -in ravo-agent -out ravo-agent.sig");
    const std::string sig = sh("base64 -w0 ravo-agent.sig");
    const std::string digest = sh("sha256sum ravo-agent | cut -d' ' -f1");
    auto upd = Updater::make_for(dir / "unused", "1.0", dir.path(), pubkey, log::discard());
    ASSERT_TRUE(upd.has_value()) << upd.error().message();
    auto st = (*upd)->verify(dir / "ravo-agent", Manifest{"2.0", "https://x/ravo-agent", digest, sig, ""});
    EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST(UpdaterTest, AnExecutableBeyondTheLimitIsCutAndRefused) {
    Fixture f;
    // Bytes past the limit are never read, so the digest of the whole file cannot match.
    f.dl.serve_generated(kExeUrl, kMaxExecutable + 1);
    auto st = f.upd->apply(Context::background(), f.dl, Manifest{"2.0", kExeUrl, std::string(64, 'a'), "", ""});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "sha256 mismatch");
    f.expect_untouched();
}

// The limit itself, to the byte: an executable of exactly 200 MiB that checks out is
// installed; one byte more is cut at the limit, so the digest and signature of the whole
// cannot match. A script that answers its version, then zero bytes, so that the test
// digests and signs untouched pages of an anonymous mapping instead of holding 200 MiB.
TEST(UpdaterTest, AnExecutableOfExactlyTheLimitIsInstalledAndOneByteMoreIsNot) {
    const auto mapped = static_cast<size_t>(kMaxExecutable) + 1;
    void* zeros = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    const std::string head = kNew + "exit 0\n";
    std::memcpy(zeros, head.data(), head.size());
    struct Unmap {
        void* p;
        size_t n;
        ~Unmap() { ::munmap(p, n); }
    } unmap{zeros, mapped};
    struct Case {
        std::int64_t size;
        std::string error;  // "" when installed
    } cases[] = {{kMaxExecutable, ""}, {kMaxExecutable + 1, "sha256 mismatch"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Fixture f;
        f.dl.serve_generated(kExeUrl, c.size, '\0', head);
        const std::string_view whole(static_cast<const char*>(zeros), static_cast<size_t>(c.size));
        auto st = f.upd->apply(Context::background(), f.dl, f.manifest(whole));
        if (c.error.empty()) {
            ASSERT_TRUE(st.has_value()) << st.error().message();
            EXPECT_EQ(fs::file_size(f.bin), static_cast<std::uintmax_t>(kMaxExecutable));
            EXPECT_EQ(f.marker(), "0");
        } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().message(), c.error);
            f.expect_untouched();
        }
    }
}

// The download goes to ".new" as it arrives, but nothing can run it before its digest
// and signature checked out. A second link to it, taken while it downloads, shows its
// mode from then on, also after a refused download was removed.
TEST(UpdaterTest, TheDownloadBecomesExecutableOnlyOnceVerified) {
    struct Case {
        const char* name;
        std::function<void(Manifest&)> spoil;
        std::string error;  // "" when installed
    } cases[] = {
        {"authentic", nullptr, ""},
        {"digest of something else", [](Manifest& m) { m.sha256 = test::sha256_hex(kOld); }, "sha256 mismatch"},
        {"signed by another key", [](Manifest& m) { m.signature = test::SigningKey().sign_base64(kNew); },
         "signature verification failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.dl.serve(kExeUrl, kNew);
        const std::string download = f.bin + ".new";
        const std::string watch = f.dir / "watch";
        std::optional<unsigned> mode_while_downloading;
        f.upd->on_step([&](std::string_view step) {
            if (step != "downloading") return;
            mode_while_downloading = test::mode_of(download);
            EXPECT_EQ(::link(download.c_str(), watch.c_str()), 0) << std::strerror(errno);
        });
        Manifest m = f.manifest(kNew);
        if (c.spoil) c.spoil(m);
        auto st = f.upd->apply(Context::background(), f.dl, m);
        ASSERT_TRUE(mode_while_downloading.has_value());
        EXPECT_EQ(*mode_while_downloading & 0111, 0u);
        if (c.error.empty()) {
            ASSERT_TRUE(st.has_value()) << st.error().message();
            EXPECT_EQ(test::mode_of(f.bin), 0755u);
            EXPECT_EQ(test::read_file(watch), kNew);  // the very file that was downloaded
        } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().message(), c.error);
            EXPECT_EQ(test::mode_of(watch) & 0111, 0u);
            EXPECT_FALSE(f.exists(download));
            EXPECT_EQ(test::read_file(f.bin), kOld);
        }
    }
}

TEST(UpdaterTest, CheckInstallsAnyOtherVersionAndNothingElse) {
    struct Case {
        std::string offered;
        bool installs;
    } cases[] = {{"2.0", true}, {"0.9", true}, {"1.0", false}, {"", false}, {"1.0 ", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("offered '" + c.offered + "'");
        Fixture f("1.0");
        const std::string offered = release(c.offered);
        f.dl.serve(kExeUrl, offered);
        f.dl.serve(kManifestUrl, manifest_json(f.manifest(offered, c.offered)));
        auto r = f.upd->check(Context::background(), f.dl, kManifestUrl);
        EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
        EXPECT_EQ(r.attempted, c.installs);
        EXPECT_EQ(f.dl.calls, c.installs ? 2 : 1);  // the executable only when installing
        EXPECT_EQ(test::read_file(f.bin), c.installs ? offered : kOld);
    }
}

// Before anything is replaced the download runs with `version`; only one that answers
// the manifest's version goes in. What does not is refused, leaves the files as they
// were, and is remembered by its digest.
TEST(UpdaterTest, TheDownloadMustAnswerTheOfferedVersionBeforeItIsInstalled) {
    const std::string pid_file = "/tmp/ravo-trial-" + std::to_string(::getpid());
    struct Case {
        const char* name;
        std::string exe;
        std::string error;  // "" when installed; "@" stands for the download's path
        Duration limit = kTrialRunLimit;
    } cases[] = {
        {"answers the offered version", kNew, ""},
        {"reads its input first", "#!/bin/sh\ncat\necho 2.0\n", ""},
        {"prints another version", release("2.0-rc1"), "version mismatch: manifest says 2.0, executable says 2.0-rc1"},
        {"an older build", kOld, "version mismatch: manifest says 2.0, executable says 1.0"},
        {"no line end", "#!/bin/sh\nprintf 2.0\n", "version mismatch: manifest says 2.0, executable says 2.0 without a line end"},
        {"prints nothing", "#!/bin/sh\n", "version mismatch: manifest says 2.0, executable says nothing"},
        {"another line after it", "#!/bin/sh\necho 2.0\necho ready\n",
         "version mismatch: manifest says 2.0, executable says 2.0?ready"},
        {"crashes at once", "#!/bin/sh\nkill -SEGV $$\n", "new executable does not run: signal: segmentation fault"},
        {"fails", "#!/bin/sh\necho 2.0\nexit 1\n", "new executable does not run: exit status 1"},
        {"hangs, with a helper", "#!/bin/sh\nsleep 600 &\necho $! > " + pid_file + "\nwait\n",
         "new executable does not run: no answer to version within 300ms", 300ms},
        {"prints megabytes", "#!/bin/sh\nyes 2.0 | head -c 2000000\n",
         "new executable does not run: version printed 4096 bytes or more"},
        {"another architecture", foreign_executable(), "new executable does not run: start @: exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.upd->set_trial_limit(c.limit);
        f.dl.serve(kExeUrl, c.exe);
        ::unlink(pid_file.c_str());
        auto st = f.upd->apply(Context::background(), f.dl, f.manifest(c.exe));
        if (c.error.empty()) {
            ASSERT_TRUE(st.has_value()) << st.error().message();
            EXPECT_EQ(test::read_file(f.bin), c.exe);
            EXPECT_TRUE(f.remembered().empty());
            continue;
        }
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message(), text::replace_all(c.error, "@", f.bin + ".new"));
        f.expect_untouched();
        EXPECT_EQ(f.remembered(), std::vector<std::string>{test::sha256_hex(c.exe)});
        if (fs::exists(pid_file)) {
            // The whole process group ended at the limit, not only the program itself.
            const pid_t helper = std::stoi(test::read_file(pid_file));
            ::unlink(pid_file.c_str());
            EXPECT_TRUE(gone_within(helper, 10s)) << helper;
        }
    }
}

// The download runs with an environment of its own: what the agent's holds (a proxy's
// credentials, say) never reaches it.
TEST(UpdaterTest, TheTrialRunSeesNoneOfTheAgentsEnvironment) {
    Fixture f;
    const std::string exe = "#!/bin/sh\necho \"2.0$https_proxy\"\n";
    f.dl.serve(kExeUrl, exe);
    ::setenv("https_proxy", "http://user:secret@proxy.example:3128", 1);
    auto st = f.upd->apply(Context::background(), f.dl, f.manifest(exe));
    ::unsetenv("https_proxy");
    ASSERT_TRUE(st.has_value()) << st.error().message();
}

// A manifest offering "2.0" for a build that says it is "2.0-rc1": without a memory every
// check would download and refuse it again, and one that installed it would do so for
// ever. Checks leave it alone after the first, also in the next process; an operator's
// explicit install tries it again.
TEST(UpdaterTest, ABuildRefusedOnceIsLeftAloneByLaterChecks) {
    Fixture f;
    const std::string rc = release("2.0-rc1");
    f.dl.serve(kExeUrl, rc);
    f.dl.serve(kManifestUrl, manifest_json(f.manifest(rc, "2.0")));
    auto first = f.upd->check(Context::background(), f.dl, kManifestUrl);
    EXPECT_TRUE(first.attempted);
    ASSERT_FALSE(first.status.has_value());
    EXPECT_EQ(first.status.error().message(), "version mismatch: manifest says 2.0, executable says 2.0-rc1");
    EXPECT_EQ(f.dl.calls, 2);
    const auto next_process = f.restarted("1.0");
    for (auto* upd : {f.upd.get(), f.upd.get(), next_process.get()}) {
        auto r = upd->check(Context::background(), f.dl, kManifestUrl);
        EXPECT_FALSE(r.attempted);
        EXPECT_TRUE(r.status.has_value());
        EXPECT_EQ(r.held_back,
                  "version 2.0 was refused before (version mismatch: manifest says 2.0, executable says 2.0-rc1)");
    }
    EXPECT_EQ(f.dl.calls, 5);  // the manifest only
    f.expect_untouched();
    // Once per digest and process, with the version and the reason.
    const auto told = f.log.with("agent update refused before; not installing it again");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[0].find(R"("level":"INFO")"), std::string::npos);
    EXPECT_NE(told[0].find(R"("version":"2.0","sha256":")" + test::sha256_hex(rc)), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("executable says 2.0-rc1"), std::string::npos) << told[0];

    // The operator's command runs the whole install again, trial run included.
    auto forced = f.upd->apply(Context::background(), f.dl, f.manifest(rc, "2.0"));
    ASSERT_FALSE(forced.has_value());
    EXPECT_EQ(f.dl.calls, 6);
    auto right = f.upd->apply(Context::background(), f.dl, f.manifest(rc, "2.0-rc1"));
    ASSERT_TRUE(right.has_value()) << right.error().message();
    EXPECT_TRUE(f.remembered().empty());  // it ran as offered this time
}

// A build that never reached the worker is rolled back after its starts; the process
// that is back must not install it again at its next check.
TEST(UpdaterTest, ARolledBackBuildIsNotInstalledAgain) {
    Fixture f;
    f.dl.serve(kExeUrl, kNew);
    f.dl.serve(kManifestUrl, manifest_json(f.manifest(kNew)));
    auto r = f.upd->check(Context::background(), f.dl, kManifestUrl);
    ASSERT_TRUE(r.attempted && r.status.has_value());
    for (int i = 0; i < kStartsAllowed; ++i) ASSERT_EQ(f.restarted("2.0")->startup(), Start::run);
    ASSERT_EQ(f.restarted("2.0")->startup(), Start::rolled_back);
    ASSERT_EQ(test::read_file(f.bin), kOld);
    EXPECT_EQ(f.remembered(), std::vector<std::string>{test::sha256_hex(kNew)});

    auto back = f.restarted("1.0");
    const int before = f.dl.calls;
    r = back->check(Context::background(), f.dl, kManifestUrl);
    EXPECT_FALSE(r.attempted);
    EXPECT_TRUE(r.status.has_value());
    EXPECT_NE(r.held_back.find("rolled back"), std::string::npos) << r.held_back;
    EXPECT_EQ(f.dl.calls, before + 1);
    f.expect_untouched();
}

// A manifest naming the very executable that runs is up to date, whatever version text
// it gives: nothing is downloaded.
TEST(UpdaterTest, TheRunningExecutableIsUpToDateUnderAnyName) {
    Fixture f;
    auto m = f.manifest(kOld, "1.0.0");
    for (auto& c : m.sha256) c = text::upper(c);
    f.dl.serve(kManifestUrl, manifest_json(m));
    auto r = f.upd->check(Context::background(), f.dl, kManifestUrl);
    EXPECT_FALSE(r.attempted);
    EXPECT_TRUE(r.status.has_value());
    EXPECT_TRUE(r.held_back.empty());
    EXPECT_EQ(f.dl.calls, 1);
}

// The memory holds the newest builds only: one more forgets the oldest.
TEST(UpdaterTest, TheMemoryOfBadBuildsIsBounded) {
    Fixture f;
    std::string lines;
    for (std::size_t i = 0; i < kRememberedBuilds; ++i) {
        lines += test::sha256_hex("build " + std::to_string(i)) + "\t0." + std::to_string(i) + "\trefused\n";
    }
    test::write_file(f.upd->remembered_path(), lines);
    const std::string rc = release("2.0-rc1");
    f.dl.serve(kExeUrl, rc);
    ASSERT_FALSE(f.upd->apply(Context::background(), f.dl, f.manifest(rc)).has_value());
    const auto kept = f.remembered();
    ASSERT_EQ(kept.size(), kRememberedBuilds);
    EXPECT_EQ(kept.front(), test::sha256_hex("build 1"));
    EXPECT_EQ(kept.back(), test::sha256_hex(rc));
    EXPECT_EQ(test::mode_of(f.upd->remembered_path()), 0640u);
}

// Keys rotate in two steps: the new one beside the old, then the old one dropped. A
// signature under any listed key is accepted; a list with one malformed key is refused
// as a malformed key alone is.
TEST(UpdaterTest, ASignatureUnderAnyListedKeyIsAccepted) {
    test::SigningKey old_key, new_key, other;
    const std::string o = old_key.public_base64(), n = new_key.public_base64();
    struct Case {
        std::string keys;
        bool old_ok, new_ok;
    } cases[] = {
        {o, true, false},
        {n, false, true},
        {o + "," + n, true, true},
        {o + " " + n, true, true},
        {n + ", " + o + "\n", true, true},
        {o + "\n" + n, true, true},
        {o + ",," + n, true, true},
        {other.public_base64(), false, false},
    };
    test::TempDir dir;
    test::write_file(dir / "agent", kNew);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        auto upd = Updater::make_for(dir / "unused", "1.0", dir.path(), c.keys, log::discard());
        ASSERT_TRUE(upd.has_value()) << upd.error().message();
        for (auto [signer, ok] : {std::pair{&old_key, c.old_ok}, std::pair{&new_key, c.new_ok}}) {
            Manifest m{"2.0", kExeUrl, test::sha256_hex(kNew), signer->sign_base64(kNew), ""};
            auto st = (*upd)->verify(dir / "agent", m);
            EXPECT_EQ(st.has_value(), ok) << (signer == &old_key ? "old" : "new");
            if (!ok) {
                EXPECT_EQ(st.error().message(), "signature verification failed");
            }
        }
    }
    const std::string b31 = test::SigningKey::base64(std::string(31, 'k'));
    for (const std::string& bad : {o + "," + b31, b31 + " " + n, o + ",!" + n.substr(1), std::string(" , ")}) {
        SCOPED_TRACE(bad);
        auto made = Updater::make_for(dir / "unused", "1.0", dir.path(), bad, log::discard());
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().message(), "UPDATE_PUBKEY is not a base64 ed25519 public key");
    }
}

// The running executable is itself unconfirmed: ".prev" is the one to roll back to. An
// install that stops before the new executable is in place leaves that one, the marker's
// count and the running executable as they were.
TEST(UpdaterTest, AnUndoneInstallKeepsTheOlderRollbackTarget) {
    const std::string older = release("0.9");
    struct Case {
        const char* name;
        std::function<void(Fixture&)> fault;  // at "previous kept"
        std::string error_start;
    } cases[] = {
        {"the marker cannot be written",
         [](Fixture& f) { fs::create_directories(f.upd->pending_path() + ".tmp"); }, "update marker: "},
        {"the swap fails", [](Fixture& f) { fs::remove(f.bin + ".new"); }, "rename " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        test::write_file(f.bin + ".prev", older);
        test::write_file(f.upd->pending_path(), "2");
        f.dl.serve(kExeUrl, kNew);
        f.upd->on_step([&](std::string_view step) {
            if (step == "previous kept") c.fault(f);
        });
        auto st = f.upd->apply(Context::background(), f.dl, f.manifest(kNew));
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(st.error().message().starts_with(c.error_start)) << st.error().message();
        EXPECT_EQ(test::read_file(f.bin), kOld);
        EXPECT_EQ(test::read_file(f.bin + ".prev"), older);
        EXPECT_FALSE(f.exists(f.bin + ".prev.old"));
        EXPECT_EQ(f.marker(), "2");
    }
}

// A process that ended during an install that had set an older ".prev" aside: its next
// start puts that one back when the swap had not happened, and drops it when it had.
TEST(UpdaterTest, TheStartSettlesAnInstallCutShort) {
    const std::string older = release("0.9");
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;  // on top of the older one set aside
        std::string runs, prev;
    } cases[] = {
        {"cut before the previous was kept", [](Fixture&) {}, kOld, older},
        {"cut before the swap",
         [](Fixture& f) { fs::create_hard_link(f.bin, f.bin + ".prev"); }, kOld, older},
        {"cut after the swap",
         [](Fixture& f) {
             fs::rename(f.bin, f.bin + ".prev");
             test::write_file(f.bin, kNew);
         },
         kNew, kOld},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        test::write_file(f.bin + ".prev.old", older);
        c.arrange(f);
        test::write_file(f.upd->pending_path(), "0");
        EXPECT_EQ(f.upd->startup(), Start::run);
        EXPECT_FALSE(f.exists(f.bin + ".prev.old"));
        EXPECT_EQ(test::read_file(f.bin), c.runs);
        EXPECT_EQ(test::read_file(f.bin + ".prev"), c.prev);
        EXPECT_EQ(f.marker(), "1");
    }
}

// A signed download link carries its credential in the query: the journal gets the URL
// without it.
TEST(UpdaterTest, TheLoggedDownloadUrlHasNoQuery) {
    struct Case {
        std::string url, logged;
    } cases[] = {
        {"https://updates.example/agent", "https://updates.example/agent"},
        {"https://updates.example/agent?X-Amz-Signature=s3cr3t&X-Amz-Expires=300", "https://updates.example/agent"},
        {"https://updates.example/agent?sig=s3cr3t#part", "https://updates.example/agent"},
        {"https://updates.example/agent#s3cr3t", "https://updates.example/agent"},
        {"https://updates.example/a%3Fb?token=s3cr3t", "https://updates.example/a%3Fb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Fixture f;
        f.dl.serve(c.url, kNew);
        auto m = f.manifest(kNew);
        m.url = c.url;
        ASSERT_TRUE(f.upd->apply(Context::background(), f.dl, m).has_value());
        const auto lines = f.log.with("downloading agent update");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("\"url\":\"" + c.logged + "\""), std::string::npos) << lines[0];
        EXPECT_TRUE(f.log.with("s3cr3t").empty());
    }
}

TEST(UpdaterTest, LenientArgumentsGiveWhatTheyCarry) {
    struct Case {
        const char* args;
        Manifest want;
    } cases[] = {
        {R"({"version":"2","url":"u","sha256":"d","signature":"s","notes":"n","x":1})", {"2", "u", "d", "s", "n"}},
        {R"({"version":2,"url":"u"})", {"", "u", "", "", ""}},
        {R"({"url":null,"sha256":"d"})", {"", "", "d", "", ""}},
        {R"(["u"])", {}},
        {"", {}},
        {"{broken", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto m = lenient_manifest(c.args);
        EXPECT_EQ(std::tie(m.version, m.url, m.sha256, m.signature, m.notes),
                  std::tie(c.want.version, c.want.url, c.want.sha256, c.want.signature, c.want.notes));
    }
}

TEST(UpdaterTest, ThreeStartsThenTheFourthRollsBack) {
    Fixture f;
    f.dl.serve(kExeUrl, kNew);
    ASSERT_TRUE(f.upd->apply(Context::background(), f.dl, f.manifest(kNew)).has_value());
    // Each start is a new process with its own updater.
    auto start = [&] { return Updater::make_for(f.bin, "2.0", f.state, "", f.log.logger()).value()->startup(); };
    for (const char* want : {"1", "2", "3"}) {
        EXPECT_EQ(start(), Start::run);
        EXPECT_EQ(f.marker(), want);
        EXPECT_EQ(test::mode_of(f.upd->pending_path()), 0640u);
    }
    EXPECT_EQ(start(), Start::rolled_back);
    EXPECT_EQ(test::read_file(f.bin), kOld);
    EXPECT_FALSE(f.exists(f.bin + ".prev"));
    EXPECT_EQ(f.marker(), "none");
    ASSERT_EQ(f.log.with("new agent failed to become healthy; rolling back").size(), 1u);
    EXPECT_NE(f.log.with("rolling back")[0].find(R"("level":"ERROR")"), std::string::npos);
    EXPECT_EQ(start(), Start::run);  // the previous executable finds the steady state
    EXPECT_EQ(f.marker(), "none");
}

TEST(UpdaterTest, MarkerTextAndMissingPreviousTable) {
    struct Case {
        std::string marker;
        bool prev;
        std::string after;
        Start start;
    } cases[] = {
        {"junk", true, "1", Start::run},     {" 2\n", true, "3", Start::run},  {"+1", true, "2", Start::run},
        {"-5", true, "-4", Start::run},      {"", true, "1", Start::run},      {"3", false, "4", Start::run},
        {"7", false, "8", Start::run},       {"3", true, "none", Start::rolled_back},
        {"99999999999999999999", true, "1", Start::run},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("marker '" + c.marker + "'");
        Fixture f;
        test::write_file(f.upd->pending_path(), c.marker);
        if (c.prev) test::write_file(f.bin + ".prev", kNew);
        EXPECT_EQ(f.upd->startup(), c.start);
        EXPECT_EQ(f.marker(), c.after);
    }
}

TEST(UpdaterTest, HealthyConfirmsOnlyAPendingUpdate) {
    Fixture f;
    test::write_file(f.bin + ".prev", kOld);
    f.upd->healthy();  // steady: nothing to confirm, nothing removed
    EXPECT_TRUE(f.exists(f.bin + ".prev"));
    EXPECT_EQ(f.log.size(), 0u);

    test::write_file(f.upd->pending_path(), "2");
    f.upd->healthy();
    EXPECT_FALSE(f.exists(f.bin + ".prev"));
    EXPECT_EQ(f.marker(), "none");
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_NE(f.log.with("update confirmed healthy")[0].find(R"("version":"1.0")"), std::string::npos);
    f.upd->healthy();
    EXPECT_EQ(f.log.size(), 1u);
}

TEST(UpdaterTest, AnInstallJustMadeIsNotConfirmedByTheOldProcess) {
    Fixture f;
    f.dl.serve(kExeUrl, kNew);
    ASSERT_TRUE(f.upd->apply(Context::background(), f.dl, f.manifest(kNew)).has_value());
    f.upd->healthy();  // a session of the process that is about to end
    EXPECT_EQ(f.marker(), "0");
    EXPECT_TRUE(f.exists(f.bin + ".prev"));
}

// A session that comes up while an install runs leaves the files to it; when the install
// then fails, the executable that runs (itself unconfirmed) is confirmed after all.
TEST(UpdaterConcurrencyTest, SessionDuringAnInstallThatFailsConfirmsAfterIt) {
    struct Case {
        const char* name;
        std::function<void(Fixture&, Manifest&)> arrange;
        bool installs;
    } cases[] = {
        {"download fails", [](Fixture& f, Manifest&) { f.dl.serve_failure(kExeUrl); }, false},
        {"digest differs", [](Fixture& f, Manifest& m) { f.dl.serve(kExeUrl, kNew); m.sha256 = test::sha256_hex(kOld); },
         false},
        {"signature fails", [](Fixture& f, Manifest& m) { f.dl.serve(kExeUrl, kNew); m.signature = f.key.sign_base64(kOld); },
         false},
        {"installs", [](Fixture& f, Manifest&) { f.dl.serve(kExeUrl, kNew); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        test::write_file(f.bin + ".prev", "#!/bin/sh\necho older\n");  // the running one is unconfirmed
        test::write_file(f.upd->pending_path(), "2");
        Manifest m = f.manifest(kNew);
        c.arrange(f, m);
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, release = false;
        f.dl.hold = [&](const Context&) {
            std::unique_lock lk(mu);
            entered = true;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
        };
        Status st;
        std::thread install([&] { st = f.upd->apply(Context::background(), f.dl, m); });
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return entered; });
        }
        f.upd->healthy();
        EXPECT_EQ(f.marker(), "2");
        EXPECT_TRUE(f.log.with("update confirmed healthy").empty());
        {
            std::lock_guard lk(mu);
            release = true;
        }
        cv.notify_all();
        install.join();
        EXPECT_EQ(st.has_value(), c.installs);
        if (c.installs) {
            // The new executable has not run yet: it keeps its own count and rollback.
            EXPECT_EQ(f.marker(), "0");
            EXPECT_EQ(test::read_file(f.bin + ".prev"), kOld);
            EXPECT_TRUE(f.log.with("update confirmed healthy").empty());
        } else {
            EXPECT_EQ(test::read_file(f.bin), kOld);
            EXPECT_EQ(f.marker(), "none");
            EXPECT_FALSE(f.exists(f.bin + ".prev"));
            EXPECT_EQ(f.log.with("update confirmed healthy").size(), 1u);
        }
        f.upd->healthy();  // a later session finds nothing more to do
        EXPECT_EQ(f.log.with("update confirmed healthy").size(), c.installs ? 0u : 1u);
    }
}

TEST(UpdaterConcurrencyTest, InstallsTakeTurns) {
    Fixture f;
    f.dl.serve(kExeUrl, kNew);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> entered{0};
    f.dl.hold = [&](const Context&) {
        ++entered;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
    };
    auto bad = f.manifest(kNew);
    bad.signature = test::SigningKey().sign_base64(kNew);
    Status first, second;
    std::thread a([&] { first = f.upd->apply(Context::background(), f.dl, bad); });
    while (entered.load() == 0) std::this_thread::sleep_for(1ms);
    std::thread b([&] { second = f.upd->apply(Context::background(), f.dl, f.manifest(kNew)); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(entered.load(), 1);  // the second waits for the first
    {
        // A session coming up meanwhile leaves the files to the install.
        test::write_file(f.upd->pending_path(), "1");
        f.upd->healthy();
        EXPECT_EQ(f.marker(), "1");
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    a.join();
    b.join();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), "signature verification failed");
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(f.dl.max_active.load(), 1);
    EXPECT_EQ(test::read_file(f.bin), kNew);
    EXPECT_EQ(f.marker(), "0");
}

TEST(UpdaterConcurrencyTest, AWaitingInstallEndsWithItsContext) {
    Fixture f;
    f.dl.serve(kExeUrl, kNew);
    std::atomic<bool> entered{false};
    Scope holder = with_cancel(Context::background());
    f.dl.hold = [&](const Context& c) {
        entered = true;
        c.wait();
    };
    Status first;
    std::thread a([&] { first = f.upd->apply(holder.ctx, f.dl, f.manifest(kNew)); });
    while (!entered) std::this_thread::sleep_for(1ms);
    auto [waiter, cancel] = with_timeout(Context::background(), 200ms);
    auto st = f.upd->apply(waiter, f.dl, f.manifest(kNew));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(is(st.error(), kDeadlineExceeded));
    cancel();
    holder.cancel();
    a.join();
    EXPECT_FALSE(f.exists(f.bin + ".new"));
}

}  // namespace
}  // namespace ravo::update
