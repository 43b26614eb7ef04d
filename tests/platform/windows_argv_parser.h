#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::test {

// Splits a Windows command line the way CommandLineToArgvW documents it, written from
// that description alone so it can check our quoting independently:
//   - the first element is the program name: up to the next double quote when it starts
//     with one (no backslash processing), else up to the first space or tab;
//   - then arguments are separated by spaces and tabs outside quoted parts;
//   - 2n backslashes + quote: n backslashes, and the quote opens/closes a quoted part;
//   - 2n+1 backslashes + quote: n backslashes and a literal quote;
//   - backslashes not followed by a quote are literal.
inline std::vector<std::string> parseWindowsCommandLine(std::string_view line) {
    std::vector<std::string> argv;
    size_t i = 0;
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };

    std::string program;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && !isBlank(line[i])) program.push_back(line[i++]);
    }
    argv.push_back(program);

    for (;;) {
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool inQuotes = false;
        while (i < line.size()) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg.push_back('"');
                } else {
                    inQuotes = !inQuotes;
                }
                ++i;
                continue;
            }
            arg.append(backslashes, '\\');
            if (i >= line.size()) break;
            if (isBlank(line[i]) && !inQuotes) break;
            arg.push_back(line[i++]);
        }
        argv.push_back(arg);
    }
    return argv;
}

}  // namespace tolvane::test
