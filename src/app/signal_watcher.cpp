#include "app/signal_watcher.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstring>
#include <thread>

namespace tolvane {

// Asio's signal_set hands signals over through a self-pipe, so the handler runs as
// ordinary code on the watcher's thread, on every OS.
struct SignalWatcher::State {
    boost::asio::io_context io;
    boost::asio::signal_set signals{io, SIGINT, SIGTERM};
    std::jthread thread;
};

SignalWatcher::SignalWatcher() : state_(std::make_unique<State>()) {}

void SignalWatcher::watch(std::function<void(const std::string& name)> onSignal) {
    state_->signals.async_wait([onSignal = std::move(onSignal)](const boost::system::error_code& ec, int signal) {
        if (!ec && onSignal) onSignal(signalName(signal));
    });
    state_->thread = std::jthread([state = state_.get()] { state->io.run(); });
}

SignalWatcher::~SignalWatcher() {
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::string signalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "terminated";
        default:
            return "signal " + std::to_string(signal);
    }
}

}  // namespace tolvane
