#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/windows_argv_parser.h"

namespace tolvane::platform {
namespace {

using test::parseWindowsCommandLine;

void expectRoundTrip(const std::string& program, const std::vector<std::string>& args) {
    const std::string line = buildWindowsCommandLine(program, args);
    std::vector<std::string> want{program};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(parseWindowsCommandLine(line), want) << "command line: " << line;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"-NoProfile", "-NoProfile"},
        {"C:\\dir\\", "C:\\dir\\"},                  // no quoting: backslashes stay literal
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},                // backslash before a quote doubled, plus one
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // trailing backslash doubled
        {"line\nbreak", "\"line\nbreak\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.want) << c.in;
}

TEST(WindowsCommandLine, ScriptsArriveUnchanged) {
    const std::string program = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    const std::vector<std::string> scripts = {
        "Add-Type -AssemblyName PresentationFramework; $r = [System.Windows.MessageBox]::Show(\"Enable HTTPS "
        "requires mkcert. Install it via Homebrew now?\", 'Tolvane Bridge', 'OKCancel', 'Question'); if ($r -eq "
        "'OK') { Write-Output 'OK' }",
        "[System.Windows.MessageBox]::Show('brew failed: exit status 1\n\"C:\\path\\\" $HOME `n it''s', "
        "'Enable HTTPS failed', 'OK', 'Information')",
        "ends with backslash \\",
        "ends with two \\\\",
        "\\\"leading escaped quote",
        "\"\"",
        "tab\there",
        "C:\\Users\\me\\Downloads\\Tolvane\\",
    };
    for (const auto& script : scripts) expectRoundTrip(program, {"-NoProfile", "-Sta", "-Command", script});
    expectRoundTrip("C:\\Program Files\\mkcert\\mkcert.exe",
                    {"-cert-file", "C:\\Users\\A B\\AppData\\Roaming\\Tolvane Bridge\\certs\\localhost.pem",
                     "-key-file", "", "localhost", "127.0.0.1", "::1"});
}

TEST(WindowsCommandLine, RandomArgumentsRoundTrip) {
    std::mt19937 rng(20240613);
    const std::string alphabet[] = {"a", "\\", "\"", " ", "\t", "\n", "$", "'", "`", "\xc3\xa9"};
    std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
    std::uniform_int_distribution<int> length(0, 10);
    std::uniform_int_distribution<int> count(0, 4);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> args(static_cast<size_t>(count(rng)));
        for (auto& arg : args) {
            for (int k = length(rng); k > 0; --k) arg += alphabet[pick(rng)];
        }
        expectRoundTrip("C:\\Tools\\x.exe", args);
        if (HasFailure()) break;
    }
}

TEST(WindowsLookup, PathTimesPathextNeverTheWorkingFolder) {
    const auto got = windowsLookupCandidates("mkcert", "C:\\Tools;;.;relative\\bin;\"C:\\Program Files\\Go\\bin\";\\\\srv\\share\\",
                                             ".COM;.EXE");
    const std::vector<std::string> want = {
        "C:\\Tools\\mkcert.com",
        "C:\\Tools\\mkcert.exe",
        "C:\\Program Files\\Go\\bin\\mkcert.com",
        "C:\\Program Files\\Go\\bin\\mkcert.exe",
        "\\\\srv\\share\\mkcert.com",
        "\\\\srv\\share\\mkcert.exe",
    };
    EXPECT_EQ(got, want);
}

TEST(WindowsLookup, KnownExtensionIsTriedAsItStandsAndDefaultsApply) {
    EXPECT_EQ(windowsLookupCandidates("winget.EXE", "C:\\A", ""),
              (std::vector<std::string>{"C:\\A\\winget.EXE", "C:\\A\\winget.EXE.com", "C:\\A\\winget.EXE.exe",
                                        "C:\\A\\winget.EXE.bat", "C:\\A\\winget.EXE.cmd"}));
    EXPECT_EQ(windowsLookupCandidates("notes.txt", "C:\\A", ".exe"), (std::vector<std::string>{"C:\\A\\notes.txt.exe"}));
    // A name with a folder part is not searched for in PATH.
    EXPECT_EQ(windowsLookupCandidates(".\\mkcert", "C:\\A", ".exe"), (std::vector<std::string>{".\\mkcert.exe"}));
    EXPECT_TRUE(windowsLookupCandidates("", "C:\\A", ".exe").empty());
    EXPECT_TRUE(windowsLookupCandidates("mkcert", "", ".exe").empty());
}

TEST(WindowsLookup, BatchFilesRefuseArgumentsCmdWouldInterpret) {
    EXPECT_FALSE(batchFileArgsUnsafe("C:\\T\\choco.CMD", {"install", "mkcert", "-y"}));
    EXPECT_TRUE(batchFileArgsUnsafe("C:\\T\\mkcert.Bat", {"-cert-file", "C:\\Users\\A&B\\localhost.pem"}));
    EXPECT_TRUE(batchFileArgsUnsafe("C:\\T\\x.cmd", {"%PATH%"}));
    EXPECT_FALSE(batchFileArgsUnsafe("C:\\T\\powershell.exe", {"-Command", "& { $x = '%PATH%' | Out-Null }"}));
}

}  // namespace
}  // namespace tolvane::platform
