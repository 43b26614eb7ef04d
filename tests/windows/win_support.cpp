#include "windows/win_support.h"

#include <shellapi.h>

#include <stdexcept>

#include "platform/os_paths.h"
#include "platform/utf16.h"
#include "platform/windows_command_line.h"
#include "support/fixtures.h"

namespace tolvane::test {

using platform::fromWide;
using platform::toWide;

namespace {

std::optional<std::wstring> readEnv(const std::wstring& name) {
    const DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    value.resize(::GetEnvironmentVariableW(name.c_str(), value.data(), n));
    return value;
}

}  // namespace

ScopedWinEnv::ScopedWinEnv(const std::string& name, std::optional<std::string> value)
    : name_(toWide(name)), old_(readEnv(name_)) {
    ::SetEnvironmentVariableW(name_.c_str(), value ? toWide(*value).c_str() : nullptr);
}

ScopedWinEnv::~ScopedWinEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

std::filesystem::path testProgramDir() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return std::filesystem::path(buffer).parent_path();
}

std::vector<std::string> FakeRun::argv() const {
    int argc = 0;
    wchar_t** parts = ::CommandLineToArgvW(toWide(commandLine).c_str(), &argc);
    std::vector<std::string> out;
    for (int i = 0; parts != nullptr && i < argc; ++i) out.push_back(fromWide(parts[i]));
    if (parts != nullptr) ::LocalFree(parts);
    return out;
}

std::vector<FakeRun> fakeRuns(const std::filesystem::path& folder) {
    std::vector<FakeRun> runs;
    for (int n = 1;; ++n) {
        const auto path = folder / (std::to_string(n) + ".rec");
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) break;
        const std::string text = readFile(path);
        const auto lf = text.find('\n');
        const auto caRootPath = folder / (std::to_string(n) + ".caroot");
        const std::string caRoot = std::filesystem::exists(caRootPath, ec) ? readFile(caRootPath) : "";
        runs.push_back({text.substr(0, lf), lf == std::string::npos ? "" : text.substr(lf + 1), caRoot});
    }
    return runs;
}

std::vector<FakeRun> waitForFakeRuns(const std::filesystem::path& folder, size_t count) {
    waitFor([&] { return fakeRuns(folder).size() >= count; }, std::chrono::seconds(30));
    return fakeRuns(folder);
}

void installFake(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(testProgramDir() / "tolvane-fake-program.exe", folder / platform::pathFromUtf8(name),
                               std::filesystem::copy_options::overwrite_existing);
}

int runChild(const std::filesystem::path& program, const std::vector<std::string>& args, std::string& output,
             bool withoutStderr) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                     nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = writeEnd;
    si.hStdError = withoutStderr ? nullptr : writeEnd;
    const std::string programText = fromWide(program.wstring());
    std::wstring commandLine = toWide(platform::buildWindowsCommandLine(programText, args));
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    ::CloseHandle(writeEnd);
    ::CloseHandle(nul);
    if (!started) {
        ::CloseHandle(readEnd);
        throw std::runtime_error("CreateProcessW failed: " + std::to_string(::GetLastError()));
    }
    output.clear();
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) output.append(buffer, n);
    ::CloseHandle(readEnd);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    return static_cast<int>(code);
}

}  // namespace tolvane::test
