#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "platform/tray/tray.h"

namespace tolvane::platform {
namespace {

// Sessions without a display keep the whole menu logic: the model takes every change,
// the ready and exit callbacks run as with an icon, and the loop waits for a quit request.
class HeadlessTray final : public Tray {
public:
    explicit HeadlessTray(std::string notice) : notice_(std::move(notice)) {}

    void run(std::function<void()> onReady, std::function<void()> onExit) override {
        log::line(notice_);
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
    const std::string notice_;
    std::mutex loopMu_;
    std::condition_variable cv_;
    bool quit_ = false;
};

}  // namespace

std::unique_ptr<Tray> makeHeadlessTray() {
    return makeHeadlessTray("No display found: running without a tray icon; send SIGINT or SIGTERM to quit");
}

std::unique_ptr<Tray> makeHeadlessTray(std::string notice) { return std::make_unique<HeadlessTray>(std::move(notice)); }

}  // namespace tolvane::platform
