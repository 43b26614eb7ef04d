#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/strings.h"

extern char** environ;

namespace tolvane::platform {
namespace {

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Both ends are close-on-exec, so children started by other threads never inherit them.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

class SpawnFileActions {
public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

Error execError(std::string_view program, int err) {
    return makeError("exec: " + quote(program) + ": " + std::strerror(err));
}

// Whether `path` is a regular file that may be executed.
int checkExecutable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
    if (::access(path.c_str(), X_OK) != 0) return errno;
    return 0;
}

std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

Status waitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return makeError(std::string("wait: ") + std::strerror(errno));
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        return makeError(format("exit status %d", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        const char* name = ::strsignal(WTERMSIG(status));
        return makeError("signal: " + toLowerAscii(name != nullptr ? name : "unknown"));
    }
    return makeError("wait: unexpected child status");
}

// This process's environment with `env` laid over it; `storage` keeps the texts alive.
std::vector<char*> environmentWith(const EnvOverrides& env, std::vector<std::string>& storage) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : env) {
            replaced = replaced || (text.size() > name.size() && text.compare(0, name.size(), name) == 0 &&
                                    text[name.size()] == '=');
        }
        if (!replaced) storage.emplace_back(text);
    }
    for (const auto& [name, value] : env) storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    envp.reserve(storage.size() + 1);
    for (std::string& text : storage) envp.push_back(text.data());
    envp.push_back(nullptr);
    return envp;
}

enum class Capture { combined, stdoutOnly };

Status run(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env,
           std::string& output, Capture capture) {
    output.clear();
    std::string path;
    if (auto err = lookPath(program, path)) return err;

    Fd readEnd;
    Fd writeEnd;
    if (!makePipe(readEnd, writeEnd)) return makeError(std::string("pipe: ") + std::strerror(errno));

    SpawnFileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    if (capture == Capture::combined) {
        ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    // The caller may have blocked or ignored signals (a signal-waiting thread blocks
    // SIGINT/SIGTERM); the child starts with a clean slate.
    SpawnAttributes attr;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(attr.get(), &none);
    ::posix_spawnattr_setsigdefault(attr.get(), &all);
    ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv = argumentVector(program, args);
    std::vector<std::string> envStorage;
    std::vector<char*> envp;
    if (!env.empty()) envp = environmentWith(env, envStorage);
    pid_t pid = -1;
    const int spawnErr =
        ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), env.empty() ? environ : envp.data());
    writeEnd.reset();
    if (spawnErr != 0) return execError(path, spawnErr);

    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    readEnd.reset();
    return waitStatus(pid);
}

}  // namespace

Status lookPath(std::string_view name, std::string& found) {
    found.clear();
    if (name.empty()) return makeError("exec: no command");
    const std::string program(name);
    if (program.find('/') != std::string::npos) {
        if (const int err = checkExecutable(program)) return execError(program, err);
        found = program;
        return std::nullopt;
    }
    const char* pathEnv = std::getenv("PATH");
    std::string_view dirs = pathEnv != nullptr ? pathEnv : "";
    while (true) {
        const size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty or relative entry would mean the working folder: never searched.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate.push_back('/');
            candidate += program;
            if (checkExecutable(candidate) == 0) {
                found = std::move(candidate);
                return std::nullopt;
            }
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return makeError("exec: " + quote(program) + ": executable file not found in PATH");
}

Status runCombined(const std::string& program, const std::vector<std::string>& args, std::string& output,
                   ConsoleWindow) {
    return run(program, args, {}, output, Capture::combined);
}

Status runCombined(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env,
                   std::string& output) {
    return run(program, args, env, output, Capture::combined);
}

Status runStdout(const std::string& program, const std::vector<std::string>& args, std::string& output,
                 ConsoleWindow) {
    return run(program, args, {}, output, Capture::stdoutOnly);
}

// The child is started by a short-lived intermediate process that exits at once, so the
// child is adopted by init and nobody here has to wait for it: no zombie, no reaper thread.
// Between fork and exec only async-signal-safe calls are made; everything is prepared before.
Status startDetached(const std::string& program, const std::vector<std::string>& args, ConsoleWindow) {
    std::string path;
    if (auto err = lookPath(program, path)) return err;
    std::vector<char*> argv = argumentVector(program, args);
    char** envp = environ;

    Fd reportRead;
    Fd reportWrite;
    if (!makePipe(reportRead, reportWrite)) return makeError(std::string("pipe: ") + std::strerror(errno));

    const pid_t intermediate = ::fork();
    if (intermediate < 0) return makeError(std::string("fork: ") + std::strerror(errno));
    if (intermediate == 0) {
        const int fd = reportWrite.get();
        const pid_t child = ::fork();
        if (child != 0) {
            if (child < 0) {
                const int err = errno;
                (void)!::write(fd, &err, sizeof err);
            }
            ::_exit(0);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            if (devNull > STDERR_FILENO) ::close(devNull);
        }
        ::execve(path.c_str(), argv.data(), envp);
        const int err = errno;
        (void)!::write(fd, &err, sizeof err);
        ::_exit(127);
    }

    reportWrite.reset();
    Status waited = waitStatus(intermediate);
    // The report pipe closes without data once the child has executed the program.
    int err = 0;
    ssize_t n;
    do {
        n = ::read(reportRead.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) return execError(path, err);
    if (waited) return makeError("exec: " + quote(path) + ": " + waited->message);
    return std::nullopt;
}

}  // namespace tolvane::platform
