#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/log.h"
#include "platform/tray/tray-module.h"
#include "platform/tray/tray.h"

// Linux desktops: an Ayatana AppIndicator (StatusNotifierItem over D-Bus). Without a
// StatusNotifier host the library falls back to a GtkStatusIcon in an XEmbed tray, so
// classic tray hosts show the icon too. GTK objects live on the main thread only; other
// threads reach them by posting a job to the GTK main loop, which then reads the model.
namespace tolvane::platform {
namespace {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

class AppIndicatorTray final : public Tray {
public:
    ~AppIndicatorTray() override { removeIconFile(); }

    void run(std::function<void()> onReady, std::function<void()> onExit) override {
        if (!gtk_init_check(nullptr, nullptr)) {
            log::line("gtk_init_check() failed: cannot open the display; running without a tray icon");
            runWithoutDisplay(onReady, onExit);
            return;
        }
        indicator_.reset(app_indicator_new("tolvane-bridge", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_));
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
        {
            std::jthread ready([&] {
                if (onReady) onReady();
            });
            gtk_main();
            // Jobs posted before the quit still describe the menu; let them finish so
            // nothing queued refers to this object once run returns.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        if (onExit) onExit();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
        widgets_.clear();
        g_object_unref(menu_);
        menu_ = nullptr;
        indicator_.reset();
        removeIconFile();
    }

protected:
    void iconChanged() override {
        post([this] { applyIcon(); });
    }
    void tooltipChanged() override {
        post([this] {
            if (indicator_) app_indicator_set_title(indicator_.get(), tooltip().c_str());
        });
    }
    void menuItemAdded(int) override {
        // Jobs from several threads may run out of order; the model's order counts.
        post([this] {
            for (const auto& e : menu()) {
                if (static_cast<std::size_t>(e.id) > widgets_.size()) addWidget(e);
            }
        });
    }
    void menuItemChanged(int id) override {
        post([this, id] { applyItem(id); });
    }
    void quitRequestedOnce() override {
        {
            std::lock_guard lock(quitMu_);
            quit_ = true;
        }
        quitCv_.notify_all();
        post([] {
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

private:
    using Job = std::function<void()>;

    // Queues `job` on the GTK main loop. Safe from any thread.
    static void post(Job job) {
        // Always queued (g_main_context_invoke would run the job on the calling thread
        // while the loop is not running).
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<Job*>(data))();
                return G_SOURCE_REMOVE;
            },
            new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
    }

    void runWithoutDisplay(const std::function<void()>& onReady, const std::function<void()>& onExit) {
        {
            std::jthread ready([&] {
                if (onReady) onReady();
            });
            std::unique_lock lock(quitMu_);
            quitCv_.wait(lock, [&] { return quit_; });
        }
        if (onExit) onExit();
    }

    static std::string label(const TrayMenuEntry& e) {
        // U+2713 CHECK MARK: AppIndicator menus have no check box of their own.
        return e.checked ? "\u2713 " + e.title : e.title;
    }

    void addWidget(const TrayMenuEntry& e) {
        if (!menu_) return;
        const int id = e.id;
        GtkWidget* w = e.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(label(e).c_str());
        if (e.submenu) {
            // Owned by its item from here on.
            GtkWidget* submenu = gtk_menu_new();
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), submenu);
            submenus_[id] = submenu;
        } else if (!e.separator) {
            g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                 auto* self = static_cast<ClickTarget*>(data);
                                 self->tray->deliverClick(self->id);
                             }),
                             targets_.emplace_back(std::make_unique<ClickTarget>(ClickTarget{this, id})).get());
        }
        const auto parent = submenus_.find(e.parent);
        GtkWidget* into = e.parent != 0 && parent != submenus_.end() ? parent->second : menu_;
        gtk_menu_shell_append(GTK_MENU_SHELL(into), w);
        widgets_.push_back(w);
        applyItem(id);
        gtk_widget_show(w);
    }

    void applyItem(int id) {
        if (id < 1 || static_cast<std::size_t>(id) > widgets_.size()) return;
        GtkWidget* w = widgets_[static_cast<std::size_t>(id - 1)];
        if (!w) return;
        const TrayMenuEntry e = item(id);
        if (e.separator) return;
        gtk_menu_item_set_label(GTK_MENU_ITEM(w), label(e).c_str());
        gtk_widget_set_tooltip_text(w, e.tooltip.empty() ? nullptr : e.tooltip.c_str());
        gtk_widget_set_sensitive(w, e.enabled ? TRUE : FALSE);
    }

    void applyIcon() {
        if (!indicator_) return;
        const std::vector<std::uint8_t> ico = icon();
        std::size_t offset = 0;
        std::size_t size = 0;
        if (!pngInsideIco(ico, offset, size)) {
            log::line("tray: the icon holds no PNG image; keeping the previous icon");
            return;
        }
        // AppIndicator takes icons by file name and caches them by name, so every icon
        // gets a file of its own; the previous one is removed once replaced.
        const char* runtime = g_get_user_runtime_dir();
        std::string path = std::string(runtime && *runtime ? runtime : g_get_tmp_dir()) + "/tolvane-bridge-XXXXXX.png";
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        const int fd = mkstemps(name.data(), 4);
        if (fd < 0) {
            log::printf("tray: mkstemps() failed for the icon file: %s", g_strerror(errno));
            return;
        }
        const auto* data = ico.data() + offset;
        std::size_t left = size;
        bool ok = true;
        while (left > 0) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (!ok) {
            log::printf("tray: write() failed for the icon file: %s", g_strerror(errno));
            ::unlink(name.data());
            return;
        }
        app_indicator_set_icon_full(indicator_.get(), name.data(), "Tolvane Bridge");
        removeIconFile();
        iconFile_ = name.data();
    }

    void removeIconFile() {
        if (!iconFile_.empty()) ::unlink(iconFile_.c_str());
        iconFile_.clear();
    }

    struct ClickTarget {
        AppIndicatorTray* tray;
        int id;
    };

    // Main thread only.
    std::unique_ptr<AppIndicator, GObjectUnref> indicator_;
    GtkWidget* menu_ = nullptr;
    std::vector<GtkWidget*> widgets_;
    std::map<int, GtkWidget*> submenus_;  // by the id of their entry; owned by their items
    std::vector<std::unique_ptr<ClickTarget>> targets_;
    std::string iconFile_;

    std::mutex quitMu_;
    std::condition_variable quitCv_;
    bool quit_ = false;
};

}  // namespace

}  // namespace tolvane::platform

// The module's one export; see tray-module.h.
extern "C" __attribute__((visibility("default"))) tolvane::platform::Tray* tolvane_tray_module_create(
    int abi, std::size_t traySize) {
    using namespace tolvane::platform;
    static_assert(std::is_same_v<decltype(&tolvane_tray_module_create), TrayModuleCreate>);
    if (abi != kTrayModuleAbi || traySize != sizeof(Tray)) return nullptr;
    try {
        return new AppIndicatorTray();
    } catch (const std::exception& e) {
        tolvane::log::printf("tray: cannot create the tray: %s", e.what());
        return nullptr;
    }
}
