// A panel for trying the program's status notifier item by hand and for bench/tray-memory.sh:
// plays the watcher on the session bus given in DBUS_SESSION_BUS_ADDRESS, prints each item
// that registers and its menu's titles, and serves until killed.
#include <cstdio>
#include <cstdlib>

#include "dbus_panel.h"

int main() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        std::fprintf(stderr, "test-panel: DBUS_SESSION_BUS_ADDRESS is not set\n");
        return 2;
    }
    tolvane::test::Panel panel(address);
    if (!panel.ok()) {
        std::fprintf(stderr, "test-panel: cannot own the watcher's name on %s\n", address);
        return 1;
    }
    std::size_t seen = 0;
    for (;;) {
        panel.pumpUntil([&] { return panel.registered.size() > seen; }, std::chrono::hours(1));
        for (; seen < panel.registered.size(); ++seen) {
            std::printf("registered: %s\n", panel.registered[seen].c_str());
            // The panel reads the item when it registers; the program's menu may still be empty.
            const tolvane::test::MenuNode menu = panel.menu();
            for (const auto& item : menu.children) {
                std::printf("  %s%s\n", item.separator() ? "-" : item.label().c_str(), item.enabled() ? "" : " (disabled)");
            }
            std::fflush(stdout);
        }
    }
}
