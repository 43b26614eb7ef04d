#include "app/dialogs.h"

#include <gtest/gtest.h>

#include "app/dialog_scripts.h"
#include "platform/os_paths.h"
#include "platform/utf16.h"
#include "support/fixtures.h"
#include "windows/win_support.h"

namespace tolvane {
namespace {

using test::FakeRun;
using test::ScopedWinEnv;

// Fake powershell.exe and rundll32.exe first (and alone) on PATH, and decoys of the same
// names in the working folder, which must never run.
class FakeDesktop : public testing::Test {
protected:
    void SetUp() override {
        test::installFake(bin_, "powershell.exe");
        test::installFake(bin_, "rundll32.exe");
        test::installFake(work_, "powershell.exe");
        test::installFake(work_, "rundll32.exe");
        std::filesystem::create_directories(records_);
        oldWorkingDir_ = std::filesystem::current_path();
        std::filesystem::current_path(work_);
    }
    void TearDown() override { std::filesystem::current_path(oldWorkingDir_); }

    // Every run so far, checked to be the fake on PATH; `count` runs are awaited.
    std::vector<FakeRun> runs(size_t count) {
        std::vector<FakeRun> got = test::waitForFakeRuns(records_, count);
        for (const auto& run : got) {
            EXPECT_EQ(platform::pathFromUtf8(run.program).parent_path(), bin_) << "a decoy ran: " << run.program;
        }
        EXPECT_EQ(got.size(), count);
        return got;
    }

    static std::vector<std::string> powershellArgv(const std::string& script) {
        std::vector<std::string> argv{"(program)"};
        for (const auto& a : powershellArgs(script)) argv.push_back(a);
        return argv;
    }
    static std::vector<std::string> withoutProgram(std::vector<std::string> argv) {
        if (!argv.empty()) argv[0] = "(program)";
        return argv;
    }

    test::TempDir dir_;
    // A space and letters outside ASCII in the programs' own path.
    const std::filesystem::path bin_ = dir_.path() / platform::pathFromUtf8("fake bin \xC3\xA9t\xC3\xA9");
    const std::filesystem::path work_ = dir_.path() / "work";
    const std::filesystem::path records_ = dir_.path() / "records";
    std::filesystem::path oldWorkingDir_;
    ScopedWinEnv path_{"PATH", platform::fromWide(bin_.wstring())};
    ScopedWinEnv pathext_{"PATHEXT", ".COM;.EXE"};
    ScopedWinEnv recordTo_{"TOLVANE_FAKE_RECORDS", platform::fromWide(records_.wstring())};
};

TEST_F(FakeDesktop, AlertTextsArriveUnchanged) {
    // Each text once through the command line and PowerShell's literal rules: quotes of
    // every kind, $, backticks, backslashes (also before a quote and at the end), line
    // breaks and text outside ASCII.
    const std::string texts[] = {
        "plain",
        "It's $HOME and `whoami` \"quoted\"",
        "typographic \xE2\x80\x98one\xE2\x80\x99 \xE2\x80\x9Alow\xE2\x80\x9B \xE2\x80\x9C" "double\xE2\x80\x9D",
        "exit status 1\r\nchoco: C:\\Program Files\\ \\\"x\\\" tail\\",
        "Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x92\ttab",
        "",
    };
    size_t expected = 0;
    for (const auto& text : texts) {
        showUserAlert("Enable HTTPS failed: " + text, text);
        const FakeRun run = runs(++expected).back();
        EXPECT_EQ(withoutProgram(run.argv()), powershellArgv(alertScript("Enable HTTPS failed: " + text, text)))
            << text;
    }
}

TEST_F(FakeDesktop, NotificationAndConfirmScriptsArriveUnchanged) {
    showUserNotification("Tolvane Bridge", "HTTPS enabled on port 9000");
    EXPECT_EQ(withoutProgram(runs(1)[0].argv()),
              powershellArgv(notificationScript("Tolvane Bridge", "HTTPS enabled on port 9000")));

    const std::string question = "Enable HTTPS requires mkcert. Install it via Chocolatey now?";
    {
        ScopedWinEnv answer("TOLVANE_FAKE_POWERSHELL_STDOUT", "OK\r\n");
        EXPECT_TRUE(askUserConfirm(question));
    }
    EXPECT_EQ(withoutProgram(runs(2)[1].argv()), powershellArgv(confirmScript(question)));
    EXPECT_FALSE(askUserConfirm(question));  // Cancel: nothing written
    {
        // Whatever the run wrote counts, error output and a failed exit included.
        ScopedWinEnv err("TOLVANE_FAKE_POWERSHELL_STDERR", "OK");
        ScopedWinEnv exit("TOLVANE_FAKE_POWERSHELL_EXIT", "1");
        EXPECT_TRUE(askUserConfirm(question));
    }
    runs(4);
}

TEST_F(FakeDesktop, FolderPickerReturnsTheChosenFolder) {
    struct Case {
        const char* stdoutText;
        const char* stderrText;
        const char* exitCode;
        const char* wantFolder;
        const char* wantError;  // nullptr: none
    };
    const Case cases[] = {
        {"C:\\Users\\Zo\xC3\xAB\\T\xC3\xA9l\xC3\xA9" "chargements\\\xE6\x9D\xB1\xE4\xBA\xAC files\r\n", "noise", "0",
         "C:\\Users\\Zo\xC3\xAB\\T\xC3\xA9l\xC3\xA9" "chargements\\\xE6\x9D\xB1\xE4\xBA\xAC files", nullptr},
        {"", "", "0", "", nullptr},  // cancelled
        {"D:\\half", "Exception", "1", "", "exit status 1"},
    };
    size_t expected = 0;
    for (const auto& c : cases) {
        ScopedWinEnv out("TOLVANE_FAKE_POWERSHELL_STDOUT", c.stdoutText);
        ScopedWinEnv err("TOLVANE_FAKE_POWERSHELL_STDERR", c.stderrText);
        ScopedWinEnv exit("TOLVANE_FAKE_POWERSHELL_EXIT", c.exitCode);
        std::string folder = "stale";
        const Status status = showFolderPicker(folder);
        EXPECT_EQ(folder, c.wantFolder);
        EXPECT_EQ(status ? status->message : "(none)", c.wantError ? c.wantError : "(none)");
        EXPECT_EQ(withoutProgram(runs(++expected).back().argv()), powershellArgv(folderPickerScript()));
    }
}

TEST_F(FakeDesktop, OpenURLHandsTheAddressToTheShellHandler) {
    const std::string address = "https://tolvane.example/help?a=1&b=two words#\"x\"";
    EXPECT_FALSE(openURL(address));
    const FakeRun run = runs(1)[0];
    EXPECT_EQ(withoutProgram(run.argv()),
              (std::vector<std::string>{"(program)", "url.dll,FileProtocolHandler", address}));
    EXPECT_EQ(platform::pathFromUtf8(run.program).filename(), "rundll32.exe");
}

TEST_F(FakeDesktop, MissingPowerShellIsAFailureNotADecoy) {
    ScopedWinEnv path("PATH", platform::fromWide((dir_.path() / "empty").wstring()));
    std::string folder;
    const Status status = showFolderPicker(folder);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->message, "exec: \"powershell\": executable file not found in PATH");
    EXPECT_FALSE(askUserConfirm("question?"));
    EXPECT_TRUE(openURL("https://tolvane.example/"));
    EXPECT_TRUE(test::fakeRuns(records_).empty());
}

}  // namespace
}  // namespace tolvane
