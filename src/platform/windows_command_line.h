#pragma once

#include <string>
#include <string_view>
#include <vector>

// Windows command lines and program lookup as plain functions, so they are built and
// tested on every OS. Windows hands a child one command-line string; the child splits it
// by the rules CommandLineToArgvW (and the C runtime) parse:
//   - arguments are separated by spaces and tabs outside double quotes;
//   - 2n backslashes before a double quote give n backslashes and the quote opens or
//     closes a quoted part; 2n+1 backslashes before a quote give n backslashes and a
//     literal quote; backslashes not before a quote are literal;
//   - the program name (first element) ends at the next quote when it starts with one,
//     with no backslash processing.
namespace tolvane::platform {

// One argument quoted so that it parses back unchanged: left bare when it has no white
// space or double quote (and is not empty), else wrapped in double quotes with every
// quote escaped and the backslashes before a quote, and before the closing quote, doubled.
std::string quoteWindowsArg(std::string_view arg);

// The full command line: the program path in double quotes, then each argument quoted.
std::string buildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// The file names to try, in order, when looking `name` up: in each absolute PATH directory
// (';'-separated, surrounding quotes removed; empty and relative entries are skipped, the
// working folder never counts), the name itself when its extension is one PATHEXT lists,
// then the name with each PATHEXT extension. A name with a '\\', '/' or ':' is not
// searched for; only its own variants are tried. PATHEXT empty means ".com;.exe;.bat;.cmd".
std::vector<std::string> windowsLookupCandidates(std::string_view name, std::string_view pathEnv,
                                                 std::string_view pathextEnv);

// Whether `args` cannot be handed safely to the batch file `path` (a ".bat" or ".cmd" name):
// Windows runs batch files through cmd.exe, which reads the command line by its own rules
// (%VAR% expansion, & | < > ( ) ^ !), so no quoting keeps such characters inert. False for
// any other program.
bool batchFileArgsUnsafe(std::string_view path, const std::vector<std::string>& args);

}  // namespace tolvane::platform
