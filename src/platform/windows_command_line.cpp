#include "platform/windows_command_line.h"

#include "common/strings.h"

namespace tolvane::platform {
namespace {

std::vector<std::string> executableExtensions(std::string_view pathextEnv) {
    std::vector<std::string> exts;
    while (!pathextEnv.empty()) {
        const size_t semi = pathextEnv.find(';');
        const std::string_view ext = trimSpace(pathextEnv.substr(0, semi));
        if (!ext.empty() && ext.front() == '.') exts.push_back(toLowerAscii(ext));
        if (semi == std::string_view::npos) break;
        pathextEnv.remove_prefix(semi + 1);
    }
    if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
    return exts;
}

bool isAbsoluteWindowsPath(std::string_view dir) {
    const auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (dir.size() >= 3 && dir[1] == ':' && sep(dir[2])) return true;  // C:\...
    return dir.size() >= 2 && sep(dir[0]) && sep(dir[1]);               // \\server\share
}

void addVariants(const std::string& base, const std::vector<std::string>& exts, std::vector<std::string>& out) {
    const size_t dot = base.find_last_of('.');
    const size_t lastSep = base.find_last_of("\\/:");
    if (dot != std::string::npos && (lastSep == std::string::npos || dot > lastSep)) {
        const std::string ext = toLowerAscii(std::string_view(base).substr(dot));
        for (const auto& known : exts) {
            if (ext == known) {
                out.push_back(base);
                break;
            }
        }
    }
    for (const auto& ext : exts) out.push_back(base + ext);
}

}  // namespace

std::string quoteWindowsArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out;
    out.reserve(arg.size() + 2);
    out.push_back('"');
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Backslashes before the closing quote would otherwise escape it.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string buildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line;
    line.push_back('"');
    line.append(program);
    line.push_back('"');
    for (const auto& arg : args) {
        line.push_back(' ');
        line += quoteWindowsArg(arg);
    }
    return line;
}

std::vector<std::string> windowsLookupCandidates(std::string_view name, std::string_view pathEnv,
                                                 std::string_view pathextEnv) {
    const std::vector<std::string> exts = executableExtensions(pathextEnv);
    std::vector<std::string> out;
    if (name.empty()) return out;
    if (name.find_first_of("\\/:") != std::string_view::npos) {
        addVariants(std::string(name), exts, out);
        return out;
    }
    while (!pathEnv.empty()) {
        const size_t semi = pathEnv.find(';');
        std::string_view dir = pathEnv.substr(0, semi);
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        if (isAbsoluteWindowsPath(dir)) {
            std::string base(dir);
            if (base.back() != '\\' && base.back() != '/') base.push_back('\\');
            base.append(name);
            addVariants(base, exts, out);
        }
        if (semi == std::string_view::npos) break;
        pathEnv.remove_prefix(semi + 1);
    }
    return out;
}

bool batchFileArgsUnsafe(std::string_view path, const std::vector<std::string>& args) {
    const std::string lower = toLowerAscii(path);
    const auto endsWith = [&](std::string_view ext) {
        return lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0;
    };
    if (!endsWith(".bat") && !endsWith(".cmd")) return false;
    for (const auto& arg : args) {
        if (arg.find_first_of("%!^&|<>()\"\r\n") != std::string::npos) return true;
    }
    return false;
}

}  // namespace tolvane::platform
