#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/fixtures.h"

namespace tolvane::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

std::string writeScript(const std::filesystem::path& path, const std::string& body, bool executable = true) {
    test::writeFile(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
    return path.string();
}

TEST(Process, ExitStatusAndCombinedOutput) {
    struct Case {
        const char* script;
        const char* wantError;  // nullptr: success
        const char* wantCombined;
        const char* wantStdout;
    };
    const Case cases[] = {
        {"echo out1; echo err1 >&2; echo out2", nullptr, "out1\nerr1\nout2\n", "out1\nout2\n"},
        {"echo partial; echo broke >&2; exit 3", "exit status 3", "partial\nbroke\n", "partial\n"},
        {"exit 255", "exit status 255", "", ""},
        {"echo dying; kill -TERM $$", "signal: terminated", "dying\n", "dying\n"},
    };
    for (const auto& c : cases) {
        std::string combined;
        const Status err = runCombined("/bin/sh", {"-c", c.script}, combined);
        EXPECT_EQ(err ? err->message : "(none)", c.wantError ? c.wantError : "(none)") << c.script;
        EXPECT_EQ(combined, c.wantCombined) << c.script;

        std::string out;
        const Status err2 = runStdout("/bin/sh", {"-c", c.script}, out);
        EXPECT_EQ(err2.has_value(), c.wantError != nullptr);
        EXPECT_EQ(out, c.wantStdout) << c.script;
    }
}

TEST(Process, ArgumentsArriveVerbatimAndStdinIsEmpty) {
    std::string out;
    const std::vector<std::string> args = {"-c", "printf '[%s]\\n' \"$@\"", "sh", "two words", "", "$HOME", "a\"b\\c", "*"};
    ASSERT_FALSE(runCombined("/bin/sh", args, out));
    EXPECT_EQ(out, "[two words]\n[]\n[$HOME]\n[a\"b\\c]\n[*]\n");

    // A child that reads standard input sees end-of-file at once instead of waiting.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(runCombined("/bin/sh", {"-c", "if read line; then echo got \"$line\"; else echo eof; fi; cat"}, out));
    EXPECT_EQ(out, "eof\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Process, ChildStartsWithSignalsUnblocked) {
    // A signal-waiting thread blocks SIGTERM for the process; children must not inherit that.
    sigset_t term;
    sigset_t old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    std::string out;
    const Status err = runCombined("/bin/sh", {"-c", "kill -TERM $$; echo survived"}, out);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "signal: terminated");
    EXPECT_EQ(out, "");
}

TEST(Process, LookupUsesAbsolutePathEntriesOnly) {
    TempDir tmp;
    const auto first = tmp / "first";
    const auto second = tmp / "second";
    const auto work = tmp / "work";
    std::filesystem::create_directories(first / "tolvane-probe");  // a folder does not count
    writeScript(second / "tolvane-probe", "echo second", false);   // not executable: skipped
    const std::string third = writeScript(tmp / "third" / "tolvane-probe", "echo third");
    writeScript(work / "tolvane-probe", "echo working folder");
    writeScript(work / "bin" / "tolvane-probe", "echo relative entry");

    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(work);
    {
        ScopedEnv path("PATH", (":.:bin:" + first.string() + ":" + second.string() + ":" + (tmp / "third").string() + "/").c_str());
        std::string found;
        EXPECT_FALSE(lookPath("tolvane-probe", found));
        EXPECT_EQ(found, third);
        std::string out;
        EXPECT_FALSE(runCombined("tolvane-probe", {}, out));
        EXPECT_EQ(out, "third\n");
    }
    {
        ScopedEnv path("PATH", ":.:bin");
        std::string found = "stale";
        const Status err = lookPath("tolvane-probe", found);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, "exec: \"tolvane-probe\": executable file not found in PATH");
        EXPECT_EQ(found, "");
        std::string out = "stale";
        const Status runErr = runCombined("tolvane-probe", {}, out);
        ASSERT_TRUE(runErr);
        EXPECT_EQ(runErr->message, err->message);
        EXPECT_EQ(out, "");
        EXPECT_TRUE(startDetached("tolvane-probe", {}));
    }
    {
        ScopedEnv path("PATH", nullptr);
        std::string found;
        EXPECT_TRUE(lookPath("sh", found));
    }
    std::filesystem::current_path(old);
}

TEST(Process, ProgramsThatCannotStartGiveClearErrors) {
    TempDir tmp;
    const std::string plain = writeScript(tmp / "plain", "echo hi", false);
    const std::string badInterpreter = (tmp / "bad").string();
    test::writeFile(badInterpreter, "#!/nonexistent/interpreter\n");
    std::filesystem::permissions(badInterpreter, std::filesystem::perms(0755));

    std::string out;
    Status err = runCombined(plain, {}, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "exec: \"" + plain + "\": Permission denied");
    err = runCombined(badInterpreter, {}, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "exec: \"" + badInterpreter + "\": No such file or directory");
    err = runCombined("", {}, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "exec: no command");

    // The detached start reports a failed exec too, although it does not wait for the program.
    err = startDetached(badInterpreter, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "exec: \"" + badInterpreter + "\": No such file or directory");
    EXPECT_TRUE(startDetached(plain, {}));
}

TEST(Process, DetachedChildRunsWithoutInputAndLeavesNoChildBehind) {
    TempDir tmp;
    const auto marker = tmp / "marker";
    const auto done = tmp / "done";
    const std::string script = writeScript(tmp / "child", "cat > \"$1\"; echo \"$2\" >> \"$1\"; mv \"$1\" \"$3\"");
    ASSERT_FALSE(startDetached(script, {marker.string(), "arg with spaces", done.string()}));
    // Nothing is left for this process to wait for: the program's parent is not us.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(done); }));
    EXPECT_EQ(test::readFile(done), "arg with spaces\n");
}

TEST(Process, ConcurrentRunsKeepTheirOwnPipes) {
    // A long child started first must not hold the pipes of later runs open.
    std::thread slow([] {
        std::string out;
        EXPECT_FALSE(runCombined("/bin/sh", {"-c", "sleep 3"}, out));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> fast;
    for (int t = 0; t < 4; ++t) {
        fast.emplace_back([t] {
            for (int i = 0; i < 5; ++i) {
                std::string out;
                const std::string id = std::to_string(t * 10 + i);
                EXPECT_FALSE(runCombined("/bin/sh", {"-c", "echo $0", id}, out));
                EXPECT_EQ(out, id + "\n");
            }
        });
    }
    for (auto& f : fast) f.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    slow.join();
}

}  // namespace
}  // namespace tolvane::platform
