#include "platform/rotating_log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/log.h"
#include "support/fixtures.h"

namespace tolvane::platform {
namespace {

using test::TempDir;

std::string contentOf(const std::filesystem::path& path) {
    return std::filesystem::exists(path) ? test::readFile(path) : "(missing)";
}

TEST(RotatingLogFile, RotatesIntoOneOldFileAndKeepsLinesWhole) {
    TempDir dir;
    const auto path = dir / "bridge.log";
    const auto old = dir / "bridge.log.1";
    test::writeFile(path, "earlier run\n");  // 12 bytes, kept and counted

    RotatingLogFile log(path.string(), 40);
    struct Step {
        const char* line;
        const char* wantCurrent;
        const char* wantOld;
    };
    const Step steps[] = {
        {"line one (10)\n", "earlier run\nline one (10)\n", "(missing)"},
        {"line two\n", "earlier run\nline one (10)\nline two\n", "(missing)"},
        // 35 + 11 > 40: the full file moves aside, the line starts the next one.
        {"line three\n", "line three\n", "earlier run\nline one (10)\nline two\n"},
        {"four\n", "line three\nfour\n", "earlier run\nline one (10)\nline two\n"},
        // Only one old file is kept: the second rotation replaces it.
        {"a line of thirty bytes, whole\n", "a line of thirty bytes, whole\n", "line three\nfour\n"},
        // Longer than the limit: it still goes whole into a file of its own.
        {"a line of more than forty bytes, all of it together\n",
         "a line of more than forty bytes, all of it together\n", "a line of thirty bytes, whole\n"},
        {"next\n", "next\n", "a line of more than forty bytes, all of it together\n"},
    };
    for (const auto& s : steps) {
        log.write(s.line);
        EXPECT_EQ(contentOf(path), s.wantCurrent) << "after " << s.line;
        EXPECT_EQ(contentOf(old), s.wantOld) << "after " << s.line;
    }
}

TEST(RotatingLogFile, AFileAlreadyOverTheLimitRotatesAtTheFirstLine) {
    TempDir dir;
    const auto path = dir / "bridge.log";
    test::writeFile(path, std::string(50, 'x') + "\n");
    RotatingLogFile log(path.string(), 40);
    log.write("fresh\n");
    EXPECT_EQ(contentOf(path), "fresh\n");
    EXPECT_EQ(contentOf(dir / "bridge.log.1"), std::string(50, 'x') + "\n");
}

TEST(RotatingLogFile, AFolderThatAppearsLaterIsWrittenFromThen) {
    TempDir dir;
    const auto path = dir / "later" / "bridge.log";
    RotatingLogFile log(path.string());
    log.write("lost\n");  // no folder yet: this line has nowhere to go
    std::filesystem::create_directories(dir / "later");
    log.write("kept\n");
    EXPECT_EQ(contentOf(path), "kept\n");
}

TEST(RotatingLogFile, TakesTheLoggersLinesWithTheirTimePrefix) {
    TempDir dir;
    const auto path = dir / "bridge.log";
    RotatingLogFile file(path.string());
    log::setOutput([&](std::string_view line) { file.write(line); });
    log::line("Starting Tolvane Bridge...");
    log::printf("Download path: %s", "C:\\Users\\Zoë\\Downloads\\Tolvane");
    log::line("two\nlines");
    log::setOutput({});

    const std::regex want(
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Starting Tolvane Bridge\\.\\.\\.\n"
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Download path: C:\\\\Users\\\\Zoë\\\\Downloads\\\\Tolvane\n"
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d two\nlines\n");
    const std::string got = contentOf(path);
    EXPECT_TRUE(std::regex_match(got, want)) << got;
}

}  // namespace
}  // namespace tolvane::platform
