#pragma once

#include <functional>
#include <memory>
#include <string>

// Turns the first interrupt or termination signal into one call of a handler, on a
// thread of its own. Later signals are taken and ignored while the watcher lives, so
// they cannot kill the process in the middle of its quit sequence.
// Registering and handling are two steps: a signal that arrives in between is held and
// handed over by `watch`, so the process can take signals before it is ready to act on them.
namespace tolvane {

class SignalWatcher {
public:
    // Registers for SIGINT and SIGTERM at once.
    SignalWatcher();
    // Starts the thread that calls `onSignal` with the signal's name ("interrupt",
    // "terminated"), at once for a signal that came before. Called once.
    void watch(std::function<void(const std::string& name)> onSignal);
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
