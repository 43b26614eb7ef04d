#include "platform/os_paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/environment.h"
#include "support/fixtures.h"

namespace tolvane::platform {
namespace {

using test::ScopedEnv;

TEST(OsPaths, HomeAndConfigFolders) {
    {
        ScopedEnv home("HOME", "/home/someone");
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(homeDir(), "/home/someone");
        EXPECT_EQ(roamingAppDataDir(), "/home/someone/.config");
    }
    {
        ScopedEnv home("HOME", "/home/someone");
        ScopedEnv xdg("XDG_CONFIG_HOME", "/etc/xdg-user");
        EXPECT_EQ(roamingAppDataDir(), "/etc/xdg-user");
    }
    {
        ScopedEnv home("HOME", "");
        ScopedEnv xdg("XDG_CONFIG_HOME", "not/absolute");
        EXPECT_EQ(homeDir(), "");
        EXPECT_EQ(roamingAppDataDir(), "");
    }
    {
        ScopedEnv home("HOME", nullptr);
        const passwd* entry = ::getpwuid(::getuid());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(homeDir(), entry->pw_dir);
    }
}

TEST(OsPaths, ExecutableWorkingFolderAndEnvironment) {
    const std::string exe = executablePath();
    EXPECT_EQ(exe.front(), '/');
    EXPECT_EQ(std::filesystem::path(exe).filename(), "platform_tests");
    EXPECT_EQ(workingDir(), std::filesystem::current_path().string());
    EXPECT_EQ(pathSeparator(), '/');
    ScopedEnv set("TOLVANE_TEST_VALUE", " with space ");
    EXPECT_EQ(getEnv("TOLVANE_TEST_VALUE"), " with space ");
    ScopedEnv unset("TOLVANE_TEST_VALUE", nullptr);
    EXPECT_EQ(getEnv("TOLVANE_TEST_VALUE"), "");
}

}  // namespace
}  // namespace tolvane::platform
