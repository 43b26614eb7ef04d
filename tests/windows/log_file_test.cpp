#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "platform/os_paths.h"
#include "platform/utf16.h"
#include "support/fixtures.h"
#include "windows/win_support.h"

namespace tolvane {
namespace {

using test::ScopedWinEnv;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LogFile : public testing::Test {
protected:
    test::TempDir dir_;
    const std::filesystem::path localData_ = dir_.path() / platform::pathFromUtf8("Local data \xC3\xBC");
    const std::filesystem::path logFile_ = localData_ / "Tolvane Bridge" / "bridge.log";
    const std::filesystem::path oldLogFile_ = localData_ / "Tolvane Bridge" / "bridge.log.1";
    const std::filesystem::path probe_ = test::testProgramDir() / "tolvane-log-probe.exe";
    ScopedWinEnv env_{"LOCALAPPDATA", platform::fromWide(localData_.wstring())};
};

TEST_F(LogFile, WithoutStandardErrorTheLinesGoToTheLocalDataFolder) {
    std::string output;
    ASSERT_EQ(test::runChild(probe_, {"3"}, output, /*withoutStderr=*/true), 0);
    EXPECT_EQ(output, "");
    const auto lines = linesOf(test::readFile(logFile_));
    ASSERT_EQ(lines.size(), 3u);
    const std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d probe line 2 of 3 \.+)");
    EXPECT_TRUE(std::regex_match(lines[1], form)) << lines[1];

    // A second run appends.
    ASSERT_EQ(test::runChild(probe_, {"1"}, output, true), 0);
    EXPECT_EQ(linesOf(test::readFile(logFile_)).size(), 4u);
}

TEST_F(LogFile, WithStandardErrorNothingChanges) {
    std::string output;
    ASSERT_EQ(test::runChild(probe_, {"2"}, output), 0);
    EXPECT_EQ(linesOf(output).size(), 2u);
    EXPECT_NE(output.find("probe line 2 of 2"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(localData_));
}

TEST_F(LogFile, RotatesAtAboutOneMebibyteKeepingOneOldFile) {
    // About 1.2 MiB of lines: one rotation, and together the two files hold every line in order.
    std::string output;
    ASSERT_EQ(test::runChild(probe_, {"12000"}, output, true), 0);
    const std::string old = test::readFile(oldLogFile_);
    const std::string current = test::readFile(logFile_);
    EXPECT_LE(old.size(), 1u << 20);
    EXPECT_GT(old.size(), (1u << 20) - 200);
    const auto lines = linesOf(old + current);
    ASSERT_EQ(lines.size(), 12000u);
    EXPECT_NE(lines.front().find("probe line 1 of 12000 "), std::string::npos);
    EXPECT_NE(lines.back().find("probe line 12000 of 12000 "), std::string::npos);
    EXPECT_NE(current.find("probe line 12000 of"), std::string::npos);

    // The next rotation replaces the old file instead of keeping a second one.
    ASSERT_EQ(test::runChild(probe_, {"12000"}, output, true), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logFile_.parent_path()),
                            std::filesystem::directory_iterator()),
              2);
    EXPECT_LE(std::filesystem::file_size(logFile_), 1u << 20);
}

}  // namespace
}  // namespace tolvane
