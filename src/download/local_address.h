#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tolvane {

// Whether an IP address (4 bytes for IPv4, 16 for IPv6, in network order) lies where a public
// web page may not reach through the bridge: loopback, private (10/8, 172.16/12, 192.168/16,
// 100.64/10, fc00::/7, the old fec0::/10), link-local, unspecified, multicast or the IPv4
// broadcast address. An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
// Anything that is neither 4 nor 16 bytes long counts as local: it cannot be judged.
bool isLocalNetworkAddress(std::span<const std::uint8_t> address);

// Whether a page's origin ("https://shop.example:8443") is itself on this machine: its host
// is localhost, an address in 127.0.0.0/8 or [::1]. Such a page already reaches loopback and
// the local network as its browser lets it.
bool isLocalOrigin(std::string_view origin);

}  // namespace tolvane
