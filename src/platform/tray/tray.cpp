#include "platform/tray/tray.h"

#include <utility>

namespace tolvane::platform {

std::optional<int> ClickChannel::wait() {
    std::unique_lock lock(mu_);
    if (closed_) return std::nullopt;
    waiting_ = true;
    cv_.wait(lock, [&] { return handed_.has_value() || closed_; });
    waiting_ = false;
    std::optional<int> id = std::exchange(handed_, std::nullopt);
    return id;
}

bool ClickChannel::offer(int id) {
    {
        std::lock_guard lock(mu_);
        // A second click before the receiver woke up finds the slot taken: dropped too.
        if (!waiting_ || closed_ || handed_) return false;
        handed_ = id;
    }
    cv_.notify_all();
    return true;
}

void ClickChannel::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool ClickChannel::receiverWaiting() const {
    std::lock_guard lock(mu_);
    return waiting_ && !handed_;
}

void TrayMenuItem::setTitle(const std::string& title) const {
    tray_->update(id_, [&](TrayMenuEntry& e) { e.title = title; });
}
void TrayMenuItem::setTooltip(const std::string& tooltip) const {
    tray_->update(id_, [&](TrayMenuEntry& e) { e.tooltip = tooltip; });
}
void TrayMenuItem::enable() const {
    tray_->update(id_, [](TrayMenuEntry& e) { e.enabled = true; });
}
void TrayMenuItem::disable() const {
    tray_->update(id_, [](TrayMenuEntry& e) { e.enabled = false; });
}
void TrayMenuItem::check() const {
    tray_->update(id_, [](TrayMenuEntry& e) { e.checked = true; });
}
void TrayMenuItem::uncheck() const {
    tray_->update(id_, [](TrayMenuEntry& e) { e.checked = false; });
}

void Tray::setIcon(std::vector<std::uint8_t> ico) {
    {
        std::lock_guard lock(mu_);
        icon_ = std::move(ico);
    }
    iconChanged();
}

void Tray::setTooltip(const std::string& tooltip) {
    {
        std::lock_guard lock(mu_);
        tooltip_ = tooltip;
    }
    tooltipChanged();
}

int Tray::addEntry(TrayMenuEntry entry) {
    int id = 0;
    {
        std::lock_guard lock(mu_);
        id = static_cast<int>(entries_.size()) + 1;
        entry.id = id;
        // Only a submenu of the top level can hold entries; anything else lands at the top.
        if (entry.parent < 0 || entry.parent >= id) entry.parent = 0;
        if (entry.parent != 0) {
            const auto& owner = entries_[static_cast<std::size_t>(entry.parent - 1)];
            if (!owner.submenu || owner.parent != 0) entry.parent = 0;
        }
        entries_.push_back(std::move(entry));
    }
    menuItemAdded(id);
    return id;
}

TrayMenuItem Tray::addMenuItem(const std::string& title, const std::string& tooltip, int parent) {
    TrayMenuEntry e;
    e.title = title;
    e.tooltip = tooltip;
    e.parent = parent;
    return TrayMenuItem(this, addEntry(std::move(e)));
}

TrayMenuItem Tray::addSubmenu(const std::string& title, const std::string& tooltip) {
    TrayMenuEntry e;
    e.title = title;
    e.tooltip = tooltip;
    e.submenu = true;
    return TrayMenuItem(this, addEntry(std::move(e)));
}

void Tray::addSeparator(int parent) {
    TrayMenuEntry e;
    e.separator = true;
    e.enabled = false;
    e.parent = parent;
    addEntry(std::move(e));
}

void Tray::quit() {
    {
        std::lock_guard lock(mu_);
        if (quit_) return;
        quit_ = true;
    }
    quitRequestedOnce();
}

std::vector<TrayMenuEntry> Tray::menu() const {
    std::lock_guard lock(mu_);
    return entries_;
}

TrayMenuEntry Tray::item(int id) const {
    std::lock_guard lock(mu_);
    if (id < 1 || id > static_cast<int>(entries_.size())) return TrayMenuEntry{};
    return entries_[static_cast<std::size_t>(id - 1)];
}

std::vector<std::uint8_t> Tray::icon() const {
    std::lock_guard lock(mu_);
    return icon_;
}

std::string Tray::tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
}

bool Tray::quitRequested() const {
    std::lock_guard lock(mu_);
    return quit_;
}

bool Tray::deliverClick(int id) {
    {
        std::lock_guard lock(mu_);
        // A disabled item or a separator cannot be clicked, whatever the OS reports.
        if (id < 1 || id > static_cast<int>(entries_.size())) return false;
        const auto& e = entries_[static_cast<std::size_t>(id - 1)];
        if (e.separator || e.submenu || !e.enabled) return false;
    }
    return clicks_.offer(id);
}

void Tray::update(int id, const std::function<void(TrayMenuEntry&)>& change) {
    {
        std::lock_guard lock(mu_);
        if (id < 1 || id > static_cast<int>(entries_.size())) return;
        change(entries_[static_cast<std::size_t>(id - 1)]);
    }
    menuItemChanged(id);
}

namespace {
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
}  // namespace

bool pngInsideIco(const std::vector<std::uint8_t>& ico, std::size_t& offset, std::size_t& size) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (ico.size() < 22 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0) return false;
    if (ico[4] == 0 && ico[5] == 0) return false;
    const std::size_t len = le32(ico, 14);
    const std::size_t at = le32(ico, 18);
    if (at > ico.size() || len > ico.size() - at || len < sizeof kSignature) return false;
    for (std::size_t i = 0; i < sizeof kSignature; ++i) {
        if (ico[at + i] != kSignature[i]) return false;
    }
    offset = at;
    size = len;
    return true;
}

}  // namespace tolvane::platform
