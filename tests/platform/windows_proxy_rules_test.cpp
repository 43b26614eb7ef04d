#include <gtest/gtest.h>

#include "platform/system_proxy.h"

namespace tolvane::platform {
namespace {

TEST(WindowsProxyRules, ChoosesTheSchemesProxyUnlessTheHostIsBypassed) {
    const std::optional<std::string> none;
    const std::string direct;
    struct Case {
        const char* url;
        const char* proxies;
        const char* bypass;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"http://cdn.example.com/c/1", "proxy.corp:8080", "", "http://proxy.corp:8080"},
        {"https://cdn.example.com/c/1", "proxy.corp:8080", "", "http://proxy.corp:8080"},
        {"http://cdn.example.com/c/1", "", "", none},
        // Per scheme, and a scheme the list does not name has no proxy.
        {"https://cdn.example.com/", "http=web:80;https=secure:443", "", "http://secure:443"},
        {"http://cdn.example.com/", "http=web:80 https=secure:443", "", "http://web:80"},
        {"https://cdn.example.com/", "http=web:80", "", none},
        {"https://cdn.example.com/", "ftp=f:21;all:3128", "", "http://all:3128"},
        // Bypass patterns: wildcards, case, ports, schemes, <local>.
        {"http://cdn.example.com/", "p:1", "*.example.com", direct},
        {"http://CDN.Example.COM/", "p:1", "*.example.com", direct},
        {"http://example.com/", "p:1", "*.example.com", "http://p:1"},
        {"http://cdn.example.com:8443/", "p:1", "cdn.example.com:8443", direct},
        {"http://cdn.example.com:8443/", "p:1", "cdn.example.com:9", "http://p:1"},
        {"https://cdn.example.com/", "p:1", "http://*.example.com", "http://p:1"},
        {"http://cdn.example.com/", "p:1", "http://*.example.com", direct},
        {"http://10.1.2.3/", "p:1", "10.*;intranet", direct},
        {"http://fileserver/x", "p:1", "<local>", direct},
        {"http://fileserver.corp/x", "p:1", "<local>", "http://p:1"},
        {"http://a.b/", "p:1", "x.y, a.b", direct},
        // Loopback is always direct, unless the list takes that back.
        {"http://127.0.0.1:9000/c", "p:1", "", direct},
        {"http://localhost/c", "p:1", "", direct},
        {"http://[::1]:80/c", "p:1", "", direct},
        {"http://127.0.0.1:9000/c", "p:1", "<-loopback>", "http://p:1"},
        // A proxy given with its own scheme keeps it; user information is not the host.
        {"http://cdn.example.com/", "socks5://s:1080", "", "socks5://s:1080"},
        {"http://user@intranet/", "p:1", "intranet", direct},
        {"not a url", "p:1", "", none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsProxyFor(c.url, c.proxies, c.bypass), c.want) << c.url << " | " << c.proxies << " | "
                                                                       << c.bypass;
    }
}

}  // namespace
}  // namespace tolvane::platform
