/*
 * Feeds real files, a list of environment strings and a fixed hostname to load(), then compares
 * the resulting Config with expected values. A helper builds the sources afresh on each call, so a
 * case starts from defaults rather than from an earlier case's settings. The last test builds its
 * sources by hand because it also needs the paths, which the Report has to name next to the line
 * number and reason. The tables record precedence, line parsing, fallback to defaults, derived
 * values and the limit on line length.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "support.h"

namespace ravo::config {
namespace {

using namespace std::chrono_literals;

// A constant name keeps the expected "box-1" independent of the machine running the tests.
std::string fixed_host() { return "box-1"; }

// Loads with `file` as /etc/ravo/agent.conf (absent when null) and `env` as environment.
Config load_with(const char* file, std::vector<std::string> env, const char* extra = nullptr) {
    test::TempDir dir;
    Sources src;
    // The path is listed even when nothing is written there, so a null file exercises a missing
    // source rather than an empty list.
    src.files = {dir / "agent.conf"};
    if (file != nullptr) test::write_file(dir / "agent.conf", file);
    if (extra != nullptr) {
        test::write_file(dir / "extra.conf", extra);
        // Position sets precedence: being last, this file overrides agent.conf but still yields to
        // the environment.
        src.files.push_back(dir / "extra.conf");
    }
    src.environ = std::move(env);
    src.system_hostname = &fixed_host;
    return load(src);
}

TEST(ConfigTest, DefaultsWithoutAnySource) {
    Config c = load_with(nullptr, {});
    EXPECT_EQ(c.worker_url, kDefaultWorkerURL);
    EXPECT_EQ(c.portal_url, kDefaultPortalURL);
    EXPECT_EQ(c.state_dir, "/var/lib/ravo");
    EXPECT_EQ(c.docker_sock, "/var/run/docker.sock");
    EXPECT_EQ(c.app_root, "/var/lib/ravo/apps");
    EXPECT_EQ(c.heartbeat_interval, 30s);
    EXPECT_EQ(c.reconcile_interval, 5min);
    EXPECT_EQ(c.health_timeout, 3min);
    EXPECT_EQ(c.update_interval, 6h);
    EXPECT_EQ(c.log_lines, 200);
    EXPECT_EQ(c.update_manifest_url, "");
    EXPECT_EQ(c.hostname, "box-1");
    EXPECT_FALSE(c.dev);
}

TEST(ConfigTest, LaterSourcesReplaceEarlierKeyByKey) {
    // Environment over the second file over the first.
    Config c = load_with("WORKER_URL=https://file.example\nPORTAL_URL=https://portal.file\nLOG_LINES=10\n",
                         {"RAVO_WORKER_URL=https://env.example", "PATH=/bin", "NOEQUALS"},
                         "RAVO_LOG_LINES=20\nHEARTBEAT=10s\n");
    EXPECT_EQ(c.worker_url, "https://env.example");
    EXPECT_EQ(c.portal_url, "https://portal.file");
    // The first file says 10 and the second 20. In files a key means the same with or without the
    // RAVO_ prefix, so RAVO_LOG_LINES replaces LOG_LINES.
    EXPECT_EQ(c.log_lines, 20);
    EXPECT_EQ(c.heartbeat_interval, 10s);

    // An empty value in the environment wins over the file and then fails to qualify.
    c = load_with("WORKER_URL=https://file.example\n", {"RAVO_WORKER_URL="});
    EXPECT_EQ(c.worker_url, kDefaultWorkerURL);

    // The second file is read without the first.
    c = load_with(nullptr, {}, "STATE_DIR=/srv/ravo\n");
    EXPECT_EQ(c.state_dir, "/srv/ravo");
}

TEST(ConfigTest, FileLinesAreTrimmedAndUnquoted) {
    // 200 and "box-1" are the defaults, so in a row they mean the line was rejected or set another
    // key. Zero and negative counts are rejected, and a '#' after a value belongs to the value,
    // which makes "8 # not a comment" no number.
    struct Case {
        const char* file;
        std::int64_t log_lines;
        // Quote characters are stripped from both ends without having to pair up, so "'mixed"'
        // gives mixed while it's keeps its inner quote. The split is at the first '=', hence
        // "=eq=". Keys are case-sensitive and lose one RAVO_ prefix at most, so RAVO_RAVO_HOSTNAME
        // matches nothing.
        const char* hostname;
    } cases[] = {
        {"   RAVO_LOG_LINES  =  \"50\"  \n", 50, "box-1"},
        {"LOG_LINES=0\n", 200, "box-1"},
        {"LOG_LINES=-3\n", 200, "box-1"},
        {"LOG_LINES=many\n", 200, "box-1"},
        {"LOG_LINES=+7\r\n", 7, "box-1"},
        {"LOG_LINES=5 0\n", 200, "box-1"},
        {"# LOG_LINES=9\nLOG_LINES=8 # not a comment\n", 200, "box-1"},
        {"HOSTNAME=\"'mixed\"'\n", 200, "mixed"},
        {"HOSTNAME=it's\n", 200, "it's"},
        {"HOSTNAME==eq=\n", 200, "=eq="},
        {"hostname=lower\n", 200, "box-1"},
        {"no equals sign\nHOSTNAME=after\n", 200, "after"},
        {"RAVO_RAVO_HOSTNAME=twice\n", 200, "box-1"},
    };
    for (const auto& c : cases) {
        Config cfg = load_with(c.file, {});
        EXPECT_EQ(cfg.log_lines, c.log_lines) << c.file;
        EXPECT_EQ(cfg.hostname, c.hostname) << c.file;
    }
}

TEST(ConfigTest, EnvironmentValuesAreTakenUnchanged) {
    // The leading space is kept here and spoils the number; in a file it would have been trimmed.
    EXPECT_EQ(load_with(nullptr, {"RAVO_LOG_LINES= 50"}).log_lines, 200);
    EXPECT_EQ(load_with(nullptr, {"RAVO_HOSTNAME=\"q\""}).hostname, "\"q\"");
    // Unlike in a file, the prefix is required in the environment, so an ordinary HOSTNAME
    // variable cannot rename the agent.
    EXPECT_EQ(load_with(nullptr, {"HOSTNAME=plain"}).hostname, "box-1");
}

TEST(ConfigTest, DurationsAndTruthTexts) {
    struct Case {
        const char* value;
        // A bare "45" has no unit and falls back to 30s, yet "0" is accepted without one. Negative
        // values pass through, and parts add up: 1h30m is 60 + 30 = 90 minutes.
        std::chrono::nanoseconds heartbeat;
    } durations[] = {{"45", 30s}, {"45s", 45s}, {"0", 0s}, {"1h30m", 90min}, {"-5s", -5s}, {"", 30s}, {"1.5m", 90s}};
    for (const auto& d : durations) {
        EXPECT_EQ(load_with((std::string("HEARTBEAT=") + d.value + "\n").c_str(), {}).heartbeat_interval, d.heartbeat)
            << d.value;
    }
    // Zero is a value in its own right, not a request for the 5min default.
    EXPECT_EQ(load_with("RECONCILE=0s\n", {}).reconcile_interval, 0s);
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_TRUE(load_with((std::string("DEV=") + t + "\n").c_str(), {}).dev) << t;
    }
    // Only the listed spellings count as true; mixed case such as "tRuE" does not.
    for (const char* f : {"0", "yes", "tRuE", "on", ""}) {
        EXPECT_FALSE(load_with((std::string("DEV=") + f + "\n").c_str(), {"RAVO_X=1"}).dev) << f;
    }
    // DEV is read whenever present: a later empty value turns it off.
    EXPECT_FALSE(load_with("DEV=true\n", {"RAVO_DEV="}).dev);
    // Compressed session messages only when asked for.
    EXPECT_FALSE(load_with("", {}).ws_compression);
    EXPECT_TRUE(load_with("WS_COMPRESSION=true\n", {}).ws_compression);
    EXPECT_TRUE(load_with("", {"RAVO_WS_COMPRESSION=1"}).ws_compression);
}

TEST(ConfigTest, AppRootFollowsStateDirAndUrlsLoseTrailingSlashes) {
    // "/apps" is appended to the state directory as written, so a trailing slash there gives
    // "//apps". An APP_ROOT equal to the built-in default counts as not set and still follows
    // STATE_DIR, as the fourth row shows.
    struct Case {
        const char* file;
        const char* app_root;
    } cases[] = {
        {"STATE_DIR=/data/ravo\n", "/data/ravo/apps"},
        {"STATE_DIR=/data/ravo/\n", "/data/ravo//apps"},
        {"STATE_DIR=/data/ravo\nAPP_ROOT=/srv/apps\n", "/srv/apps"},
        {"STATE_DIR=/data/ravo\nAPP_ROOT=/var/lib/ravo/apps\n", "/data/ravo/apps"},
        {"APP_ROOT=/srv/apps\n", "/srv/apps"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_with(c.file, {}).app_root, c.app_root) << c.file;
    // The whole run of trailing slashes goes, not just one.
    Config c = load_with("WORKER_URL=https://w.example///\nPORTAL_URL=https://p.example/\n", {});
    EXPECT_EQ(c.worker_url, "https://w.example");
    EXPECT_EQ(c.portal_url, "https://p.example");
}

TEST(ConfigTest, OverlongLineEndsTheFile) {
    // 65,536 bytes with its line end is the longest line read.
    std::string max_line = "HOSTNAME=" + std::string(65536 - 10, 'b') + "\n";
    // "HOSTNAME=" takes 9 bytes and the newline 1, so 65536 - 10 filler bytes land exactly on the
    // limit.
    ASSERT_EQ(max_line.size(), 65536u);
    EXPECT_EQ(load_with((max_line + "LOG_LINES=5\n").c_str(), {}).log_lines, 5);

    // 9 + 65536 + 1 = 65546 bytes, ten over the limit.
    std::string too_long = "HOSTNAME=" + std::string(65536, 'c') + "\n";
    Config c = load_with(("LOG_LINES=7\n" + too_long + "DEV=true\n").c_str(), {});
    EXPECT_EQ(c.log_lines, 7);       // keys before the long line stay
    EXPECT_FALSE(c.dev);             // nothing after it is read
    EXPECT_EQ(c.hostname, "box-1");  // nor the long line itself
}


TEST(ConfigTest, ReportNamesEverySkippedLineWithoutItsValue) {
    // Lines as people mistype them; each is passed over with its file, number and why.
    test::TempDir dir;
    const std::string conf = dir / "agent.conf", extra = dir / "extra.conf", gone = dir / "missing.conf";
    test::write_file(conf,
                     "# comment\n"
                     "WORKER_URL=https://w.example\n"
                     "HEARTBEAT=45\n"                        // 3: a duration without unit
                     "WORKERURL=https://typo.example\n"      // 4: unknown key
                     "sk-secret-in-a-pasted-line\n"          // 5: no '='
                     "DEV=yes\n"                             // 6: read as false, reported
                     "LOG_LINES=-3\n"                        // 7
                     "HOSTNAME=" + std::string(65536, 'h') + "\n"  // 8: too long
                     "STATE_DIR=/never/read\n");
    test::write_file(extra, "RECONCILE=5 minutes\nDEV=false\n");
    Sources src;
    // The missing file sits in the middle to show that loading carries on to the one after it.
    src.files = {conf, gone, extra};
    // OTHER lacks the prefix and must not be reported, since the environment is full of unrelated
    // variables.
    src.environ = {"RAVO_UPDATE_INTERVAL=soon", "RAVO_STATE_DIR=/from/env", "OTHER=1"};
    Report rep;
    Config c = load(src, &rep);
    EXPECT_EQ(rep.files_read, (std::vector<std::string>{conf, extra}));
    EXPECT_EQ(rep.files_missing, (std::vector<std::string>{gone}));
    // Entries are expected in reading order: files as listed, lines ascending, then the
    // environment, which has no lines and uses 0.
    struct Want {
        std::string file;
        int line;
        const char* reason_start;
    } want[] = {
        {conf, 3, "HEARTBEAT is not a duration"},
        {conf, 4, "unknown key WORKERURL"},
        {conf, 5, "no KEY=value"},
        {conf, 7, "LOG_LINES is not a positive whole number"},
        {conf, 8, "line longer than 65536 bytes"},
        {extra, 1, "RECONCILE is not a duration"},
        {"environment", 0, "RAVO_UPDATE_INTERVAL is not a duration"},
    };
    // DEV=yes is overridden by the later file's DEV=false, so only values in effect count.
    ASSERT_EQ(rep.skipped.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(rep.skipped[i].file, want[i].file) << i;
        EXPECT_EQ(rep.skipped[i].line, want[i].line) << i;
        EXPECT_TRUE(rep.skipped[i].reason.starts_with(want[i].reason_start)) << rep.skipped[i].reason;
        EXPECT_EQ(rep.skipped[i].reason.find("secret"), std::string::npos);
    }
    // What the agent does with the lines is unchanged.
    EXPECT_EQ(c.worker_url, "https://w.example");
    EXPECT_EQ(c.heartbeat_interval, 30s);
    EXPECT_EQ(c.log_lines, 200);
    EXPECT_EQ(c.state_dir, "/from/env");
    EXPECT_FALSE(c.dev);

    // With no later file to override it, DEV=yes is now the value in effect and is reported.
    Report flag_rep;
    test::write_file(conf, "DEV=yes\nWS_COMPRESSION=on\n");
    (void)load(Sources{{conf}, {}, nullptr}, &flag_rep);
    ASSERT_EQ(flag_rep.skipped.size(), 2u);
    EXPECT_EQ(flag_rep.skipped[0].reason, "DEV is not true or false; read as false");
}

}  // namespace
}  // namespace ravo::config
