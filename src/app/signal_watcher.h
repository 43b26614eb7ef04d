#pragma once

#include <functional>
#include <memory>
#include <string>

// Turns the first interrupt or termination signal into one call of a handler, on a
// thread of its own. Later signals are taken and ignored while the watcher lives, so
// they cannot kill the process in the middle of its quit sequence.
namespace tolvane {

class SignalWatcher {
public:
    // Registers for SIGINT and SIGTERM at once; `onSignal` gets the signal's name
    // ("interrupt", "terminated").
    explicit SignalWatcher(std::function<void(const std::string& name)> onSignal);
    // Ends the waiting thread; the signals get their default handling back.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string signalName(int signal);

}  // namespace tolvane
