#include "app/dialog_scripts.h"

#include "common/strings.h"

namespace tolvane {

namespace {

// U+2018..U+201B in UTF-8: E2 80 98..9B.
bool singleQuoteAt(std::string_view text, std::size_t i, std::size_t& length) {
    if (text[i] == '\'') {
        length = 1;
        return true;
    }
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto third = static_cast<unsigned char>(text[i + 2]);
        if (third >= 0x98 && third <= 0x9B) {
            length = 3;
            return true;
        }
    }
    return false;
}

// Characters a PowerShell double-quoted string would not keep as they are, including
// the typographic double quotes U+201C..U+201E (E2 80 9C..9E) that end such a string.
bool needsLiteral(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c == '$' || c == '`' || c < 0x20 || c == 0x7f) return true;
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const auto third = static_cast<unsigned char>(text[i + 2]);
            if (third >= 0x9C && third <= 0x9E) return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> powershellArgs(const std::string& script) {
    return {"-NoProfile", "-Sta", "-Command", script};
}

std::string powershellLiteral(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        if (singleQuoteAt(text, i, length)) {
            out.append(text.substr(i, length));
            out.append(text.substr(i, length));
        } else {
            out.push_back(text[i]);
        }
        i += length;
    }
    out.push_back('\'');
    return out;
}

std::string powershellQuoted(std::string_view text) {
    return needsLiteral(text) ? powershellLiteral(text) : quote(text);
}

std::string folderPickerScript() {
    // The folder goes out as UTF-8 (without a byte-order mark) rather than in the console
    // code page, which cannot spell every folder name.
    return "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
           "Add-Type -AssemblyName System.Windows.Forms; "
           "$f = New-Object System.Windows.Forms.FolderBrowserDialog; "
           "$f.Description = 'Select download folder for Tolvane Bridge:'; "
           "if ($f.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { [Console]::WriteLine($f.SelectedPath) }";
}

std::string confirmScript(std::string_view question) {
    return "Add-Type -AssemblyName PresentationFramework; $r = [System.Windows.MessageBox]::Show(" +
           powershellQuoted(question) +
           ", 'Tolvane Bridge', 'OKCancel', 'Question'); if ($r -eq 'OK') { Write-Output 'OK' }";
}

std::string alertScript(std::string_view title, std::string_view message) {
    return "Add-Type -AssemblyName PresentationFramework; [System.Windows.MessageBox]::Show(" +
           powershellLiteral(message) + ", " + powershellLiteral(title) + ", 'OK', 'Information') | Out-Null";
}

std::string notificationScript(std::string_view title, std::string_view message) {
    return "Add-Type -AssemblyName System.Windows.Forms; $ni = New-Object System.Windows.Forms.NotifyIcon; "
           "$ni.Icon = [System.Drawing.SystemIcons]::Information; $ni.BalloonTipTitle = " +
           powershellQuoted(title) + "; $ni.BalloonTipText = " + powershellQuoted(message) +
           "; $ni.Visible = $true; $ni.ShowBalloonTip(3000); Start-Sleep -Milliseconds 3500; $ni.Dispose()";
}

}  // namespace tolvane
