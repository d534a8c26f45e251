// Secrets with the characters users put in them, on the real Docker daemon with the Compose
// the tests run: each reaches the container exactly as given, and none leaves the agent in
// what Compose prints about it, in any of the forms Compose and the daemon print it in.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "base/text.h"
#include "daemon_rig.h"

namespace ravo::reconcile::test {
namespace {

struct Secret {
    std::string name, value;
};

// Each with a run of letters and digits the tests look for, early enough to be in what a
// cut table cell shows.
const std::vector<Secret> kSecrets = {
    {"QUOTE_BACKSLASH", "Qx7a\"pa5s\\wr6d"},
    {"KEY", "Kv3x-Bg1n\nMII8kqhk\nZz9y-En2d"},
    {"TAB", "Tb4a\tTab5d"},
    {"UNICODE", "Üml5a-Grü6ße"},
    {"DOLLAR", "Dl6a$pri7$$ce8x"},
    {"HTML", "Ht8a<b9x>&am0p"},
    {"PREFIX", "Pf9Key"},
    {"PREFIXED", "Pf9Key #Lo1nger"},
    {"SPACES", "  Sp1aced  "},
    {"HASH", "Hs2a#ta3g"},
    {"SQUOTED", "'Sq3quoted'"},
    {"DQUOTED", "\"Dq6quoted\""},
    {"CR", "Cr4a\rRe5t"},
};

std::string secrets_json() {
    std::string out = "{";
    for (const auto& s : kSecrets) {
        if (out.size() > 1) out += ',';
        json::append_string(out, s.name);
        out += ':';
        json::append_string(out, s.value);
    }
    return out + "}";
}

// The runs of ASCII letters and digits of every secret (three or more, with a digit)
// that `text` holds: what a leak leaves, whatever escaping it went through.
std::vector<std::string> leaks(std::string_view text) {
    std::vector<std::string> found;
    for (const auto& s : kSecrets) {
        std::string run;
        for (std::size_t i = 0; i <= s.value.size(); ++i) {
            const bool alnum = i < s.value.size() && static_cast<unsigned char>(s.value[i]) < 0x80 &&
                               std::isalnum(static_cast<unsigned char>(s.value[i]));
            if (alnum) {
                run += s.value[i];
                continue;
            }
            const bool digit = std::any_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (run.size() >= 3 && digit && text.find(run) != std::string_view::npos) found.push_back(s.name + ":" + run);
            run.clear();
        }
    }
    return found;
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// The environment a container's process got, from what it wrote (NUL-separated).
std::map<std::string, std::string> environ_of(const std::string& text) {
    std::map<std::string, std::string> seen;
    for (std::size_t b = 0; b < text.size();) {
        const std::size_t e = std::min(text.find('\0', b), text.size());
        const std::string entry = text.substr(b, e - b);
        if (const auto eq = entry.find('='); eq != std::string::npos) seen[entry.substr(0, eq)] = entry.substr(eq + 1);
        b = e + 1;
    }
    return seen;
}

// One project for both, since each `compose up` of the standalone program costs seconds.
TEST(SecretsTest, ReachTheContainerExactlyAndNoComposeTextShowsThem) {
    REQUIRE_DAEMON();
    Rig rig;
    const std::string slug = rig.slug("secrets");
    auto release = [&](const std::string& id, const std::string& services, std::vector<std::string> listed) {
        Draft d;
        d.id = id;
        d.version = id.substr(1);
        d.slug = slug;
        d.services = std::move(listed);
        d.secrets = secrets_json();
        d.compose = compose_file(services);
        return d.json();
    };

    // "env" writes its environment whole, then counts as healthy: every secret through
    // the project's .env and through ${NAME} in the Compose file.
    const std::string out = rig.dir / "out";
    std::filesystem::create_directories(out);
    std::string env;
    for (const auto& s : kSecrets) env += "      I_" + s.name + ": ${" + s.name + "}\n";
    std::string services = service(
        "env", R"(["sh", "-c", "cat /proc/self/environ >/out/e.tmp && mv /out/e.tmp /out/environ && exec sleep 3600"])",
        "    env_file: .env\n    environment:\n" + env + "    volumes: [\"" + out +
            ":/out\"]\n    healthcheck:\n      test: [\"CMD\", \"test\", \"-s\", \"/out/environ\"]\n"
            "      interval: 200ms\n");
    std::vector<std::string> names{"env"};
    // Each of these command lines ends in a secret; the standalone program's table cuts it.
    for (const char* name : {"QUOTE_BACKSLASH", "KEY", "TAB", "HTML", "PREFIXED"}) {
        std::string svc = text::lower(name);
        std::replace(svc.begin(), svc.end(), '_', '-');
        services += service(svc, std::string(R"(["sh", "-c", "sleep 3600", "${)") + name + "}\"]");
        names.push_back(svc);
    }
    ASSERT_TRUE(rig.set(1, release("r1", services, names)));
    rig.pass();
    auto reports = rig.reports.take();
    ASSERT_FALSE(reports.empty());
    ASSERT_EQ(reports.back().status, "healthy") << reports.back().message;

    auto seen = environ_of(ravo::test::read_file(out + "/environ"));
    for (const auto& s : kSecrets) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(seen[s.name], s.value) << "through .env";
        EXPECT_EQ(seen["I_" + s.name], s.value) << "through ${" << s.name << "}";
    }

    const std::string ps = rig.rec->diagnostics(Context::background()).compose_ps.value_or("");
    EXPECT_NE(ps.find("sh -c sleep 3600 *** ..."), std::string::npos) << ps;
    EXPECT_EQ(joined(leaks(ps)), "") << ps;

    // Compose prints a multi-line secret whole, twice, and then a line of its own: the
    // last lines begin inside the first one.
    ASSERT_TRUE(rig.set(2, release("r2", service("web", R"(["sleep", "3600"])", "    user: \"${KEY}\"\n"), {"web"})));
    rig.pass();
    // The daemon's errors quote a value as Go does: "exec: \"Qx7a\\\"pa5s...\"".
    ASSERT_TRUE(rig.set(3, release("r3", service("web", R"(["${QUOTE_BACKSLASH}"])"), {"web"})));
    rig.pass();
    std::string failures;
    for (const auto& r : rig.reports.take()) {
        if (r.status == "failed") failures += r.message + "\n";
    }
    EXPECT_NE(failures.find("unable to find user ***: no matching entries"), std::string::npos) << failures;
    EXPECT_NE(failures.find("exec: \"***\": executable file not found"), std::string::npos) << failures;
    EXPECT_EQ(joined(leaks(failures)), "") << failures;
    EXPECT_EQ(joined(leaks(rig.rec->app().message)), "");
    EXPECT_EQ(joined(leaks(rig.log.text())), "") << rig.log.text();
}

}  // namespace
}  // namespace ravo::reconcile::test
