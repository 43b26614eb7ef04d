#include "platform/file_io.h"

#include <gtest/gtest.h>

#include "platform/os_paths.h"
#include "platform/utf16.h"
#include "support/fixtures.h"
#include "windows/win_support.h"

namespace tolvane::platform {
namespace {

// A product folder on a path with spaces and letters outside ASCII.
class WindowsFiles : public testing::Test {
protected:
    test::TempDir dir_;
    const std::string folder_ =
        fromWide((dir_.path() / pathFromUtf8("Program Files \xC3\xA9t\xC3\xA9\\T\xC3\xA9l\xC3\xA9" "chargements"
                                             "\\\xE6\x9D\xB1\xE4\xBA\xAC product"))
                     .wstring());
    const std::string state_ = folder_ + "\\.download_game_1.0.json";
    const std::string temp_ = state_ + ".tmp";
};

HANDLE openShared(const std::string& path, DWORD share) {
    return ::CreateFileW(toWide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

TEST_F(WindowsFiles, WritesAndReplacesInFoldersWithSpacesAndNonAsciiNames) {
    ASSERT_FALSE(createFolders(folder_));
    File file;
    ASSERT_FALSE(openForWrite(folder_ + "\\data \xC3\xBC.bin", file));
    ASSERT_FALSE(file.writeAt("world", 6));
    ASSERT_FALSE(file.writeAt("hello ", 0));
    ASSERT_FALSE(file.close());
    std::string text;
    ASSERT_FALSE(readWholeFile(folder_ + "\\data \xC3\xBC.bin", text));
    EXPECT_EQ(text, "hello world");

    test::writeFile(pathFromUtf8(state_), "old");
    test::writeFile(pathFromUtf8(temp_), "new");
    ASSERT_FALSE(replaceFile(temp_, state_));
    ASSERT_FALSE(readWholeFile(state_, text));
    EXPECT_EQ(text, "new");
    EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(temp_)));
}

TEST_F(WindowsFiles, AStateFileHeldOpenIsKeptWholeAndReplacedOnceReleased) {
    ASSERT_FALSE(createFolders(folder_));
    test::writeFile(pathFromUtf8(state_), "old");
    test::writeFile(pathFromUtf8(temp_), "new");
    // Held for longer than the retries last (a reader that does not share deletion).
    const HANDLE holder = openShared(state_, FILE_SHARE_READ);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const Status err = replaceFile(temp_, state_);
    ::CloseHandle(holder);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind("rename " + temp_ + ": ", 0), 0u) << err->message;
    // Neither file is lost: the old record stays readable and the new one can be retried.
    EXPECT_EQ(test::readFile(pathFromUtf8(state_)), "old");
    EXPECT_EQ(test::readFile(pathFromUtf8(temp_)), "new");
    EXPECT_FALSE(replaceFile(temp_, state_));
    EXPECT_EQ(test::readFile(pathFromUtf8(state_)), "new");
}

}  // namespace
}  // namespace tolvane::platform
