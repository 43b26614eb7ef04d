#include "platform/system_proxy.h"

#include <chrono>
#include <map>
#include <mutex>

#include "platform/win32_util.h"

#include <winhttp.h>

namespace tolvane::platform {
namespace {

std::wstring owned(LPWSTR text) {
    std::wstring copy = text ? text : L"";
    if (text) ::GlobalFree(text);
    return copy;
}

// The Internet Settings values themselves, for a system whose WinHTTP reads only the binary
// connection record (Wine's does): the same setting as the user's dialog writes.
bool registrySetting(std::wstring& proxies, std::wstring& bypass) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                        KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD enabled = 0;
    DWORD size = sizeof enabled;
    const bool on = ::RegQueryValueExW(key, L"ProxyEnable", nullptr, nullptr, reinterpret_cast<BYTE*>(&enabled),
                                       &size) == ERROR_SUCCESS &&
                    enabled != 0;
    const auto text = [&](const wchar_t* name) {
        wchar_t buffer[2048] = {};
        DWORD bytes = sizeof buffer - sizeof(wchar_t);
        DWORD type = 0;
        if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ)) {
            return std::wstring();
        }
        return std::wstring(buffer);
    };
    if (on) {
        proxies = text(L"ProxyServer");
        bypass = text(L"ProxyOverride");
    }
    ::RegCloseKey(key);
    return on && !proxies.empty();
}

// Automatic configuration through a PAC script or discovery; nothing when it gives no answer.
std::optional<std::string> automaticProxy(const std::wstring& url, const std::wstring& scriptUrl, bool detect) {
    // One session for the process: WinHTTP keeps the downloaded script in it.
    static const HINTERNET session =
        ::WinHttpOpen(L"Tolvane Bridge", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return std::nullopt;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!scriptUrl.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = scriptUrl.c_str();
    }
    if (detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) return std::nullopt;
    const std::wstring proxies = owned(info.lpszProxy);
    const std::wstring bypass = owned(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxies.empty()) return std::string();
    return windowsProxyFor(fromWide(url), fromWide(proxies), fromWide(bypass));
}

std::optional<std::string> lookUp(const std::string& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    std::wstring proxies, bypass, script;
    bool detect = false;
    if (::WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
        detect = ie.fAutoDetect != FALSE;
        script = owned(ie.lpszAutoConfigUrl);
        proxies = owned(ie.lpszProxy);
        bypass = owned(ie.lpszProxyBypass);
    }
    if (detect || !script.empty()) {
        if (auto chosen = automaticProxy(toWide(url), script, detect)) return chosen;
    }
    if (proxies.empty() && !registrySetting(proxies, bypass)) return std::nullopt;
    return windowsProxyFor(url, fromWide(proxies), fromWide(bypass));
}

}  // namespace

std::optional<std::string> systemProxyFor(const std::string& url) {
    // A PAC script runs for every look-up, and a run asks once per chunk: answers are kept
    // per scheme and host for a minute, so a changed setting still applies soon after.
    struct Answer {
        std::optional<std::string> proxy;
        std::chrono::steady_clock::time_point at;
    };
    static std::mutex mu;
    static std::map<std::string, Answer> answers;
    const size_t hostEnd = url.find_first_of("/?#", std::min(url.find("://") + 3, url.size()));
    const std::string origin = url.substr(0, hostEnd);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu);
        const auto it = answers.find(origin);
        if (it != answers.end() && now - it->second.at < std::chrono::seconds(60)) return it->second.proxy;
    }
    // Looked up outside the lock: discovery may take seconds, and other hosts need not wait.
    std::optional<std::string> proxy = lookUp(url);
    std::lock_guard lock(mu);
    if (answers.size() > 256) answers.clear();
    answers[origin] = {proxy, now};
    return proxy;
}

}  // namespace tolvane::platform
