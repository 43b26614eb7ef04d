#include <png.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform/tray/tray-module.h"
#include "platform/tray/tray.h"

// Linux desktops whose panel hosts status notifier items (a watcher on the session bus):
// the icon, its tooltip and the menu are published over D-Bus directly, so the process
// carries no toolkit at all. The panel draws the menu from the layout it reads here and
// sends clicks back as events.
//
// The bus belongs to the main thread, inside run's event loop. Other threads only mark
// what changed and wake the loop through an eventfd; the loop then reads the model and
// tells the panel.
namespace tolvane::platform {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Panels ask for the size they draw at; these cover the usual panel heights and HiDPI.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48};

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

// One icon size as the panel takes it: width, height and ARGB32 in network byte order.
struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // RGBA, 8 bits each, not premultiplied
};

bool decodePng(const std::uint8_t* data, std::size_t size, Rgba& out) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return false;
    image.format = PNG_FORMAT_RGBA;
    if (image.width == 0 || image.height == 0 || image.width > 1024 || image.height > 1024) {
        png_image_free(&image);
        return false;
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.pixels.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

// Area-weighted resampling on premultiplied colour, so that transparent pixels lend no
// colour to the soft edges. The source size itself comes out unchanged.
Pixmap scaled(const Rgba& src, int size) {
    Pixmap out{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
    const double fx = static_cast<double>(src.width) / size;
    const double fy = static_cast<double>(src.height) / size;
    for (int dy = 0; dy < size; ++dy) {
        const double y0 = dy * fy;
        const double y1 = (dy + 1) * fy;
        for (int dx = 0; dx < size; ++dx) {
            const double x0 = dx * fx;
            const double x1 = (dx + 1) * fx;
            double a = 0, r = 0, g = 0, b = 0, weight = 0;
            for (int sy = static_cast<int>(y0); sy < src.height && sy < y1; ++sy) {
                const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
                for (int sx = static_cast<int>(x0); sx < src.width && sx < x1; ++sx) {
                    const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
                    if (w <= 0) continue;
                    const std::uint8_t* p = &src.pixels[(static_cast<std::size_t>(sy) * src.width + sx) * 4];
                    const double pa = p[3] * w;
                    a += pa;
                    r += p[0] * pa;
                    g += p[1] * pa;
                    b += p[2] * pa;
                    weight += w;
                }
            }
            std::uint8_t* q = &out.argb[(static_cast<std::size_t>(dy) * size + dx) * 4];
            const auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
            q[0] = weight > 0 ? byte(a / weight) : 0;
            q[1] = a > 0 ? byte(r / a) : 0;
            q[2] = a > 0 ? byte(g / a) : 0;
            q[3] = a > 0 ? byte(b / a) : 0;
        }
    }
    return out;
}

// A menu item property, as dbusmenu carries it.
struct Property {
    const char* name;
    char type;  // 's', 'b' or 'i'
    std::string text;
    int number = 0;
};

// dbusmenu labels take '_' as the mnemonic mark; a title's own underscores are doubled.
std::string menuLabel(const std::string& title) {
    std::string out;
    for (char c : title) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

int appendVariant(sd_bus_message* m, const Property& p) {
    const char contents[2] = {p.type, '\0'};
    int r = sd_bus_message_open_container(m, 'v', contents);
    if (r < 0) return r;
    if (p.type == 's') {
        r = sd_bus_message_append_basic(m, 's', p.text.c_str());
    } else {
        const int value = p.type == 'b' ? (p.number != 0) : p.number;
        r = sd_bus_message_append_basic(m, p.type, &value);
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(m);
}

class StatusNotifierTray final : public Tray {
public:
    StatusNotifierTray(BusPtr bus, int wake) : bus_(std::move(bus)), wake_(wake) {}
    ~StatusNotifierTray() override { ::close(wake_); }

    void run(std::function<void()> onReady, std::function<void()> onExit) override {
        sd_event* event = nullptr;
        if (sd_event_new(&event) < 0 || !publish(event)) {
            log::line("tray: cannot publish the icon on the session bus; running without a tray icon");
            sd_event_unref(event);
            event = nullptr;
        }
        {
            std::jthread ready([&] {
                if (onReady) onReady();
            });
            if (event) {
                const int r = sd_event_loop(event);
                if (r < 0) log::printf("tray: the session bus loop failed: %s", std::strerror(-r));
                // A closed session ends the loop without a quit request.
                if (!quitRequested()) log::line("tray: the session bus went away; leaving the tray");
            } else {
                waitForQuit();
            }
        }
        if (onExit) onExit();
        // Leaving the bus takes the item off the panel; the watcher sees its name go.
        if (event) {
            sd_bus_release_name(bus_.get(), name_.c_str());
            sd_bus_flush(bus_.get());
            sd_bus_detach_event(bus_.get());
        }
        bus_.reset();
        sd_event_unref(event);
    }

protected:
    void iconChanged() override { post([](Pending& p) { p.icon = true; }); }
    void tooltipChanged() override { post([](Pending& p) { p.tooltip = true; }); }
    void menuItemAdded(int) override { post([](Pending& p) { p.layout = true; }); }
    void menuItemChanged(int id) override { post([id](Pending& p) { p.items.insert(id); }); }
    void quitRequestedOnce() override {
        post([](Pending& p) { p.quit = true; });
        quitCv_.notify_all();
    }

private:
    // What other threads changed since the loop last looked.
    struct Pending {
        bool icon = false;
        bool tooltip = false;
        bool layout = false;
        bool quit = false;
        std::set<int> items;
    };

    void post(const std::function<void(Pending&)>& mark) {
        {
            std::lock_guard lock(pendingMu_);
            mark(pending_);
        }
        const std::uint64_t one = 1;
        // Only fails when the counter is about to overflow, and then the loop is woken anyway.
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }

    void waitForQuit() {
        std::unique_lock lock(pendingMu_);
        quitCv_.wait(lock, [&] { return pending_.quit; });
    }

    bool publish(sd_event* event) {
        sd_bus* bus = bus_.get();
        // snprintf, not std::to_string: that one brings a unique symbol, which would keep the
        // module loaded after a failed probe.
        char name[64];
        std::snprintf(name, sizeof name, "org.kde.StatusNotifierItem-%ld-1", static_cast<long>(::getpid()));
        name_ = name;
        int r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
        if (r >= 0) r = sd_bus_set_exit_on_disconnect(bus, 1);
        if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kItemPath, kItemInterface, kItemVtable, this);
        if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kMenuPath, kMenuInterface, kMenuVtable, this);
        if (r >= 0) r = sd_event_add_io(event, nullptr, wake_, EPOLLIN, onWake, this);
        if (r >= 0) {
            // A panel restarted later brings a new watcher, which knows nothing of us.
            const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                                 "arg0='") + kWatcher + "'";
            r = sd_bus_add_match(bus, nullptr, rule.c_str(), onWatcherOwner, this);
        }
        if (r >= 0) r = sd_bus_request_name(bus, name_.c_str(), 0);
        if (r < 0) {
            log::printf("tray: setting up the status notifier item failed: %s", std::strerror(-r));
            return false;
        }
        registerWithWatcher();
        return true;
    }

    void registerWithWatcher() {
        const int r = sd_bus_call_method_async(bus_.get(), nullptr, kWatcher, kWatcherPath, kWatcher,
                                               "RegisterStatusNotifierItem", onRegistered, this, "s", name_.c_str());
        if (r < 0) log::printf("tray: cannot register with the status notifier watcher: %s", std::strerror(-r));
    }

    static int onRegistered(sd_bus_message* reply, void*, sd_bus_error*) {
        if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
            log::printf("tray: the status notifier watcher refused the icon: %s", e->message ? e->message : e->name);
        }
        return 0;
    }

    static int onWatcherOwner(sd_bus_message* m, void* data, sd_bus_error*) {
        const char* name = nullptr;
        const char* from = nullptr;
        const char* to = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
        if (to && *to) static_cast<StatusNotifierTray*>(data)->registerWithWatcher();
        return 0;
    }

    static int onWake(sd_event_source* source, int fd, uint32_t, void* data) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
        auto* self = static_cast<StatusNotifierTray*>(data);
        Pending p;
        {
            std::lock_guard lock(self->pendingMu_);
            p = std::exchange(self->pending_, Pending{});
            // The quit request stays visible for waitForQuit.
            self->pending_.quit = p.quit;
        }
        self->apply(p);
        if (p.quit) sd_event_exit(sd_event_source_get_event(source), 0);
        return 0;
    }

    void apply(const Pending& p) {
        sd_bus* bus = bus_.get();
        int r = 0;
        if (p.icon) {
            loadIcon();
            r = sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewIcon", "");
        }
        if (r >= 0 && p.tooltip) r = sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", "");
        if (r >= 0 && p.layout) {
            ++revision_;
            r = sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
        }
        if (r < 0) log::printf("tray: cannot tell the panel of a change: %s", std::strerror(-r));
        if (!p.items.empty()) emitItemsUpdated(p.items);
    }

    void loadIcon() {
        const std::vector<std::uint8_t> ico = icon();
        std::size_t offset = 0;
        std::size_t size = 0;
        Rgba image;
        if (!pngInsideIco(ico, offset, size) || !decodePng(ico.data() + offset, size, image)) {
            log::line("tray: the icon holds no readable PNG image; keeping the previous icon");
            return;
        }
        pixmaps_.clear();
        for (int s : kIconSizes) pixmaps_.push_back(scaled(image, s));
    }

    // --- The menu -------------------------------------------------------------------------

    // An item drawn with a check box once it has been checked, so that unchecking it leaves
    // an empty box rather than turning it into a plain item. Main thread only.
    bool checkable(const TrayMenuEntry& e) {
        if (e.checked) checkable_.insert(e.id);
        return checkable_.count(e.id) != 0;
    }

    std::vector<Property> properties(const TrayMenuEntry& e) {
        if (e.id == 0) return {{"children-display", 's', "submenu"}};
        if (e.separator) return {{"type", 's', "separator"}, {"visible", 'b', "", 1}};
        std::vector<Property> props = {{"type", 's', "standard"},
                                       {"label", 's', menuLabel(e.title)},
                                       {"enabled", 'b', "", e.enabled ? 1 : 0},
                                       {"visible", 'b', "", 1}};
        if (e.submenu) props.push_back({"children-display", 's', "submenu"});
        if (checkable(e)) {
            props.push_back({"toggle-type", 's', "checkmark"});
            props.push_back({"toggle-state", 'i', "", e.checked ? 1 : 0});
        }
        return props;
    }

    static int appendProperties(sd_bus_message* m, const std::vector<Property>& props,
                                const std::set<std::string>& wanted) {
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        for (const Property& p : props) {
            if (r < 0) return r;
            if (!wanted.empty() && wanted.count(p.name) == 0) continue;
            r = sd_bus_message_open_container(m, 'e', "sv");
            if (r >= 0) r = sd_bus_message_append_basic(m, 's', p.name);
            if (r >= 0) r = appendVariant(m, p);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r < 0) return r;
        return sd_bus_message_close_container(m);
    }

    // The node `id` with its children down to `depth` levels (-1: all) as (ia{sv}av).
    int appendNode(sd_bus_message* m, const std::vector<TrayMenuEntry>& menu, const TrayMenuEntry& node, int depth,
                   const std::set<std::string>& wanted) {
        int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
        if (r >= 0) r = sd_bus_message_append_basic(m, 'i', &node.id);
        if (r >= 0) r = appendProperties(m, properties(node), wanted);
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
        if (depth != 0 && (node.id == 0 || node.submenu)) {
            for (const TrayMenuEntry& child : menu) {
                if (r < 0) break;
                if (child.parent != node.id || child.id == node.id) continue;
                r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
                if (r >= 0) r = appendNode(m, menu, child, depth < 0 ? -1 : depth - 1, wanted);
                if (r >= 0) r = sd_bus_message_close_container(m);
            }
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r < 0) return r;
        return sd_bus_message_close_container(m);
    }

    // The entry `id` of `menu`, or the root (id 0); null when there is none.
    static const TrayMenuEntry* find(const std::vector<TrayMenuEntry>& menu, int id, const TrayMenuEntry& root) {
        if (id == 0) return &root;
        if (id < 1 || static_cast<std::size_t>(id) > menu.size()) return nullptr;
        return &menu[static_cast<std::size_t>(id - 1)];
    }

    static int readNames(sd_bus_message* m, std::set<std::string>& names) {
        int r = sd_bus_message_enter_container(m, 'a', "s");
        if (r < 0) return r;
        const char* name = nullptr;
        while ((r = sd_bus_message_read_basic(m, 's', &name)) > 0) names.insert(name);
        if (r < 0) return r;
        return sd_bus_message_exit_container(m);
    }

    void emitItemsUpdated(const std::set<int>& ids) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus_.get(), &m, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated");
        const std::vector<TrayMenuEntry> menu = this->menu();
        const TrayMenuEntry root;
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ia{sv})");
        for (int id : ids) {
            const TrayMenuEntry* e = find(menu, id, root);
            if (r < 0) break;
            if (!e || id == 0) continue;
            r = sd_bus_message_open_container(m, 'r', "ia{sv}");
            if (r >= 0) r = sd_bus_message_append_basic(m, 'i', &id);
            if (r >= 0) r = appendProperties(m, properties(*e), {});
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_append(m, "a(ias)", 0);
        if (r >= 0) r = sd_bus_send(bus_.get(), m, nullptr);
        if (r < 0) log::printf("tray: cannot announce a menu change: %s", std::strerror(-r));
        sd_bus_message_unref(m);
    }

    static StatusNotifierTray* self(void* data) { return static_cast<StatusNotifierTray*>(data); }

    // GetLayout(i parentId, i recursionDepth, as propertyNames) -> (u revision, (ia{sv}av) layout)
    static int getLayout(sd_bus_message* call, void* data, sd_bus_error* error) {
        int parent = 0;
        int depth = -1;
        std::set<std::string> wanted;
        int r = sd_bus_message_read(call, "ii", &parent, &depth);
        if (r >= 0) r = readNames(call, wanted);
        if (r < 0) return r;
        const std::vector<TrayMenuEntry> menu = self(data)->menu();
        const TrayMenuEntry root;
        const TrayMenuEntry* node = find(menu, parent, root);
        if (!node) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0) r = sd_bus_message_append_basic(reply, 'u', &self(data)->revision_);
        if (r >= 0) r = self(data)->appendNode(reply, menu, *node, depth, wanted);
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    // GetGroupProperties(ai ids, as propertyNames) -> a(ia{sv}); no ids: every item.
    static int getGroupProperties(sd_bus_message* call, void* data, sd_bus_error*) {
        std::vector<int> ids;
        int r = sd_bus_message_enter_container(call, 'a', "i");
        if (r < 0) return r;
        int id = 0;
        while ((r = sd_bus_message_read_basic(call, 'i', &id)) > 0) ids.push_back(id);
        if (r >= 0) r = sd_bus_message_exit_container(call);
        std::set<std::string> wanted;
        if (r >= 0) r = readNames(call, wanted);
        if (r < 0) return r;
        const std::vector<TrayMenuEntry> menu = self(data)->menu();
        const TrayMenuEntry root;
        if (ids.empty()) {
            for (const auto& e : menu) ids.push_back(e.id);
        }
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
        for (int i : ids) {
            if (r < 0) break;
            const TrayMenuEntry* e = find(menu, i, root);
            if (!e) continue;
            r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
            if (r >= 0) r = sd_bus_message_append_basic(reply, 'i', &i);
            if (r >= 0) r = appendProperties(reply, self(data)->properties(*e), wanted);
            if (r >= 0) r = sd_bus_message_close_container(reply);
        }
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    // GetProperty(i id, s name) -> v
    static int getProperty(sd_bus_message* call, void* data, sd_bus_error* error) {
        int id = 0;
        const char* name = nullptr;
        int r = sd_bus_message_read(call, "is", &id, &name);
        if (r < 0) return r;
        const std::vector<TrayMenuEntry> menu = self(data)->menu();
        const TrayMenuEntry root;
        const TrayMenuEntry* e = find(menu, id, root);
        if (!e) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
        for (const Property& p : self(data)->properties(*e)) {
            if (std::strcmp(p.name, name) != 0) continue;
            sd_bus_message* reply = nullptr;
            r = sd_bus_message_new_method_return(call, &reply);
            if (r >= 0) r = appendVariant(reply, p);
            if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
            sd_bus_message_unref(reply);
            return r;
        }
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
    }

    // One (i id, s eventId, v data, u timestamp) event; only "clicked" does anything.
    // False (with `id` read) when the item does not exist.
    static int readEvent(sd_bus_message* m, StatusNotifierTray* tray, int& id, bool& known) {
        const char* kind = nullptr;
        std::uint32_t timestamp = 0;
        int r = sd_bus_message_read(m, "is", &id, &kind);
        if (r >= 0) r = sd_bus_message_skip(m, "v");
        if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
        if (r < 0) return r;
        known = id >= 0 && static_cast<std::size_t>(id) <= tray->menu().size();
        if (known && std::strcmp(kind, "clicked") == 0) tray->deliverClick(id);
        return r;
    }

    static int event(sd_bus_message* call, void* data, sd_bus_error* error) {
        int id = 0;
        bool known = false;
        const int r = readEvent(call, self(data), id, known);
        if (r < 0) return r;
        if (!known) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
        return sd_bus_reply_method_return(call, "");
    }

    // EventGroup(a(isvu) events) -> ai idErrors
    static int eventGroup(sd_bus_message* call, void* data, sd_bus_error*) {
        std::vector<int> unknown;
        int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
        while (r >= 0 && (r = sd_bus_message_enter_container(call, 'r', "isvu")) > 0) {
            int id = 0;
            bool known = false;
            r = readEvent(call, self(data), id, known);
            if (r >= 0 && !known) unknown.push_back(id);
            if (r >= 0) r = sd_bus_message_exit_container(call);
        }
        if (r >= 0) r = sd_bus_message_exit_container(call);
        if (r < 0) return r;
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int));
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    // The menu is always up to date when shown: nothing to refresh.
    static int aboutToShow(sd_bus_message* call, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(call, "b", 0);
    }
    static int aboutToShowGroup(sd_bus_message* call, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(call, "aiai", 0, 0);
    }

    static int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                            sd_bus_error*) {
        if (std::strcmp(property, "Version") == 0) return sd_bus_message_append(reply, "u", 3u);
        if (std::strcmp(property, "TextDirection") == 0) return sd_bus_message_append(reply, "s", "ltr");
        if (std::strcmp(property, "Status") == 0) return sd_bus_message_append(reply, "s", "normal");
        return sd_bus_message_append(reply, "as", 0);  // IconThemePath
    }

    // --- The item -------------------------------------------------------------------------

    static int appendPixmaps(sd_bus_message* m, const std::vector<Pixmap>& pixmaps) {
        int r = sd_bus_message_open_container(m, 'a', "(iiay)");
        for (const Pixmap& p : pixmaps) {
            if (r < 0) return r;
            r = sd_bus_message_open_container(m, 'r', "iiay");
            if (r >= 0) r = sd_bus_message_append(m, "ii", p.width, p.height);
            if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r < 0) return r;
        return sd_bus_message_close_container(m);
    }

    static int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                            void* data, sd_bus_error*) {
        const std::string name = property;
        if (name == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
        if (name == "Id") return sd_bus_message_append(reply, "s", "tolvane-bridge");
        if (name == "Title") return sd_bus_message_append(reply, "s", "Tolvane Bridge");
        if (name == "Status") return sd_bus_message_append(reply, "s", "Active");
        if (name == "WindowId") return sd_bus_message_append(reply, "i", 0);
        if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
        if (name == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
        if (name == "IconPixmap") return appendPixmaps(reply, self(data)->pixmaps_);
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return appendPixmaps(reply, {});
        if (name == "ToolTip") {
            // (icon name, icon pixmaps, title, description): the panel shows the item's own icon.
            const std::string text = self(data)->tooltip();
            int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
            if (r >= 0) r = sd_bus_message_append(reply, "s", "");
            if (r >= 0) r = appendPixmaps(reply, {});
            if (r >= 0) r = sd_bus_message_append(reply, "ss", text.c_str(), "");
            if (r < 0) return r;
            return sd_bus_message_close_container(reply);
        }
        // IconName, OverlayIconName, AttentionIconName, AttentionMovieName, IconThemePath
        return sd_bus_message_append(reply, "s", "");
    }

    // The panel opens the menu itself (ItemIsMenu); there is no window to raise.
    static int ignoreActivation(sd_bus_message* call, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(call, "");
    }

    static const sd_bus_vtable kItemVtable[];
    static const sd_bus_vtable kMenuVtable[];

    // Main thread only.
    BusPtr bus_;
    std::string name_;
    std::vector<Pixmap> pixmaps_;
    std::set<int> checkable_;
    std::uint32_t revision_ = 1;

    const int wake_;
    std::mutex pendingMu_;
    std::condition_variable quitCv_;
    Pending pending_;
};

const sd_bus_vtable StatusNotifierTray::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", ignoreActivation, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", ignoreActivation, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", ignoreActivation, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", ignoreActivation, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable StatusNotifierTray::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// The session bus, when a watcher is on it; else null with the reason in `why`.
BusPtr connectWithWatcher(std::string& why) {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    BusPtr bus(raw);
    if (r < 0) {
        why = std::string("no session bus: ") + std::strerror(-r);
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus.get(), 5'000'000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", kWatcher);
    int owned = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    if (r < 0) {
        why = std::string("cannot ask the session bus for a status notifier watcher: ") +
              (error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        return nullptr;
    }
    sd_bus_error_free(&error);
    if (!owned) {
        why = "no status notifier watcher on the session bus";
        return nullptr;
    }
    return bus;
}

}  // namespace
}  // namespace tolvane::platform

// The module's one export; see tray-module.h.
extern "C" __attribute__((visibility("default"))) tolvane::platform::Tray* tolvane_tray_statusnotifier_create(
    int abi, std::size_t traySize, std::string* why) {
    using namespace tolvane::platform;
    static_assert(std::is_same_v<decltype(&tolvane_tray_statusnotifier_create), StatusNotifierCreate>);
    if (abi != kTrayModuleAbi || traySize != sizeof(Tray)) {
        *why = "the module was built for another version of the program";
        return nullptr;
    }
    try {
        BusPtr bus = connectWithWatcher(*why);
        if (!bus) return nullptr;
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            *why = std::string("eventfd() failed: ") + std::strerror(errno);
            return nullptr;
        }
        return new StatusNotifierTray(std::move(bus), wake);
    } catch (const std::exception& e) {
        *why = std::string("cannot create the tray: ") + e.what();
        return nullptr;
    }
}
