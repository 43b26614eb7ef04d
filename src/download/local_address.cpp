#include "download/local_address.h"

#include <algorithm>
#include <array>

#include "common/strings.h"

namespace tolvane {

namespace {

bool localIPv4(std::span<const std::uint8_t> a) {
    return a[0] == 0                                  // "this network", unspecified
           || a[0] == 127                             // loopback
           || a[0] == 10                              // private
           || (a[0] == 172 && (a[1] & 0xf0) == 16)    // private 172.16/12
           || (a[0] == 192 && a[1] == 168)            // private
           || (a[0] == 100 && (a[1] & 0xc0) == 64)    // shared address space 100.64/10
           || (a[0] == 169 && a[1] == 254)            // link-local
           || (a[0] & 0xf0) == 224                    // multicast 224/4
           || (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);  // broadcast
}

bool localIPv6(std::span<const std::uint8_t> a) {
    static constexpr std::array<std::uint8_t, 12> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mappedPrefix.begin(), mappedPrefix.end(), a.begin())) return localIPv4(a.subspan(12));
    const bool zeroTo15 = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
    if (zeroTo15 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
    return (a[0] & 0xfe) == 0xfc                       // unique local fc00::/7
           || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)  // link-local fe80::/10
           || (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0)  // site-local fec0::/10 (deprecated)
           || a[0] == 0xff;                            // multicast
}

}  // namespace

bool isLocalNetworkAddress(std::span<const std::uint8_t> address) {
    if (address.size() == 4) return localIPv4(address);
    if (address.size() == 16) return localIPv6(address);
    return true;
}

bool isLocalOrigin(std::string_view origin) {
    // scheme "://" host [":" port]; a browser sends nothing else (or "null").
    const auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view host = origin.substr(scheme + 3);
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return false;
        return host.substr(1, close - 1) == "::1";
    }
    host = host.substr(0, host.find(':'));
    if (equalFold(host, "localhost")) return true;
    // 127.a.b.c in its usual dotted form.
    int parts = 0;
    std::string_view rest = host;
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        int value = 0;
        for (const char c : part) value = value * 10 + (c - '0');
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts == 4;
}

}  // namespace tolvane
