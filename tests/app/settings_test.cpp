#include "app/settings.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace tolvane {
namespace {

using test::LogCapture;
using test::ScopedEnv;

TEST(GetPortFromEnv, AcceptsDecimalPortsInRange) {
    const struct {
        const char* value;
        int port;
    } cases[] = {
        {"9000", 9000},      {"  9000\t", 9000}, {"+8080", 8080}, {"08080", 8080},
        {"65535", 65535},    {"1", 1},
    };
    for (const auto& c : cases) {
        ScopedEnv env("BRIDGE_PORT", c.value);
        EXPECT_EQ(getPortFromEnv(), c.port) << c.value;
    }
}

TEST(GetPortFromEnv, UnsetOrBlankGivesDefaultSilently) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "   ", "\t\n"}) {
        ScopedEnv env("BRIDGE_PORT", value);
        LogCapture log;
        EXPECT_EQ(getPortFromEnv(), 8765);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(GetPortFromEnv, InvalidValuesAreLoggedTrimmedAndFallBack) {
    for (const char* value : {"0", "-1", "-0001", "65536", "80a", "8 080", " 8 080 ", "+", "-", "0x50", "1e3",
                              "99999999999999999999999", "８０８０"}) {
        ScopedEnv env("BRIDGE_PORT", value);
        LogCapture log;
        EXPECT_EQ(getPortFromEnv(), 8765) << value;
        const std::string trimmed = std::string(value) == " 8 080 " ? "8 080" : value;
        EXPECT_TRUE(log.contains("Invalid BRIDGE_PORT '" + trimmed + "', falling back to 8765")) << value;
    }
}

TEST(GetDefaultDownloadPath, JoinsWithForwardSlashesWithoutNormalising) {
    ScopedEnv profile("USERPROFILE", "C:\\Users\\ana");
    EXPECT_EQ(getDefaultDownloadPath(), "C:\\Users\\ana/Downloads/Tolvane");
}

TEST(GetDefaultDownloadPath, FallsBackToHomeThenWorkingFolder) {
    {
        ScopedEnv profile("USERPROFILE", "");
        ScopedEnv home("HOME", "/home/ana");
        EXPECT_EQ(getDefaultDownloadPath(), "/home/ana/Downloads/Tolvane");
    }
    {
        ScopedEnv profile("USERPROFILE", nullptr);
        ScopedEnv home("HOME", "");
        EXPECT_EQ(getDefaultDownloadPath(), ".");
    }
}

}  // namespace
}  // namespace tolvane
