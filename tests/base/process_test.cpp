#include "base/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace ravo::proc {
namespace {

using namespace std::chrono_literals;

Command sh(std::string script, Capture capture = Capture::Stdout) {
    Command c;
    c.argv = {"/bin/sh", "-c", std::move(script)};
    c.capture = capture;
    return c;
}

// True when no child of this process is left, reaped or not.
bool no_children() {
    int st;
    return ::waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
}

// A process that has ended: gone, or a zombie waiting for its (new) parent.
bool process_ended(pid_t pid) {
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    auto paren = stat.rfind(')');
    return paren != std::string::npos && stat.substr(paren + 2, 1) == "Z";
}

TEST(ProcessTest, CapturesEachStreamAsAsked) {
    const std::string script = "echo one; echo two >&2; echo three";
    struct Case {
        Capture capture;
        std::string out, err;
    } cases[] = {
        {Capture::Stdout, "one\nthree\n", ""},
        {Capture::Combined, "one\ntwo\nthree\n", ""},
        {Capture::Separate, "one\nthree\n", "two\n"},
    };
    for (const auto& c : cases) {
        auto o = run(Context::background(), sh(script, c.capture));
        ASSERT_TRUE(o.status) << o.status.error().message();
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.exit_code, 0);
    }
    EXPECT_TRUE(no_children());
}

TEST(ProcessTest, ReportsHowTheChildEnded) {
    struct Case {
        std::string script;
        int exit_code;
        std::string error;
    } cases[] = {
        {"echo partial; exit 3", 3, "exit status 3"},
        {"echo partial; kill -TERM $$", -1, "signal: terminated"},
        {"echo partial; exit 0", 0, ""},
    };
    for (const auto& c : cases) {
        auto o = run(Context::background(), sh(c.script, Capture::Combined));
        EXPECT_EQ(o.out, "partial\n") << c.script;
        EXPECT_EQ(o.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(o.status ? "" : o.status.error().message(), c.error) << c.script;
    }

    auto missing = run(Context::background(), Command{.argv = {"/nonexistent/tool"}});
    ASSERT_FALSE(missing.status);
    EXPECT_EQ(missing.status.error().message(), "start /nonexistent/tool: no such file or directory");
    EXPECT_TRUE(is(missing.status.error(), kNotExist));
    EXPECT_EQ(missing.exit_code, -1);
    EXPECT_TRUE(no_children());
}

TEST(ProcessTest, WorkingDirectoryAndEnvironment) {
    test::TempDir dir;
    auto in_dir = run(Context::background(), Command{.argv = {"/bin/pwd"}, .dir = dir.path()});
    ASSERT_TRUE(in_dir.status);
    EXPECT_EQ(in_dir.out, dir.path() + "\n");

    auto bad_dir = run(Context::background(), Command{.argv = {"/bin/pwd"}, .dir = dir / "missing"});
    EXPECT_FALSE(bad_dir.status);

    // Given entries only, the last of a repeated key winning.
    auto given = run(Context::background(),
                     Command{.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"A=1", "B=x", "A=2", "C="}});
    ASSERT_TRUE(given.status);
    EXPECT_EQ(given.out, "B=x\nA=2\nC=\n");

    // Without entries the child sees the caller's environment.
    auto inherited = run(Context::background(), Command{.argv = {"/usr/bin/env"}});
    ASSERT_TRUE(inherited.status);
    std::string expected;
    for (const auto& e : environment()) expected += e + "\n";
    EXPECT_EQ(inherited.out, expected);
}

TEST(ProcessTest, FeedsStandardInputExactly) {
    const std::string bytes("line\0binary\xff no line end", 25);
    auto o = run(Context::background(), Command{.argv = {"/bin/cat"}, .input = bytes});
    ASSERT_TRUE(o.status);
    EXPECT_EQ(o.out, bytes);

    // Without input the child reads end of file at once.
    auto empty = run(Context::background(), sh("wc -c"));
    ASSERT_TRUE(empty.status);
    EXPECT_EQ(empty.out, "0\n");
}

TEST(ProcessTest, LargeStreamsInEveryDirectionDoNotDeadlock) {
    // 8 MiB through cat: the child blocks on output while input is still pending.
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    auto echoed = run(Context::background(), Command{.argv = {"/bin/cat"}, .input = big, .max_output = big.size()});
    ASSERT_TRUE(echoed.status);
    EXPECT_EQ(echoed.out.size(), big.size());
    EXPECT_TRUE(echoed.out == big);

    // Both pipes full at once.
    Command both_cmd = sh("head -c 3000000 /dev/zero; head -c 5000000 /dev/zero >&2; echo done", Capture::Separate);
    both_cmd.max_output = 5000000;
    auto both = run(Context::background(), both_cmd);
    ASSERT_TRUE(both.status);
    EXPECT_EQ(both.out.size(), 3000000u + 5);
    EXPECT_EQ(both.err.size(), 5000000u);

    // A child that never reads its input neither blocks us nor raises SIGPIPE here.
    auto ignored = run(Context::background(), Command{.argv = {"/bin/true"}, .input = big});
    EXPECT_TRUE(ignored.status);
    EXPECT_TRUE(no_children());
}

TEST(ProcessTest, EndingContextKillsTheWholeGroup) {
    struct Case {
        std::string name;
        std::function<Scope()> make;
        const ErrorId* why;
    } cases[] = {
        {"deadline", [] { return with_timeout(Context::background(), 300ms); }, &kDeadlineExceeded},
        {"cancel", [] { return with_cancel(Context::background()); }, &kCanceled},
    };
    for (const auto& c : cases) {
        Scope scope = c.make();
        std::thread canceller([&] {
            if (c.why == &kCanceled) {
                std::this_thread::sleep_for(300ms);
                scope.cancel();
            }
        });
        // The grandchild holds the output pipe too; it must not keep us waiting.
        auto start = Clock::now();
        auto o = run(scope.ctx, sh("sleep 60 & echo $!; sleep 60"));
        auto took = Clock::now() - start;
        canceller.join();
        ASSERT_FALSE(o.status) << c.name;
        EXPECT_TRUE(is(o.status.error(), *c.why)) << c.name;
        EXPECT_EQ(o.status.error().message(), std::string("killed: ") + c.why->text);
        EXPECT_LT(took, 20s) << c.name;
        pid_t grandchild = std::stoi(o.out);
        for (int i = 0; i < 100 && !process_ended(grandchild); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(process_ended(grandchild)) << c.name;
        scope.cancel();
    }

    Scope done = with_cancel(Context::background());
    done.cancel();
    auto never = run(done.ctx, sh("echo ran"));
    EXPECT_TRUE(is(never.status.error(), kCanceled));
    EXPECT_EQ(never.out, "");
    EXPECT_TRUE(no_children());
}

TEST(ProcessTest, KeepsOnlyTheEndOfLongOutput) {
    // About 24 MiB of numbered lines, so that a gap or a reordering shows.
    std::string lines;
    for (int i = 1; i <= 3000000; ++i) lines += std::to_string(i) + "\n";
    auto tail = [&lines](size_t n) { return lines.substr(lines.size() - n); };
    struct Case {
        std::string script;
        Capture capture;
        size_t limit;
        std::string out, err;
    } cases[] = {
        {"seq 1 3000000", Capture::Stdout, Command{}.max_output, tail(Command{}.max_output), ""},
        {"seq 1 3000000 >&2; echo small", Capture::Separate, 1000003, "small\n", tail(1000003)},
        {"echo small; seq 1 3000000 >&2", Capture::Separate, 6, "small\n", tail(6)},
    };
    for (const auto& c : cases) {
        Command cmd = sh(c.script, c.capture);
        cmd.max_output = c.limit;
        auto o = run(Context::background(), cmd);
        ASSERT_TRUE(o.status) << c.script;
        EXPECT_TRUE(o.out == c.out) << c.script << ": " << o.out.size() << " bytes";
        EXPECT_TRUE(o.err == c.err) << c.script << ": " << o.err.size() << " bytes";
    }
}

TEST(ProcessTest, EndingContextAfterTheChildExitedKillsItsHelpers) {
    test::TempDir dir;
    Scope scope = with_cancel(Context::background());
    pid_t helper = -1;
    std::thread canceller([&] {
        // Cancel only once the child is reaped, while its helper keeps the output open.
        pid_t child = -1;
        for (int i = 0; i < 500 && child < 0; ++i) {
            std::istringstream pids(test::read_file(dir / "pids"));
            if (!(pids >> helper >> child)) std::this_thread::sleep_for(20ms);
        }
        for (int i = 0; i < 500 && !test::read_file("/proc/" + std::to_string(child) + "/stat").empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        scope.cancel();
    });
    auto o = run(scope.ctx, sh("sleep 60 & echo $! $$ > " + dir / "pids"));
    canceller.join();
    // The child's own exit stands; its helper is gone all the same.
    EXPECT_TRUE(o.status) << o.status.error().message();
    ASSERT_GT(helper, 0);
    for (int i = 0; i < 100 && !process_ended(helper); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process_ended(helper));
    EXPECT_TRUE(no_children());
}

TEST(ProcessTest, ChildExitingBeforeItsHelpersStillReturns) {
    // The helper keeps the output pipe open after the child exited.
    auto o = run(Context::background(), sh("sleep 60 & echo $!"));
    ASSERT_TRUE(o.status);
    pid_t helper = std::stoi(o.out);
    EXPECT_FALSE(process_ended(helper));
    ::kill(helper, SIGKILL);
    EXPECT_TRUE(no_children());
}

// A helper that keeps the output open after the child exited is read for a short while
// (what it writes then is kept), and then no longer: the caller gets its answer within
// seconds, not when the helper ends.
TEST(ProcessTest, OutputOfAHelperIsReadOnlyBrieflyAfterTheChildExited) {
    const auto start = Clock::now();
    auto o = run(Context::background(), sh("(sleep 0.3; echo late; exec sleep 60) & echo $!"));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(o.status) << o.status.error().message();
    std::istringstream lines(o.out);
    pid_t helper = -1;
    std::string late;
    lines >> helper >> late;
    ASSERT_GT(helper, 0) << o.out;
    EXPECT_FALSE(process_ended(helper));
    ::kill(helper, SIGKILL);
    EXPECT_EQ(late, "late");
    // About two seconds; the bound leaves room for a loaded machine.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(no_children());
}

TEST(ProcessTest, NoDescriptorLeaksIntoTheChild) {
    int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(stray, 3);
    auto o = run(Context::background(), Command{.argv = {"/bin/sh", "-c", "ls /proc/$$/fd"}, .input = "x"});
    ::close(stray);
    ASSERT_TRUE(o.status);
    EXPECT_EQ(o.out, "0\n1\n2\n");
}

TEST(ProcessTest, LookPath) {
    test::TempDir dir;
    auto make = [&](const std::string& name, mode_t mode) {
        test::write_file(dir / name, "#!/bin/sh\n");
        ::chmod((dir / name).c_str(), mode);
    };
    make("tool", 0755);
    make("plain", 0644);
    ::mkdir((dir / "folder").c_str(), 0755);
    test::TempDir other;
    test::write_file(other / "tool", "");
    ::chmod((other / "tool").c_str(), 0755);

    struct Case {
        std::string name, path;
        std::string want;  // empty: not found
    } cases[] = {
        {"tool", dir.path(), dir / "tool"},
        {"tool", "/nonexistent:" + dir.path() + ":" + other.path(), dir / "tool"},
        {"tool", other.path() + "/:" + dir.path(), other / "tool"},
        {"plain", dir.path(), ""},
        {"folder", dir.path(), ""},
        {"tool", "", ""},
        {"tool", "relative:.:", ""},
        {dir / "tool", "", dir / "tool"},
        {dir / "plain", dir.path(), ""},
        {"", dir.path(), ""},
    };
    for (const auto& c : cases) {
        auto got = look_path(c.name, c.path);
        EXPECT_EQ(got ? *got : "", c.want) << c.name << " in " << c.path;
    }
    auto missing = look_path("ravo-no-such-tool", dir.path());
    EXPECT_EQ(missing.error().message(), "exec: \"ravo-no-such-tool\": executable file not found in $PATH");
    EXPECT_EQ(look_path("sh").value_or(""), look_path("sh", ::getenv("PATH")).value_or("-"));
}

TEST(ProcessConcurrencyTest, ManyThreadsRunChildrenAtOnce) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    Scope slow = with_cancel(Context::background());
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 15; ++i) {
                std::string tag = std::to_string(t) + "-" + std::to_string(i);
                auto o = run(Context::background(),
                             Command{.argv = {"/bin/cat"}, .input = tag, .capture = Capture::Combined});
                if (!o.status || o.out != tag) ++wrong;
            }
        });
    }
    // One run cancelled from another thread while the others go on.
    threads.emplace_back([&slow, &wrong] {
        auto o = run(slow.ctx, Command{.argv = {"/bin/sleep", "60"}});
        if (o.status || !is(o.status.error(), kCanceled)) ++wrong;
    });
    std::this_thread::sleep_for(200ms);
    slow.cancel();
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(no_children());
}

}  // namespace
}  // namespace ravo::proc
