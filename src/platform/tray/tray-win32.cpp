#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cwchar>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "platform/tray/tray.h"
#include "platform/utf16.h"

// The Windows notification-area icon. A hidden window owns the icon and the popup menu;
// only the main thread (which runs the loop) touches them. Other threads change the
// model and post one of the messages below, and the window procedure applies the change.
//
// The window is a hidden top-level window rather than a message-only one: message-only
// windows get no broadcasts, so they would miss "TaskbarCreated" (Explorer restarted,
// the icon must be added again) and the end-of-session messages.
namespace tolvane::platform {
namespace {

// Every private message of the tray window.
enum : UINT {
    kMsgNotify = WM_APP + 1,     // the shell's callback for the icon (mouse events)
    kMsgIcon = WM_APP + 2,       // the model's icon changed
    kMsgTooltip = WM_APP + 3,    // the model's tooltip changed
    kMsgMenuAdd = WM_APP + 4,    // wParam: id of an entry appended to the model
    kMsgMenuChange = WM_APP + 5, // wParam: id of an entry that changed
    kMsgQuit = WM_APP + 6,       // the first quit request
};

constexpr UINT kIconId = 1;
// The installer finds running copies by this class and closes them (packaging/windows).
constexpr wchar_t kWindowClass[] = L"TolvaneBridgeTrayWindow";

std::string lastErrorText() {
    const DWORD code = ::GetLastError();
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string message = n ? fromWide(std::wstring_view(text, n)) : "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

class IconHandle {
public:
    IconHandle() = default;
    explicit IconHandle(HICON icon) : icon_(icon) {}
    ~IconHandle() { reset(); }
    IconHandle(const IconHandle&) = delete;
    IconHandle& operator=(const IconHandle&) = delete;
    IconHandle& operator=(IconHandle&& other) noexcept {
        if (this != &other) {
            reset();
            icon_ = other.icon_;
            other.icon_ = nullptr;
        }
        return *this;
    }
    HICON get() const { return icon_; }
    void reset() {
        if (icon_) ::DestroyIcon(icon_);
        icon_ = nullptr;
    }

private:
    HICON icon_ = nullptr;
};

class MenuHandle {
public:
    MenuHandle() : menu_(::CreatePopupMenu()) {}
    ~MenuHandle() {
        if (menu_) ::DestroyMenu(menu_);
    }
    MenuHandle(const MenuHandle&) = delete;
    MenuHandle& operator=(const MenuHandle&) = delete;
    HMENU get() const { return menu_; }

private:
    HMENU menu_;
};

class WindowClass {
public:
    WindowClass(WNDPROC proc, HINSTANCE instance) : instance_(instance) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = proc;
        wc.hInstance = instance;
        wc.lpszClassName = kWindowClass;
        atom_ = ::RegisterClassExW(&wc);
    }
    ~WindowClass() {
        if (atom_) ::UnregisterClassW(kWindowClass, instance_);
    }
    WindowClass(const WindowClass&) = delete;
    WindowClass& operator=(const WindowClass&) = delete;
    bool ok() const { return atom_ != 0; }

private:
    HINSTANCE instance_;
    ATOM atom_ = 0;
};

class Win32Tray final : public Tray {
public:
    void run(std::function<void()> onReady, std::function<void()> onExit) override {
        onExit_ = std::move(onExit);
        HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WindowClass windowClass(&Win32Tray::windowProc, instance);
        if (!windowClass.ok()) {
            log::printf("RegisterClassExW() failed: %s", lastErrorText().c_str());
            runExit();
            return;
        }
        taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
        HWND hwnd = ::CreateWindowExW(0, kWindowClass, L"Tolvane Bridge", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                      instance, this);
        if (!hwnd) {
            log::printf("CreateWindowExW() failed: %s", lastErrorText().c_str());
            runExit();
            return;
        }
        hwnd_.store(hwnd);
        if (quitRequested()) ::PostMessageW(hwnd, kMsgQuit, 0, 0);
        {
            std::jthread ready([&] {
                if (onReady) onReady();
            });
            MSG msg;
            while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
        }
        runExit();
    }

protected:
    void iconChanged() override { post(kMsgIcon, 0); }
    void tooltipChanged() override { post(kMsgTooltip, 0); }
    void menuItemAdded(int id) override { post(kMsgMenuAdd, static_cast<WPARAM>(id)); }
    void menuItemChanged(int id) override { post(kMsgMenuChange, static_cast<WPARAM>(id)); }
    void quitRequestedOnce() override { post(kMsgQuit, 0); }

private:
    void post(UINT message, WPARAM wParam) {
        // Before the window exists the model alone changes; WM_CREATE reads it whole.
        if (HWND hwnd = hwnd_.load()) ::PostMessageW(hwnd, message, wParam, 0);
    }

    // The exit callback runs once: at the end of the loop, or at the end of the session
    // when Windows may end the process as soon as WM_ENDSESSION returns.
    void runExit() {
        std::call_once(exitOnce_, [&] {
            if (onExit_) onExit_();
        });
    }

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Tray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self) return ::DefWindowProcW(hwnd, message, wParam, lParam);
        return self->handle(hwnd, message, wParam, lParam);
    }

    LRESULT handle(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
            case WM_CREATE:
                window_ = hwnd;
                for (const auto& e : menu()) appendMenuEntry(e);
                applyIcon();
                return 0;
            case kMsgNotify:
                if (LOWORD(lParam) == WM_LBUTTONUP || LOWORD(lParam) == WM_RBUTTONUP) showMenu();
                return 0;
            case WM_COMMAND:
                if (HIWORD(wParam) == 0) deliverClick(static_cast<int>(LOWORD(wParam)));
                return 0;
            case kMsgIcon:
                applyIcon();
                return 0;
            case kMsgTooltip:
                if (added_) notify(NIM_MODIFY, NIF_TIP);
                return 0;
            case kMsgMenuAdd:
                // Posts from several threads may arrive out of order; the model's order counts.
                for (const auto& e : menu()) {
                    if (e.id > appended_) appendMenuEntry(e);
                }
                return 0;
            case kMsgMenuChange:
                applyMenuEntry(item(static_cast<int>(wParam)));
                return 0;
            case kMsgQuit:
                ::DestroyWindow(hwnd);
                return 0;
            case WM_CLOSE:
                // The quit request from outside (the installer and uninstaller find the window
                // by its class; taskkill without /f): the same quit sequence as the menu's Quit.
                ::DestroyWindow(hwnd);
                return 0;
            case WM_ENDSESSION:
                if (wParam) runExit();
                return 0;
            case WM_DESTROY:
                if (added_) notify(NIM_DELETE, 0);
                added_ = false;
                window_ = nullptr;
                ::PostQuitMessage(0);
                return 0;
            default:
                if (message == taskbarCreated_ && taskbarCreated_ != 0) {
                    // Explorer restarted and forgot every icon.
                    added_ = false;
                    applyIcon();
                    return 0;
                }
                return ::DefWindowProcW(hwnd, message, wParam, lParam);
        }
    }

    void applyIcon() {
        const std::vector<std::uint8_t> bytes = icon();
        std::size_t offset = 0;
        std::size_t size = 0;
        if (bytes.empty()) return;
        if (!pngInsideIco(bytes, offset, size)) {
            // A classic DIB image: the first directory entry still says where it is.
            if (bytes.size() < 22) return;
            offset = static_cast<std::size_t>(bytes[18] | bytes[19] << 8 | bytes[20] << 16 | bytes[21] << 24);
            size = static_cast<std::size_t>(bytes[14] | bytes[15] << 8 | bytes[16] << 16 | bytes[17] << 24);
            if (offset > bytes.size() || size > bytes.size() - offset) return;
        }
        HICON icon = ::CreateIconFromResourceEx(const_cast<PBYTE>(bytes.data() + offset), static_cast<DWORD>(size),
                                                TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
        if (!icon) {
            log::printf("CreateIconFromResourceEx() failed: %s", lastErrorText().c_str());
            return;
        }
        icon_ = IconHandle(icon);
        if (!notify(added_ ? NIM_MODIFY : NIM_ADD, NIF_ICON | NIF_TIP | NIF_MESSAGE)) {
            log::printf("Shell_NotifyIconW() failed: %s", lastErrorText().c_str());
            return;
        }
        added_ = true;
    }

    bool notify(DWORD action, UINT flags) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window_;
        data.uID = kIconId;
        data.uFlags = flags;
        data.uCallbackMessage = kMsgNotify;
        data.hIcon = icon_.get();
        const std::wstring tip = toWide(tooltip());
        // The tooltip field holds 127 characters and a terminator.
        wcsncpy(data.szTip, tip.c_str(), (sizeof data.szTip / sizeof data.szTip[0]) - 1);
        return ::Shell_NotifyIconW(action, &data) != FALSE;
    }

    static std::wstring label(const TrayMenuEntry& e) { return toWide(e.title); }

    void appendMenuEntry(const TrayMenuEntry& e) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
        info.wID = static_cast<UINT>(e.id);
        std::wstring text = label(e);
        HMENU submenu = nullptr;
        if (e.separator) {
            info.fType = MFT_SEPARATOR;
            info.fMask = MIIM_ID | MIIM_FTYPE;
        } else {
            info.fType = MFT_STRING;
            info.fState = (e.enabled ? MFS_ENABLED : MFS_DISABLED) | (e.checked ? MFS_CHECKED : MFS_UNCHECKED);
            info.dwTypeData = text.data();
            if (e.submenu) {
                // Owned by the menu it is inserted into, which destroys it with itself.
                submenu = ::CreatePopupMenu();
                info.fMask |= MIIM_SUBMENU;
                info.hSubMenu = submenu;
            }
        }
        const auto parent = submenus_.find(e.parent);
        const HMENU into = e.parent != 0 && parent != submenus_.end() ? parent->second : menu_.get();
        if (!::InsertMenuItemW(into, static_cast<UINT>(::GetMenuItemCount(into)), TRUE, &info)) {
            log::printf("InsertMenuItemW() failed: %s", lastErrorText().c_str());
            if (submenu) ::DestroyMenu(submenu);
        } else if (submenu) {
            submenus_[e.id] = submenu;
        }
        appended_ = e.id;
    }

    void applyMenuEntry(const TrayMenuEntry& e) {
        if (e.id == 0 || e.separator || e.id > appended_) return;
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STATE | MIIM_STRING;
        std::wstring text = label(e);
        info.fState = (e.enabled ? MFS_ENABLED : MFS_DISABLED) | (e.checked ? MFS_CHECKED : MFS_UNCHECKED);
        info.dwTypeData = text.data();
        // Found by its id in the submenus too.
        if (!::SetMenuItemInfoW(menu_.get(), static_cast<UINT>(e.id), FALSE, &info)) {
            log::printf("SetMenuItemInfoW() failed: %s", lastErrorText().c_str());
        }
    }

    void showMenu() {
        POINT at{};
        ::GetCursorPos(&at);
        // Without the foreground the menu would not close when the user clicks elsewhere.
        ::SetForegroundWindow(window_);
        ::TrackPopupMenu(menu_.get(), TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window_, nullptr);
        ::PostMessageW(window_, WM_NULL, 0, 0);
    }

    // Shared with other threads.
    std::atomic<HWND> hwnd_{nullptr};
    std::once_flag exitOnce_;
    std::function<void()> onExit_;  // written by run before any thread sees it

    // Main thread only.
    HWND window_ = nullptr;
    UINT taskbarCreated_ = 0;
    MenuHandle menu_;
    std::map<int, HMENU> submenus_;  // by the id of their entry; owned by menu_
    IconHandle icon_;
    bool added_ = false;
    int appended_ = 0;
};

}  // namespace

std::unique_ptr<Tray> makeTray() { return std::make_unique<Win32Tray>(); }

}  // namespace tolvane::platform
