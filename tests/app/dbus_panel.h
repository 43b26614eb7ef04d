#pragma once

// A desktop panel without a desktop: a private session bus (dbus-daemon) and, on it, a host
// that plays the status notifier watcher and reads a registered item and its menu the way
// a panel does. Single-threaded: the test pumps the host's connection while it waits.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace tolvane::test {

// dbus-daemon on a session configuration of its own; `address` is empty when it failed.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        daemon_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, {}, "/dev/null",
            "/dev/null", fds[1]});
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            address.push_back(c);
        }
        ::close(fds[0]);
    }
    std::string address;

private:
    std::unique_ptr<ChildProcess> daemon_;
};

// One menu node as GetLayout gives it.
struct MenuNode {
    int id = 0;
    std::map<std::string, std::string> text;  // string properties
    std::map<std::string, int> number;        // boolean and integer properties
    std::vector<MenuNode> children;

    std::string label() const { return text.count("label") ? text.at("label") : ""; }
    bool separator() const { return text.count("type") && text.at("type") == "separator"; }
    // dbusmenu's default for a missing "enabled" is true.
    bool enabled() const { return !number.count("enabled") || number.at("enabled") != 0; }
    const MenuNode* find(const std::string& wanted) const {
        for (const auto& c : children) {
            if (c.label() == wanted) return &c;
            if (const MenuNode* inner = c.find(wanted)) return inner;
        }
        return nullptr;
    }
};

class Panel {
public:
    static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

    explicit Panel(const std::string& address) {
        if (sd_bus_new(&bus_) < 0) return;
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0) return;
        sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", kWatcher, kVtable, this);
        sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", onOwnerChanged, this);
        sd_bus_match_signal(bus_, nullptr, nullptr, "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated",
                            onMenuSignal, this);
        sd_bus_match_signal(bus_, nullptr, nullptr, "/MenuBar", "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
                            onMenuSignal, this);
        sd_bus_match_signal(bus_, nullptr, nullptr, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "NewIcon",
                            onMenuSignal, this);
        ok_ = takeWatcherName();
    }
    ~Panel() { sd_bus_flush_close_unref(bus_); }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    bool ok() const { return ok_; }
    bool takeWatcherName() { return sd_bus_request_name(bus_, kWatcher, 0) >= 0; }
    bool dropWatcherName() { return sd_bus_release_name(bus_, kWatcher) >= 0; }

    // Serves the bus until `done` or the deadline.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            if (done()) return true;
            sd_bus_wait(bus_, 20'000);
        }
        return true;
    }

    // Names given to RegisterStatusNotifierItem, in order.
    std::vector<std::string> registered;
    // Names whose owner left the bus.
    std::vector<std::string> vanished;
    // Signals of the item and its menu, by member name.
    std::map<std::string, int> signals;

    std::string item() const { return registered.empty() ? "" : registered.back(); }

    // A property of the item whose type is a string or an object path (`type`).
    std::string stringProperty(const char* name, const char* type = "s") {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* m = nullptr;
        const char* value = nullptr;
        std::string out = "<error>";
        if (sd_bus_get_property(bus_, item().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", name, &e,
                                &m, type) >= 0 &&
            sd_bus_message_read_basic(m, type[0], &value) >= 0) {
            out = value;
        }
        sd_bus_message_unref(m);
        sd_bus_error_free(&e);
        return out;
    }

    // The tooltip's title.
    std::string tooltip() {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* m = nullptr;
        std::string out = "<error>";
        const char* title = nullptr;
        const char* body = nullptr;
        if (sd_bus_get_property(bus_, item().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip",
                                &e, &m, "(sa(iiay)ss)") >= 0 &&
            sd_bus_message_enter_container(m, 'r', "sa(iiay)ss") >= 0 && sd_bus_message_skip(m, "sa(iiay)") >= 0 &&
            sd_bus_message_read(m, "ss", &title, &body) >= 0) {
            out = title;
        }
        sd_bus_message_unref(m);
        sd_bus_error_free(&e);
        return out;
    }

    struct Pixmap {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> argb;
    };
    std::vector<Pixmap> icon() {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* m = nullptr;
        std::vector<Pixmap> out;
        int r = sd_bus_get_property(bus_, item().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                    "IconPixmap", &e, &m, "a(iiay)");
        if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(iiay)");
        while (r >= 0 && sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
            Pixmap p;
            const void* data = nullptr;
            std::size_t size = 0;
            r = sd_bus_message_read(m, "ii", &p.width, &p.height);
            if (r >= 0) r = sd_bus_message_read_array(m, 'y', &data, &size);
            if (r >= 0) p.argb.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
            if (r >= 0) r = sd_bus_message_exit_container(m);
            out.push_back(std::move(p));
        }
        sd_bus_message_unref(m);
        sd_bus_error_free(&e);
        return out;
    }

    // The whole menu, root first.
    MenuNode menu() {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* m = nullptr;
        MenuNode root;
        root.id = -1;
        std::uint32_t revision = 0;
        if (sd_bus_call_method(bus_, item().c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &e, &m,
                               "iias", 0, -1, 0) >= 0 &&
            sd_bus_message_read(m, "u", &revision) >= 0) {
            readNode(m, root);
        }
        sd_bus_message_unref(m);
        sd_bus_error_free(&e);
        return root;
    }

    // A click on item `id` as a panel sends it; false when the item refused it.
    bool click(int id) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(bus_, item().c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &e,
                                         nullptr, "isvu", id, "clicked", "i", 0, 0u);
        sd_bus_error_free(&e);
        return r >= 0;
    }

private:
    static int readNode(sd_bus_message* m, MenuNode& node) {
        int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
        if (r >= 0) r = sd_bus_message_read(m, "i", &node.id);
        if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
        while (r >= 0 && sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            const char* contents = nullptr;
            r = sd_bus_message_read(m, "s", &name);
            if (r >= 0) r = sd_bus_message_peek_type(m, nullptr, &contents);
            if (r >= 0) r = sd_bus_message_enter_container(m, 'v', contents);
            if (r >= 0 && std::strcmp(contents, "s") == 0) {
                const char* s = nullptr;
                r = sd_bus_message_read(m, "s", &s);
                if (r >= 0) node.text[name] = s;
            } else if (r >= 0 && (std::strcmp(contents, "b") == 0 || std::strcmp(contents, "i") == 0)) {
                int v = 0;
                r = sd_bus_message_read_basic(m, contents[0], &v);
                if (r >= 0) node.number[name] = v;
            } else if (r >= 0) {
                r = sd_bus_message_skip(m, contents);
            }
            if (r >= 0) r = sd_bus_message_exit_container(m);
            if (r >= 0) r = sd_bus_message_exit_container(m);
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);
        if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "v");
        while (r >= 0 && sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
            MenuNode child;
            r = readNode(m, child);
            if (r >= 0) r = sd_bus_message_exit_container(m);
            node.children.push_back(std::move(child));
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);
        if (r >= 0) r = sd_bus_message_exit_container(m);
        return r;
    }

    static int onRegister(sd_bus_message* call, void* data, sd_bus_error*) {
        const char* name = nullptr;
        const int r = sd_bus_message_read(call, "s", &name);
        if (r < 0) return r;
        static_cast<Panel*>(data)->registered.emplace_back(name);
        return sd_bus_reply_method_return(call, "");
    }
    static int onHostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                                sd_bus_error*) {
        return sd_bus_message_append(reply, "b", 1);
    }
    static int onOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
        const char* name = nullptr;
        const char* from = nullptr;
        const char* to = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &from, &to) >= 0 && from && *from && to && !*to) {
            static_cast<Panel*>(data)->vanished.emplace_back(name);
        }
        return 0;
    }
    static int onMenuSignal(sd_bus_message* m, void* data, sd_bus_error*) {
        static_cast<Panel*>(data)->signals[sd_bus_message_get_member(m)]++;
        return 0;
    }

    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", onHostRegistered, 0, 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
};

}  // namespace tolvane::test
