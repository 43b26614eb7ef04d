#pragma once

// Helpers of the Windows tests: scoped environment changes, the fake programs' records,
// and starting a child with chosen standard handles.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test {

// Sets (or with nullopt removes) a variable of this process's environment, which started
// children inherit, and restores it when destroyed. Values are UTF-8.
class ScopedWinEnv {
public:
    ScopedWinEnv(const std::string& name, std::optional<std::string> value);
    ~ScopedWinEnv();
    ScopedWinEnv(const ScopedWinEnv&) = delete;
    ScopedWinEnv& operator=(const ScopedWinEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// The folder of the running test program, where the helper programs are built.
std::filesystem::path testProgramDir();

// One run of the fake program (tests/windows/fake_program.cpp).
struct FakeRun {
    std::string program;      // its own full path, UTF-8
    std::string commandLine;  // GetCommandLineW() as it received it, UTF-8
    std::string caRoot;       // its CAROOT variable, UTF-8; empty when unset
    // The command line split by the system's own CommandLineToArgvW, program name first.
    std::vector<std::string> argv() const;
};

// The runs recorded in `folder` so far, in start order.
std::vector<FakeRun> fakeRuns(const std::filesystem::path& folder);
// Waits until at least `count` runs are recorded; returns them.
std::vector<FakeRun> waitForFakeRuns(const std::filesystem::path& folder, size_t count);

// Copies the fake program into `folder` under `name` (e.g. "powershell.exe").
void installFake(const std::filesystem::path& folder, const std::string& name);

// Runs `program` with `args` (quoted as the product quotes them) and waits; standard input
// is the null device, standard output and error go to `output` unless `withoutStderr`,
// which starts it with no standard error handle at all. Returns the exit status.
int runChild(const std::filesystem::path& program, const std::vector<std::string>& args, std::string& output,
             bool withoutStderr = false);

}  // namespace tolvane::test
