// The apply step's files, logins and Compose run, seen through a `docker` program that
// records what it was given: arguments, standard input and environment.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_docker.h"

namespace ravo::reconcile::test {
namespace {

using ravo::test::mode_of;

Content content(std::string pull = "") {
    auto c = decode_content(
        R"({"deployment_id":"d","release":{"id":"r1","version":"1.0","application":{"slug":"shop"},)"
        R"("compose":"services:\n  web: {image: x}\n"},)"
        R"("env":{"A":"1","B":"x\ny"},"secrets":{"A":"2","S":"top-secret-value"},)"
        R"("registries":[{"server":"r1.example","username":"u1","password":"pw-one"},)"
        R"({"server":"r2.example","username":"","password":"pw-two"},)"
        R"({"server":"r3.example","username":"u3","password":"pw-three"}]})");
    EXPECT_TRUE(c) << c.error().message();
    c->policy.pull = std::move(pull);
    return *c;
}

TEST(ApplyTest, WritesTheFilesLogsInInOrderAndBringsTheProjectUp) {
    FakeDocker fd;
    const std::string app = fd.dir / "apps/shop";
    ::umask(022);
    auto k = content("always");
    ASSERT_TRUE(fd.rec->apply(Context::background(), k));
    EXPECT_EQ(mode_of(fd.dir / "apps"), 0750u);
    // A variable file made world-readable since must not stay so.
    ::chmod((app + "/.env").c_str(), 0644);
    ::unlink((fd.dir / "calls").c_str());
    ravo::test::write_file(fd.dir / "login-fails-r3.example", "");
    ASSERT_TRUE(fd.rec->apply(Context::background(), k));

    EXPECT_EQ(ravo::test::read_file(app + "/docker-compose.yml"), "services:\n  web: {image: x}\n");
    EXPECT_EQ(mode_of(app + "/docker-compose.yml"), 0640u);
    EXPECT_EQ(mode_of(app), 0750u);
    // Secrets win on equal keys; a line feed is written as backslash-n, in the double quotes
    // that have Compose read it back as a line feed.
    EXPECT_EQ(ravo::test::read_file(app + "/.env"), "A=2\nB=\"x\\ny\"\nS=top-secret-value\n");
    EXPECT_EQ(mode_of(app + "/.env"), 0600u);

    // Logins in order, the user without a name skipped, passwords on standard input only.
    const std::string project = "--project-name ravo-shop --project-directory " + app + " -f " + app +
                                "/docker-compose.yml";
    EXPECT_EQ(fd.read("calls"), "login r1.example -u u1 --password-stdin\n"
                                "login r3.example -u u3 --password-stdin\n"
                                "compose " + project + " up -d --remove-orphans --pull always\n");
    EXPECT_EQ(fd.read("stdin-r1.example"), "pw-one");
    EXPECT_EQ(fd.read("stdin-r3.example"), "pw-three");
    // A failed login is a warning and the apply goes on.
    EXPECT_NE(fd.logs().find(R"("level":"WARN","msg":"registry login","err":"docker login r3.example: denied")"),
              std::string::npos)
        << fd.logs();
    EXPECT_EQ(fd.logs().find("pw-"), std::string::npos);

    // The variables reach Compose as its environment, on the configured daemon.
    const std::string env = fd.read("env");
    for (const char* want : {"\nA=2\n", "\nB=x\ny\n", "\nS=top-secret-value\n"}) {
        EXPECT_NE(("\n" + env).find(want), std::string::npos) << want;
    }
    EXPECT_NE(("\n" + env).find("\nDOCKER_HOST=unix://" + fd.dir / "docker.sock" + "\n"), std::string::npos) << env;

    EXPECT_EQ(fd.read("state/applied.json"), encode_content(k));
    EXPECT_EQ(mode_of(fd.dir / "state/applied.json"), 0600u);
}

TEST(ApplyTest, PullsOnlyForExactlyAlways) {
    for (const char* pull : {"", "Always", "never", "always"}) {
        SCOPED_TRACE(pull);
        FakeDocker fd;
        ASSERT_TRUE(fd.rec->apply(Context::background(), content(pull)));
        const std::string calls = fd.read("calls");
        EXPECT_EQ(calls.find("--pull") != std::string::npos, std::string_view(pull) == "always") << calls;
    }
}

TEST(ApplyTest, FailedComposeUpGivesItsLastSixLinesWithoutSecrets) {
    FakeDocker fd;
    ravo::test::write_file(fd.dir / "out", "l1\nl2\nl3\nl4\nl5 top-secret-value\nl6\nl7 pw-one\nl8\nl9\nl10\n");
    ravo::test::write_file(fd.dir / "exit", "1");
    auto st = fd.rec->apply(Context::background(), content());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "compose up: l5 ***\nl6\nl7 ***\nl8\nl9\nl10");
    EXPECT_FALSE(std::filesystem::exists(fd.dir / "state/applied.json"));

    // A run that prints nothing: the report has no text to give, the log tells how it ended.
    std::filesystem::remove(fd.dir / "out");
    ravo::test::write_file(fd.dir / "exit", "3");
    auto silent = fd.rec->apply(Context::background(), content());
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "compose up: ");
    EXPECT_NE(fd.logs().find("\"compose up failed\",\"err\":\"exit status 3\""), std::string::npos) << fd.logs();

    // Without any `docker` program there is no output at all.
    ravo::test::TempDir none;
    docker::Engine eng(none / "docker.sock", docker::Engine::Options{.docker_bin = ""});
    Reconciler rec(eng, log::discard(), none / "state", none / "apps", 1s);
    auto st2 = rec.apply(Context::background(), content());
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().message(), "compose up: ");
}

TEST(ApplyTest, SlugThatIsNotOnePlainNameIsRefusedBeforeAnythingRuns) {
    for (const std::string& slug : std::vector<std::string>{"..", ".", "a/b", "/abs", std::string("x\0y", 3)}) {
        SCOPED_TRACE(slug);
        FakeDocker fd;
        auto k = content();
        k.release->application.slug = slug;
        auto st = fd.rec->apply(Context::background(), k);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with("invalid application slug ")) << st.error().message();
        EXPECT_FALSE(std::filesystem::exists(fd.dir / "apps"));
        EXPECT_FALSE(std::filesystem::exists(fd.dir / "calls"));
    }
}

TEST(ApplyTest, OperationsWithoutAReleaseAnswerNoApplication) {
    FakeDocker fd;
    EXPECT_EQ(fd.rec->restart(Context::background()).error().message(), "no application");
    EXPECT_EQ(fd.rec->stop(Context::background()).error().message(), "no application");
    auto logs = fd.rec->logs(Context::background(), 200);
    EXPECT_EQ(logs.text, "");
    EXPECT_EQ(logs.status.error().message(), "no application");
    EXPECT_TRUE(fd.rec->containers(Context::background()).empty());
    auto d = fd.rec->diagnostics(Context::background());
    EXPECT_FALSE(d.docker_ok);
    EXPECT_FALSE(d.compose_ps.has_value());
    EXPECT_EQ(json::to_json(d).value(), R"({"docker_ok":false})");
    EXPECT_FALSE(std::filesystem::exists(fd.dir / "calls")) << "nothing ran";
}

TEST(ApplyTest, OperationsRunComposeOnTheDesiredProject) {
    FakeDocker fd;
    records::DesiredState ds;
    ds.version = 1;
    ds.content.bytes = encode_content(content());
    ASSERT_TRUE(fd.rec->set(ds));
    const std::string app = fd.dir / "apps/shop";
    std::filesystem::create_directories(app);
    const std::string project = "compose --project-name ravo-shop --project-directory " + app + " -f " + app +
                                "/docker-compose.yml ";

    ravo::test::write_file(fd.dir / "out", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    ravo::test::write_file(fd.dir / "exit", "1");
    EXPECT_EQ(fd.rec->restart(Context::background()).error().message(), "compose restart: 7\n8\n9\n10");
    EXPECT_EQ(fd.rec->stop(Context::background()).error().message(), "exit status 1");
    auto logs = fd.rec->logs(Context::background(), 50);
    EXPECT_EQ(logs.text, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    EXPECT_FALSE(logs.status);
    // The daemon is absent; the failed listing still shows its last lines.
    auto d = fd.rec->diagnostics(Context::background());
    EXPECT_FALSE(d.docker_ok);
    EXPECT_FALSE(d.docker_version.has_value());
    // The secret "2" included.
    EXPECT_EQ(d.compose_ps.value_or("?"), "1\n***\n3\n4\n5\n6\n7\n8\n9\n10");
    EXPECT_EQ(fd.read("calls"), project + "restart\n" + project + "stop\n" + project +
                                    "logs --no-color --tail 50 --timestamps\n" + project + "ps --format json\n");

    // Compose reads the project's .env, so what it prints may hold a secret.
    ravo::test::write_file(fd.dir / "out", "web --token=top-secret-value\n");
    EXPECT_EQ(fd.rec->restart(Context::background()).error().message(), "compose restart: web --token=***");
    EXPECT_EQ(fd.rec->diagnostics(Context::background()).compose_ps.value_or("?"), "web --token=***");

    ravo::test::write_file(fd.dir / "exit", "0");
    EXPECT_TRUE(fd.rec->restart(Context::background()));
    EXPECT_TRUE(fd.rec->stop(Context::background()));
}


TEST(ApplyTest, TextsFromComposeHideTheSecretsOfEveryReleaseOnDisk) {
    // R3 failed and was rolled back to R2: the project's ".env" holds R2's secrets, and
    // "applied.json" R2's registry password, while R3 is the desired release.
    FakeDocker fd;
    auto with = [](const std::string& id, const std::string& secret, const std::string& password) {
        return R"({"release":{"id":")" + id + R"(","application":{"slug":"shop"},"compose":"services: {}\n"},)"
               R"("secrets":{"TOKEN":")" + secret + R"("},"registries":)" +
               (password.empty() ? "null" : R"([{"server":"reg","username":"u","password":")" + password + R"("}])") + "}";
    };
    std::filesystem::create_directories(fd.dir / "state");
    std::filesystem::create_directories(fd.dir / "apps/shop");
    ravo::test::write_file(fd.dir / "state/desired.json",
                           R"({"applied":"r2","content":)" + with("r3", "r3-secret", "") + R"(,"prev":)" +
                               with("r2", "r2-secret", "") + R"(,"version":3})");
    ravo::test::write_file(fd.dir / "state/applied.json", with("r2", "r2-secret", "r2-password"));
    fd.restart();
    ravo::test::write_file(fd.dir / "out", "a TOKEN=r2-secret\nb TOKEN=r3-secret\nc r2-password\n");
    ravo::test::write_file(fd.dir / "exit", "1");

    EXPECT_EQ(fd.rec->restart(Context::background()).error().message(), "compose restart: a TOKEN=***\nb TOKEN=***\nc ***");
    EXPECT_EQ(fd.rec->diagnostics(Context::background()).compose_ps.value_or("?"),
              "a TOKEN=***\nb TOKEN=***\nc ***");
    // The apply of another release may meet them as well.
    auto k = decode_content(with("r4", "r4-secret", ""));
    ASSERT_TRUE(k);
    EXPECT_EQ(fd.rec->apply(Context::background(), *k).error().message(), "compose up: a TOKEN=***\nb TOKEN=***\nc ***");
}

TEST(ApplyTest, ComposePsOfThePluginHidesSecretsAsItsJsonWritesThem) {
    // The plugin is not on the test machine: the lines are those its JSON listing writes,
    // with the command as the daemon gives it, or quoted and cut as the `docker` program
    // shows it; < > & escaped as Go's encoder does.
    FakeDocker fd;
    records::DesiredState ds;
    ds.version = 1;
    ds.content.bytes = R"({"release":{"id":"r1","application":{"slug":"shop"},"compose":"services: {}\n"},)"
                       R"("secrets":{"A":"Qx7a\"pa5s\\wr6d","B":"Ht8a<\"b9x>&am0p","C":"Kv3x\nMII8kqhk"}})";
    ASSERT_TRUE(fd.rec->set(ds));
    std::filesystem::create_directories(fd.dir / "apps/shop");
    struct Case {
        std::string out, want;
    };
    const Case cases[] = {
        {R"({"Command":"sh -c 'sleep 3600' 'Qx7a\"pa5s\\wr6d'","State":"running"})",
         R"({"Command":"sh -c 'sleep 3600' '***'","State":"running"})"},
        {R"({"Command":"\"sh -c 'sleep 3600' 'Qx7a\\\"pa5s\\\\wr6d'\"","State":"running"})",
         R"({"Command":"\"sh -c 'sleep 3600' '***'\"","State":"running"})"},
        {R"({"Command":"\"sh -c 'sleep 3600' 'Qx7a\\\"pa…\"","State":"running"})",
         R"({"Command":"\"sh -c 'sleep 3600' '***…\"","State":"running"})"},
        {R"({"Labels":"token=Ht8a\u003c\"b9x\u003e\u0026am0p","Command":"sleep Kv3x\nMII8kqhk"})",
         R"({"Labels":"token=***","Command":"sleep ***"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        ravo::test::write_file(fd.dir / "out", c.out + "\n");
        EXPECT_EQ(fd.rec->diagnostics(Context::background()).compose_ps.value_or("?"), c.want);
    }
}

}  // namespace
}  // namespace ravo::reconcile::test
