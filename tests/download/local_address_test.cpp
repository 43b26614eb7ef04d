#include "download/local_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

// Eight 16-bit groups, as written in IPv6 text without the "::" shorthand.
Bytes v6(std::initializer_list<std::uint16_t> groups) {
    Bytes out;
    for (const auto g : groups) {
        out.push_back(static_cast<std::uint8_t>(g >> 8));
        out.push_back(static_cast<std::uint8_t>(g & 0xff));
    }
    return out;
}

TEST(LocalAddress, LocalNetworksAreToldFromPublicAddresses) {
    struct Case {
        const char* name;
        Bytes address;
        bool local;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", v4(0, 0, 0, 0), true},
        {"0.1.2.3", v4(0, 1, 2, 3), true},
        {"127.0.0.1", v4(127, 0, 0, 1), true},
        {"127.255.255.254", v4(127, 255, 255, 254), true},
        {"10.0.0.1", v4(10, 0, 0, 1), true},
        {"172.16.0.1", v4(172, 16, 0, 1), true},
        {"172.31.255.255", v4(172, 31, 255, 255), true},
        {"172.15.255.255", v4(172, 15, 255, 255), false},
        {"172.32.0.0", v4(172, 32, 0, 0), false},
        {"192.168.1.1", v4(192, 168, 1, 1), true},
        {"192.169.0.1", v4(192, 169, 0, 1), false},
        {"100.64.0.1", v4(100, 64, 0, 1), true},
        {"100.127.255.255", v4(100, 127, 255, 255), true},
        {"100.63.255.255", v4(100, 63, 255, 255), false},
        {"100.128.0.0", v4(100, 128, 0, 0), false},
        {"169.254.169.254", v4(169, 254, 169, 254), true},
        {"224.0.0.1", v4(224, 0, 0, 1), true},
        {"239.255.255.250", v4(239, 255, 255, 250), true},
        {"255.255.255.255", v4(255, 255, 255, 255), true},
        {"8.8.8.8", v4(8, 8, 8, 8), false},
        {"93.184.216.34", v4(93, 184, 216, 34), false},
        {"11.0.0.1", v4(11, 0, 0, 1), false},
        {"::", v6({0, 0, 0, 0, 0, 0, 0, 0}), true},
        {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1}), true},
        {"::2", v6({0, 0, 0, 0, 0, 0, 0, 2}), false},
        {"fc00::1", v6({0xfc00, 0, 0, 0, 0, 0, 0, 1}), true},
        {"fdff:ffff::1", v6({0xfdff, 0xffff, 0, 0, 0, 0, 0, 1}), true},
        {"fe80::1", v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), true},
        {"febf::1", v6({0xfebf, 0, 0, 0, 0, 0, 0, 1}), true},
        {"fec0::1", v6({0xfec0, 0, 0, 0, 0, 0, 0, 1}), true},
        {"ff02::1", v6({0xff02, 0, 0, 0, 0, 0, 0, 1}), true},
        {"::ffff:127.0.0.1", v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}), true},
        {"::ffff:192.168.1.1", v6({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0101}), true},
        {"::ffff:0.0.0.0", v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), true},
        {"::ffff:8.8.8.8", v6({0, 0, 0, 0, 0, 0xffff, 0x0808, 0x0808}), false},
        {"2001:db8::1", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), false},
        {"2606:4700::1111", v6({0x2606, 0x4700, 0, 0, 0, 0, 0, 0x1111}), false},
        {"fb00::1", v6({0xfb00, 0, 0, 0, 0, 0, 0, 1}), false},
        {"5 bytes", Bytes{1, 2, 3, 4, 5}, true},
        {"no bytes", Bytes{}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(isLocalNetworkAddress(c.address), c.local) << c.name;
}

TEST(LocalAddress, OriginsOnThisMachine) {
    struct Case {
        const char* origin;
        bool local;
    };
    const std::vector<Case> cases = {
        {"http://localhost:5173", true},
        {"https://LOCALHOST", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.1.2.3", true},
        {"http://[::1]:3000", true},
        {"http://[::1]", true},
        {"https://tolvane.example", false},
        {"https://localhost.tolvane.example", false},
        {"http://localhost.", false},
        {"http://127.0.0.1.example", false},
        {"http://128.0.0.1", false},
        {"http://127.0.0.256", false},
        {"http://127.0.1", false},
        {"http://192.168.1.1", false},
        {"http://[::2]", false},
        {"http://[::1", false},
        {"http://[::1]x", false},
        {"null", false},
        {"localhost", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLocalOrigin(c.origin), c.local) << c.origin;
}

}  // namespace
}  // namespace tolvane
