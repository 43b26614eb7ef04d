#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "platform/tray/tray.h"

namespace tolvane::platform {
namespace {

// Sessions without a display keep the whole menu logic: the model takes every change,
// the ready and exit callbacks run as with an icon, and the loop waits for a quit request.
class HeadlessTray final : public Tray {
public:
    void run(std::function<void()> onReady, std::function<void()> onExit) override {
        log::line("No display found: running without a tray icon; send SIGINT or SIGTERM to quit");
        {
            std::jthread ready([&] {
                if (onReady) onReady();
            });
            std::unique_lock lock(loopMu_);
            cv_.wait(lock, [&] { return quit_; });
        }
        if (onExit) onExit();
    }

protected:
    void quitRequestedOnce() override {
        {
            std::lock_guard lock(loopMu_);
            quit_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex loopMu_;
    std::condition_variable cv_;
    bool quit_ = false;
};

}  // namespace

std::unique_ptr<Tray> makeHeadlessTray() { return std::make_unique<HeadlessTray>(); }

}  // namespace tolvane::platform
