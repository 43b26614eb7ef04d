#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The notification-area facility: an icon with a tooltip and a popup menu, driven by a
// loop on the main thread. One implementation per platform (Win32, AppIndicator,
// headless), chosen when the program is built and, on Linux, when it starts.
//
// Threads: `run` is called from the main thread and owns the OS objects; every other
// operation may be called from any thread. The facility keeps the menu model under its
// own lock and hands each change to the UI thread, where it shows at once.
namespace tolvane::platform {

// One menu entry as the model holds it.
struct TrayMenuEntry {
    int id = 0;
    bool separator = false;
    std::string title;
    std::string tooltip;
    bool enabled = true;
    bool checked = false;
    // A submenu's own entry: it opens its children and is never clicked itself.
    bool submenu = false;
    // 0: the top-level menu; else the id of the submenu entry this one belongs to.
    int parent = 0;
};

// Hands clicks to one waiting receiver. A click offered while nobody waits is dropped,
// not queued: a user who clicks while the handler is busy with an earlier click gets
// nothing for it.
class ClickChannel {
public:
    // Blocks until a click is handed over (its item id) or the channel is closed (none).
    std::optional<int> wait();
    // Hands `id` to the waiting receiver; false (and dropped) when nobody waits.
    bool offer(int id);
    // Wakes the receiver for good; later waits return at once.
    void close();
    // True while a receiver is blocked in wait() (for tests that must not race a click).
    bool receiverWaiting() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool waiting_ = false;
    bool closed_ = false;
    std::optional<int> handed_;
};

class Tray;

// A handle to one menu item; cheap to copy, valid as long as its tray.
class TrayMenuItem {
public:
    TrayMenuItem() = default;
    int id() const { return id_; }
    void setTitle(const std::string& title) const;
    void setTooltip(const std::string& tooltip) const;
    void enable() const;
    void disable() const;
    void check() const;
    void uncheck() const;

private:
    friend class Tray;
    TrayMenuItem(Tray* tray, int id) : tray_(tray), id_(id) {}
    Tray* tray_ = nullptr;
    int id_ = 0;
};

class Tray {
public:
    virtual ~Tray() = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Main thread only. Sets the facility up, then runs `onReady` on a thread of its own
    // and loops until the first quit request (or the session ends). `onExit` runs on the
    // main thread before run returns; the ready thread has been joined by then.
    virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;

    // The icon as the bytes of an ICO file (one image, PNG or DIB data).
    void setIcon(std::vector<std::uint8_t> ico);
    void setTooltip(const std::string& tooltip);
    // Items appear in the order added, in the menu of `parent` (0: the top level; else a
    // submenu's id). Submenus nest one level deep.
    TrayMenuItem addMenuItem(const std::string& title, const std::string& tooltip, int parent = 0);
    TrayMenuItem addSubmenu(const std::string& title, const std::string& tooltip);
    void addSeparator(int parent = 0);
    // Ends the loop. Only the first request has an effect.
    void quit();

    // Every click of every item arrives here, by item id.
    ClickChannel& clicks() { return clicks_; }

    // Snapshots of the model, for the UI thread and for tests.
    std::vector<TrayMenuEntry> menu() const;
    TrayMenuEntry item(int id) const;
    std::vector<std::uint8_t> icon() const;
    std::string tooltip() const;
    bool quitRequested() const;

protected:
    Tray() = default;

    // Called without the model lock, from the thread that made the change. The
    // implementation takes the change over to its UI thread and reads the model there.
    virtual void iconChanged() {}
    virtual void tooltipChanged() {}
    virtual void menuItemAdded(int /*id*/) {}
    virtual void menuItemChanged(int /*id*/) {}
    // Called once, for the first quit request.
    virtual void quitRequestedOnce() = 0;

    // For the implementation: a user clicked item `id`. False when it was dropped.
    bool deliverClick(int id);

private:
    friend class TrayMenuItem;
    // Appends `entry` under the next id; returns that id.
    int addEntry(TrayMenuEntry entry);
    void update(int id, const std::function<void(TrayMenuEntry&)>& change);

    mutable std::mutex mu_;
    std::vector<TrayMenuEntry> entries_;
    std::vector<std::uint8_t> icon_;
    std::string tooltip_;
    bool quit_ = false;
    ClickChannel clicks_;
};

// The tray for this platform and session. On Linux: the status notifier item when the
// session bus has a watcher, else AppIndicator when DISPLAY or WAYLAND_DISPLAY is set, else
// the headless stand-in (each module only when it was built and loads).
std::unique_ptr<Tray> makeTray();

// The stand-in for sessions without a display: no icon, the same callbacks; the loop
// ends on the quit request. Menu changes are kept in the model only. `notice` is the
// line logged when the loop starts, saying why there is no icon.
std::unique_ptr<Tray> makeHeadlessTray();
std::unique_ptr<Tray> makeHeadlessTray(std::string notice);

// Where the PNG image inside ICO bytes starts and how long it is; false when the bytes
// are not an ICO holding a PNG image.
bool pngInsideIco(const std::vector<std::uint8_t>& ico, std::size_t& offset, std::size_t& size);

}  // namespace tolvane::platform
