// Looks at the bridge's tray from outside, for scripts/windows-tray.py.
//   tolvane-tray-probe menu         prints the titles of the open popup menu, one a line
//                                   ("-" for a separator, "(disabled)" after a greyed one)
//   tolvane-tray-probe end-session  ends the session for the tray window as Windows does at
//                                   log-off: WM_QUERYENDSESSION, then WM_ENDSESSION (TRUE)
// Exits 0 on success, 1 when the window is not found (after about 10 s), 2 otherwise.
// Where menus are private to their process (Wine), `menu` prints the popup's screen rectangle
// instead ("rect left top right bottom") and exits 3, so the caller can read the titles off
// the screen.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

HWND findWindow(const wchar_t* windowClass) {
    for (int i = 0; i < 100; ++i) {
        if (HWND window = ::FindWindowW(windowClass, nullptr)) return window;
        ::Sleep(100);
    }
    return nullptr;
}

void printUtf8(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    std::printf("%s\n", out.c_str());
}

int printMenu() {
    // "#32768" is the class of every popup menu window.
    HWND popup = findWindow(L"#32768");
    if (popup == nullptr) return 1;
    const auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
    const int count = ::GetMenuItemCount(menu);
    if (count <= 0) {
        RECT r{};
        if (!::GetWindowRect(popup, &r)) return 2;
        std::printf("rect %ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
        return 3;
    }
    for (int i = 0; i < count; ++i) {
        const UINT state = ::GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        if ((state & MF_SEPARATOR) != 0) {
            printUtf8(L"-");
            continue;
        }
        wchar_t title[256] = {};
        ::GetMenuStringW(menu, static_cast<UINT>(i), title, 255, MF_BYPOSITION);
        printUtf8(std::wstring(title) + ((state & (MF_DISABLED | MF_GRAYED)) != 0 ? L" (disabled)" : L""));
    }
    return 0;
}

int endSession() {
    HWND window = findWindow(L"TolvaneBridgeTrayWindow");
    if (window == nullptr) return 1;
    if (::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) == FALSE) return 2;
    ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "menu") return printMenu();
    if (mode == "end-session") return endSession();
    std::fprintf(stderr, "usage: tolvane-tray-probe menu|end-session\n");
    return 2;
}
