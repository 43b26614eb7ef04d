/*
 * Checks the PowerShell text built for desktop dialogs without running PowerShell. Scripts around
 * plain text are compared with expected strings, while text that needs quoting is read back by a
 * small parser that follows PowerShell's single-quote rule and must equal the original bytes. The
 * parser moves an offset past each literal it reads, so the next check starts exactly where that
 * literal ended.
 */
#include "app/dialog_scripts.h"

#include <gtest/gtest.h>

#include <optional>

namespace tolvane {
namespace {

// The caller must keep i below s.size(), since s[i] is read first. len is written just on a match:
// 1 for the ASCII quote, 3 for the UTF-8 bytes of U+2018 to U+201B.
bool isSingleQuote(std::string_view s, std::size_t i, std::size_t& len) {
    if (s[i] == '\'') return (len = 1), true;
    if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size()) {
        // Where char is signed, a byte such as 0x98 is negative and would fail the range test
        // without this cast.
        const auto c = static_cast<unsigned char>(s[i + 2]);
        if (c >= 0x98 && c <= 0x9B) return (len = 3), true;
    }
    return false;
}

// Reads a PowerShell single-quoted literal starting at `at` the way PowerShell's
// tokenizer does: any single-quote character ends it unless another single-quote
// character follows, which then stands for itself. Returns the text and moves `at`.
std::optional<std::string> readLiteral(std::string_view s, std::size_t& at) {
    std::size_t len = 0;
    if (at >= s.size() || !isSingleQuote(s, at, len)) return std::nullopt;
    at += len;
    std::string out;
    while (at < s.size()) {
        if (isSingleQuote(s, at, len)) {
            std::size_t next = 0;
            // In 'a''b' the quote at offset 2 has another at 3, so one quote is kept and reading
            // goes on at 4. The quote at 5 has no follower, so the literal ends with at = 6.
            if (at + len < s.size() && isSingleQuote(s, at + len, next)) {
                out.append(s.substr(at + len, next));
                at += len + next;
                continue;
            }
            at += len;
            return out;
        }
        out.push_back(s[at++]);
    }
    return std::nullopt;  // unterminated
}

TEST(DialogScripts, PowerShellGetsFourArgumentsInOrder) {
    EXPECT_EQ(powershellArgs("x"), (std::vector<std::string>{"-NoProfile", "-Sta", "-Command", "x"}));
}

TEST(DialogScripts, FixedScriptsAreExact) {
    EXPECT_EQ(confirmScript("mkcert is not installed. Install it now?"),
              "Add-Type -AssemblyName PresentationFramework; $r = [System.Windows.MessageBox]::Show("
              "\"mkcert is not installed. Install it now?\", 'Tolvane Bridge', 'OKCancel', 'Question'); "
              "if ($r -eq 'OK') { Write-Output 'OK' }");
    // The script sleeps 3500 ms, longer than the 3000 ms asked for the balloon, before it disposes
    // of the icon that shows it.
    EXPECT_EQ(notificationScript("HTTPS enabled", "Tolvane Bridge now serves on https://127.0.0.1:8765"),
              "Add-Type -AssemblyName System.Windows.Forms; $ni = New-Object System.Windows.Forms.NotifyIcon; "
              "$ni.Icon = [System.Drawing.SystemIcons]::Information; $ni.BalloonTipTitle = \"HTTPS enabled\"; "
              "$ni.BalloonTipText = \"Tolvane Bridge now serves on https://127.0.0.1:8765\"; $ni.Visible = $true; "
              "$ni.ShowBalloonTip(3000); Start-Sleep -Milliseconds 3500; $ni.Dispose()");
    const std::string picker = folderPickerScript();
    EXPECT_TRUE(picker.starts_with("[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "));
    EXPECT_TRUE(picker.ends_with(
        "Add-Type -AssemblyName System.Windows.Forms; $f = New-Object System.Windows.Forms.FolderBrowserDialog; "
        "$f.Description = 'Select download folder for Tolvane Bridge:'; if ($f.ShowDialog() -eq "
        "[System.Windows.Forms.DialogResult]::OK) { [Console]::WriteLine($f.SelectedPath) }"));
}

TEST(DialogScripts, AlertKeepsEveryCharacterOfTitleAndMessage) {
    // Some string literals are split because a hex escape takes in every hex digit after it:
    // unsplit, the d of "double" would join \x9C.
    const struct {
        std::string title;
        std::string message;
    } cases[] = {
        {"Enable HTTPS failed", "mkcert not installed"},
        {"Enable HTTPS failed", "cost $HOME $(Remove-Item C:\\) ${env:PATH} `n `$ done"},
        {"it's", "don't 'quote' ''twice''"},
        {"\xE2\x80\x98typo\xE2\x80\x99", "\xE2\x80\x9A" "low\xE2\x80\x9B and \xE2\x80\x9C" "double\xE2\x80\x9D \"plain\""},
        {"lines", "first line\nsecond line\r\nthird\ttabbed\\end\\"},
        {"", ""},
        {"'", "'"},
        {"trailing backslash\\", "brew: Error: 'mkcert' \"failed\"\n  exit status 1\\"},
    };
    for (const auto& c : cases) {
        const std::string script = alertScript(c.title, c.message);
        const std::string head = "Add-Type -AssemblyName PresentationFramework; [System.Windows.MessageBox]::Show(";
        ASSERT_TRUE(script.starts_with(head)) << script;
        std::size_t at = head.size();
        // The script puts the message before the title, the reverse of alertScript's parameters.
        EXPECT_EQ(readLiteral(script, at), c.message) << script;
        ASSERT_EQ(script.substr(at, 2), ", ");
        at += 2;
        EXPECT_EQ(readLiteral(script, at), c.title) << script;
        EXPECT_EQ(script.substr(at), ", 'OK', 'Information') | Out-Null") << script;
    }
}

TEST(DialogScripts, EverySingleQuoteKindIsDoubled) {
    EXPECT_EQ(powershellLiteral("a'b"), "'a''b'");
    EXPECT_EQ(powershellLiteral("\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9B"),
              "'\xE2\x80\x98\xE2\x80\x98\xE2\x80\x99\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'");
    // U+201C and U+201D are double quotes: no special meaning inside single quotes.
    EXPECT_EQ(powershellLiteral("\xE2\x80\x9C$x`\""), "'\xE2\x80\x9C$x`\"'");
}

TEST(DialogScripts, QuotedPlaceholderFallsBackToALiteralWhenDoubleQuotesWouldChangeTheText) {
    EXPECT_EQ(powershellQuoted("Install mkcert now?"), "\"Install mkcert now?\"");
    for (std::string text : {"cost $5", "tick `", "say \"hi\"", "C:\\dir", "two\nlines", "\xE2\x80\x9Cq\xE2\x80\x9D"}) {
        const std::string quoted = powershellQuoted(text);
        std::size_t at = 0;
        // readLiteral returns nothing for text that opens with a double quote, so a match also
        // proves the fallback was taken. The check on at then rules out anything after the closing
        // quote.
        EXPECT_EQ(readLiteral(quoted, at), text) << quoted;
        EXPECT_EQ(at, quoted.size());
    }
}

}  // namespace
}  // namespace tolvane
