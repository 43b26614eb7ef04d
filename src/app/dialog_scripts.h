#pragma once

#include <string>
#include <string_view>
#include <vector>

// The Windows dialogs are short PowerShell scripts. They are built here, as plain text,
// so every OS can test them; the process layer puts them on the command line.
namespace tolvane {

// "-NoProfile", "-Sta", "-Command", script.
std::vector<std::string> powershellArgs(const std::string& script);

std::string folderPickerScript();
std::string confirmScript(std::string_view question);
std::string alertScript(std::string_view title, std::string_view message);
std::string notificationScript(std::string_view title, std::string_view message);

// A PowerShell single-quoted literal: nothing inside is interpreted, and each
// single-quote character (' and U+2018 to U+201B, which PowerShell treats alike) is
// doubled.
std::string powershellLiteral(std::string_view text);

// The text for a %q placeholder: in double quotes when PowerShell reads it back
// unchanged that way, else (the text holds $, `, a backslash, a double quote or a
// control character) as a single-quoted literal.
std::string powershellQuoted(std::string_view text);

}  // namespace tolvane
