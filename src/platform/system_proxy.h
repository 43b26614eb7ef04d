#pragma once

#include <optional>
#include <string>
#include <string_view>

// The proxy the user's system settings name for a URL. Linux programs take their proxy from
// the environment (http_proxy, https_proxy, no_proxy), which the HTTP client reads itself;
// Windows programs take it from the user's Internet settings: a proxy server with its
// bypass list, or automatic configuration (a PAC script, or one found on the network).
namespace tolvane::platform {

// Nothing when the system has no say (the environment's variables then apply), an empty
// text for a direct connection, else the proxy as "http://host:port". Safe from any thread.
std::optional<std::string> systemProxyFor(const std::string& url);

// The rules of a Windows proxy setting, as plain text functions so they are tested on every
// OS. `proxies` is the setting's server list: "host:port" for every scheme, or entries
// "scheme=host:port" separated by ';' or white space. `bypass` lists hosts reached directly,
// separated by ';', ',' or white space: '*' matches any run of characters, "<local>" any host
// name without a dot, and loopback (localhost, 127.x.x.x, [::1]) is always direct unless the
// list holds "<-loopback>". A pattern with "://" is matched against "scheme://host[:port]",
// another against the host and against "host:port". Case does not matter.
// The result is as systemProxyFor's; nothing when the list names no proxy for the URL's scheme.
std::optional<std::string> windowsProxyFor(std::string_view url, std::string_view proxies, std::string_view bypass);

}  // namespace tolvane::platform
