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

TEST(GetMaxSpeedFromEnv, BytesPerSecondOrNothing) {
    const struct {
        const char* value;
        std::optional<std::int64_t> speed;
        bool logged;
    } cases[] = {
        {nullptr, std::nullopt, false}, {"", std::nullopt, false},     {" 5000000 ", 5'000'000, false},
        {"0", 0, false},                {"-1", std::nullopt, true},    {"5MB", std::nullopt, true},
        {"1.5e6", std::nullopt, true},  {"99999999999999999999", std::nullopt, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env("BRIDGE_MAX_SPEED", c.value);
        LogCapture log;
        EXPECT_EQ(getMaxSpeedFromEnv(), c.speed) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(log.contains("Invalid BRIDGE_MAX_SPEED"), c.logged) << (c.value ? c.value : "(unset)");
    }
}

TEST(UserSettings, KeptAcrossRestartsAndForgivingOfBadFiles) {
    test::TempDir dir;
    ScopedEnv appData("APPDATA", dir.str().c_str());
    const std::string path = userSettingsPath();
    EXPECT_EQ(path, (dir / "Tolvane Bridge" / "settings.json").string());
    EXPECT_EQ(loadUserSettings(path).maxSpeed, 0);  // no file yet

    ASSERT_FALSE(saveUserSettings(path, UserSettings{.maxSpeed = 20'000'000}));
    EXPECT_EQ(test::readFile(path), "{\"maxSpeed\":20000000}\n");
    EXPECT_EQ(loadUserSettings(path).maxSpeed, 20'000'000);

    for (const char* text : {"", "{", "[]", "{\"maxSpeed\":\"fast\"}", "{\"maxSpeed\":-3}"}) {
        test::writeFile(path, text);
        EXPECT_EQ(loadUserSettings(path).maxSpeed, 0) << text;
    }
}

}  // namespace
}  // namespace tolvane
