#include "platform/process.h"

#include <cwchar>
#include <memory>
#include <string_view>

#include "common/strings.h"
#include "platform/environment.h"
#include "platform/win32_util.h"
#include "platform/windows_command_line.h"

namespace tolvane::platform {
namespace {

Error execError(std::string_view program, std::string_view reason) {
    return makeError("exec: " + quote(program) + ": " + std::string(reason));
}

bool isFile(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The null device, inheritable, for a child's standard input (and discarded output).
UniqueHandle openNullDevice() {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return UniqueHandle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The attribute list that limits what a child inherits to exactly the handles named, so
// children started by other threads at the same moment never hold our pipe ends.
class InheritList {
public:
    explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<unsigned char[]>(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            return;
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    ~InheritList() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::unique_ptr<unsigned char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// This process's environment block with `env` laid over it (names compared as Windows
// compares them, without regard to case), for CREATE_UNICODE_ENVIRONMENT.
std::wstring environmentWith(const EnvOverrides& env) {
    std::vector<std::wstring> names;
    std::wstring block;
    for (const auto& [name, value] : env) {
        names.push_back(toWide(name));
        block += names.back() + L"=" + toWide(value);
        block.push_back(L'\0');
    }
    if (wchar_t* strings = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            // Entries such as "=C:=C:\\dir" have a name that starts with '='.
            const size_t equals = text.find(L'=', 1);
            const std::wstring_view name = text.substr(0, equals);
            bool replaced = false;
            for (const std::wstring& other : names) {
                replaced = replaced || ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), other.data(),
                                                              static_cast<int>(other.size()), TRUE) == CSTR_EQUAL;
            }
            if (!replaced) {
                block += text;
                block.push_back(L'\0');
            }
        }
        ::FreeEnvironmentStringsW(strings);
    }
    block.push_back(L'\0');
    return block;
}

// Starts the program with the given standard handles and, when `env` names any, those
// variables in its environment; the process handle is returned.
Status spawn(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env, HANDLE in,
             HANDLE out, HANDLE err, ConsoleWindow console, UniqueHandle& process) {
    std::string path;
    if (auto lookErr = lookPath(program, path)) return lookErr;
    if (batchFileArgsUnsafe(path, args)) {
        return execError(path, "batch file arguments with special characters cannot be passed safely");
    }

    std::vector<HANDLE> inherited{in};
    if (out != in) inherited.push_back(out);
    if (err != in && err != out) inherited.push_back(err);
    InheritList inherit(inherited);
    if (inherit.get() == nullptr) return execError(path, windowsErrorText(::GetLastError()));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = inherit.get();

    // The full path found above is passed, so Windows never runs its own search (which
    // would look in the application's and the working folder first).
    const std::wstring application = toWide(path);
    std::wstring commandLine = toWide(buildWindowsCommandLine(path, args));
    std::wstring environment;
    // A program of the GUI subsystem ignores CREATE_NO_WINDOW: its own windows still show.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | (console == ConsoleWindow::hidden ? CREATE_NO_WINDOW : 0);
    if (!env.empty()) {
        environment = environmentWith(env);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                          environment.empty() ? nullptr : environment.data(), nullptr, &si.StartupInfo, &pi)) {
        return execError(path, windowsErrorText(::GetLastError()));
    }
    ::CloseHandle(pi.hThread);
    process.reset(pi.hProcess);
    return std::nullopt;
}

Status waitExit(const UniqueHandle& process) {
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
        return makeError("wait: " + windowsErrorText(::GetLastError()));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return makeError("wait: " + windowsErrorText(::GetLastError()));
    if (code != 0) return makeError(format("exit status %lu", static_cast<unsigned long>(code)));
    return std::nullopt;
}

enum class Capture { combined, stdoutOnly };

Status run(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env,
           std::string& output, Capture capture, ConsoleWindow console) {
    output.clear();
    UniqueHandle nul = openNullDevice();
    if (!nul) return makeError("open NUL: " + windowsErrorText(::GetLastError()));

    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle readEnd;
    UniqueHandle writeEnd;
    if (!::CreatePipe(readEnd.out(), writeEnd.out(), &sa, 0)) {
        return makeError("CreatePipe() failed: " + windowsErrorText(::GetLastError()));
    }
    ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);

    UniqueHandle process;
    const HANDLE errTarget = capture == Capture::combined ? writeEnd.get() : nul.get();
    if (auto err = spawn(program, args, env, nul.get(), writeEnd.get(), errTarget, console, process)) return err;
    // Only the child holds the write end now, so the read ends when the child (and any
    // program it passed the handle on to) is done.
    writeEnd.reset();
    nul.reset();

    char buffer[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(readEnd.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
        output.append(buffer, n);
    }
    return waitExit(process);
}

}  // namespace

Status lookPath(std::string_view name, std::string& found) {
    found.clear();
    if (name.empty()) return makeError("exec: no command");
    for (const std::string& candidate : windowsLookupCandidates(name, getEnv("PATH"), getEnv("PATHEXT"))) {
        if (isFile(candidate)) {
            found = candidate;
            return std::nullopt;
        }
    }
    if (name.find_first_of("\\/:") != std::string_view::npos) return execError(name, "file does not exist");
    return makeError("exec: " + quote(name) + ": executable file not found in PATH");
}

Status runCombined(const std::string& program, const std::vector<std::string>& args, std::string& output,
                   ConsoleWindow console) {
    return run(program, args, {}, output, Capture::combined, console);
}

Status runCombined(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env,
                   std::string& output) {
    return run(program, args, env, output, Capture::combined, ConsoleWindow::shown);
}

Status runStdout(const std::string& program, const std::vector<std::string>& args, std::string& output,
                 ConsoleWindow console) {
    return run(program, args, {}, output, Capture::stdoutOnly, console);
}

// Windows keeps no zombies: closing our handles is all the bookkeeping a started child needs.
Status startDetached(const std::string& program, const std::vector<std::string>& args, ConsoleWindow console) {
    UniqueHandle nul = openNullDevice();
    if (!nul) return makeError("open NUL: " + windowsErrorText(::GetLastError()));
    UniqueHandle process;
    return spawn(program, args, {}, nul.get(), nul.get(), nul.get(), console, process);
}

}  // namespace tolvane::platform
