#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/gate.h"
#include "platform/tray/tray.h"
#include "support/fixtures.h"

namespace tolvane::test {

// A tray that a test clicks. Clicks go through the facility's own channel, so a click
// while the handler is busy is dropped exactly as on screen.
class FakeTray final : public platform::Tray {
public:
    void run(std::function<void()> onReady, std::function<void()> onExit) override {
        {
            std::jthread ready([&] { onReady(); });
            std::unique_lock lock(loopMu_);
            cv_.wait(lock, [&] { return quit_; });
        }
        onExit();
    }

    // Clicks the item with this title; false when the click was dropped.
    bool click(const std::string& title) { return deliverClick(idOf(title)); }
    // Waits until the click handler is idle, then clicks.
    bool clickWhenIdle(const std::string& title) {
        if (!waitFor([&] { return clicks().receiverWaiting(); })) return false;
        return click(title);
    }
    platform::TrayMenuEntry entry(const std::string& title) const { return item(idOf(title)); }
    int idOf(const std::string& title) const {
        for (const auto& e : menu()) {
            if (!e.separator && (e.title == title || (title == "status" && e.id == 1))) return e.id;
        }
        return 0;
    }
    std::string status() const { return item(1).title; }
    // Every tooltip set, in order.
    std::vector<std::string> tooltips() const {
        std::lock_guard lock(loopMu_);
        return tooltips_;
    }

protected:
    void tooltipChanged() override {
        std::string now = tooltip();
        std::lock_guard lock(loopMu_);
        tooltips_.push_back(std::move(now));
    }
    void quitRequestedOnce() override {
        {
            std::lock_guard lock(loopMu_);
            quit_ = true;
        }
        cv_.notify_all();
    }

private:
    mutable std::mutex loopMu_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::vector<std::string> tooltips_;
};

using tolvane::Gate;

// A bridge server that records what the controller does with it.
struct ServerJournal {
    std::mutex mu;
    std::vector<std::string> events;  // "start <port> <folder>", "stop <folder>"
    int failStarts = 0;               // the next this-many starts fail
    std::shared_ptr<Gate> startGate;  // when set, starts wait at it

    void add(std::string event) {
        std::lock_guard lock(mu);
        events.push_back(std::move(event));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return events;
    }
};

class FakeServer final : public BridgeService {
public:
    FakeServer(std::shared_ptr<ServerJournal> journal, std::string folder)
        : journal_(std::move(journal)), folder_(std::move(folder)) {}
    Status Start(int port) override {
        std::shared_ptr<Gate> gate;
        bool fail = false;
        {
            std::lock_guard lock(journal_->mu);
            gate = journal_->startGate;
            if (journal_->failStarts > 0) {
                journal_->failStarts--;
                fail = true;
            }
        }
        if (gate) gate->wait();
        journal_->add("start " + std::to_string(port) + " " + folder_);
        if (fail) return makeError("listen tcp 127.0.0.1:" + std::to_string(port) + ": refused by test");
        return std::nullopt;
    }
    void Stop() override { journal_->add("stop " + folder_); }

private:
    std::shared_ptr<ServerJournal> journal_;
    std::string folder_;
};

inline ServerFactory fakeServerFactory(std::shared_ptr<ServerJournal> journal) {
    return [journal](std::shared_ptr<Downloader> downloader,
                     std::shared_ptr<ProgressRelay>) -> std::shared_ptr<BridgeService> {
        return std::make_shared<FakeServer>(journal, downloader->downloadPath());
    };
}

}  // namespace tolvane::test
