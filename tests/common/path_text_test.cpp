/*
 * Checks path functions that work on strings, with the separator passed to clean, join and parent
 * so that POSIX and Windows forms run in the same test on either platform. Results are compared as
 * exact text. The last test turns to joinInside and isStrictlyInside, which take no separator and
 * decide whether a path stays below a folder.
 */
#include "common/path_text.h"

#include <gtest/gtest.h>

namespace tolvane::pathtext {
namespace {

struct CleanCase {
    const char* in;
    char sep;
    const char* want;
};

TEST(PathText, CleanResolvesElementsAsText) {
    // In "../a/../../b" the first inner ".." cancels a and the next has nothing left to cancel, so
    // it is kept: "../../b". Below a root such a ".." is dropped instead, and a drive or a
    // \\host\share prefix counts as a root.
    const CleanCase cases[] = {
        {"", '/', "."},
        {"a//b///c/", '/', "a/b/c"},
        {"/a/./b/../c", '/', "/a/c"},
        {"/../../x", '/', "/x"},
        {"../a/../../b", '/', "../../b"},
        {"a/..", '/', "."},
        {"/", '/', "/"},
        {"//", '/', "/"},
        {"a\\b", '/', "a\\b"},  // a backslash is an ordinary character on POSIX
        {"C:\\Users\\me\\..\\you\\", '\\', "C:\\Users\\you"},
        {"C:/Users//me/./x", '\\', "C:\\Users\\me\\x"},
        {"C:\\..\\..", '\\', "C:\\"},
        {"C:", '\\', "C:."},
        {"\\\\host\\share\\a\\..\\b", '\\', "\\\\host\\share\\b"},
        {"\\\\host\\share\\..", '\\', "\\\\host\\share\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean(c.in, c.sep), c.want) << c.in << " with " << c.sep;
    }
}

TEST(PathText, JoinSkipsEmptyElementsAndNeverLetsARootedRightSideWin) {
    EXPECT_EQ(join({"", "localhost.pem"}, '/'), "localhost.pem");
    EXPECT_EQ(join({"", ""}, '/'), "");
    EXPECT_EQ(join({"/home/u/", "/.config", "Tolvane Bridge", "certs"}, '/'), "/home/u/.config/Tolvane Bridge/certs");
    // The leading space belongs to the name and is not trimmed.
    EXPECT_EQ(join({" /data", "x"}, '/'), " /data/x");
    EXPECT_EQ(join({"C:\\Users\\me", "AppData", "Roaming"}, '\\'), "C:\\Users\\me\\AppData\\Roaming");
    // The joined text is cleaned too: "/base/../.." climbs past the root and ends at "/".
    EXPECT_EQ(join({"/base", "../.."}, '/'), "/");
}

TEST(PathText, ParentTakesEverythingBeforeTheLastElement) {
    EXPECT_EQ(parent("/opt/app/bin/tolvane-bridge", '/'), "/opt/app/bin");
    EXPECT_EQ(parent(parent("/opt/app/bin/tolvane-bridge", '/'), '/'), "/opt/app");
    EXPECT_EQ(parent("/tolvane-bridge", '/'), "/");
    EXPECT_EQ(parent("tolvane-bridge", '/'), ".");
    EXPECT_EQ(parent("C:\\Program Files\\Tolvane\\bridge.exe", '\\'), "C:\\Program Files\\Tolvane");
    EXPECT_EQ(parent("C:\\bridge.exe", '\\'), "C:\\");
    // The share is the root here, so it keeps its trailing backslash, as "C:\" does.
    EXPECT_EQ(parent("\\\\host\\share\\bridge.exe", '\\'), "\\\\host\\share\\");
}

TEST(PathRuleTest, RelativeAndRootFolders) {
    // Leaving the folder and coming back is accepted, because "dl/../dl/x" is judged after
    // cleaning.
    EXPECT_EQ(joinInside("dl", "../dl/x"), "dl/x");
    EXPECT_EQ(joinInside("../dl", "a"), "../dl/a");
    EXPECT_EQ(joinInside("/", "../x"), "/x");
    EXPECT_TRUE(isStrictlyInside(".", "a"));
    EXPECT_FALSE(isStrictlyInside(".", ".."));
    EXPECT_FALSE(isStrictlyInside("dl", "dl2/a")) << "a sibling with a common prefix is outside";
    EXPECT_TRUE(isStrictlyInside("/", "/x"));
    EXPECT_EQ(clean("a//b/./../c/", '/'), "a/c");
    EXPECT_EQ(clean("../../a", '/'), "../../a");
    EXPECT_EQ(clean("/../a", '/'), "/a");
}

}  // namespace
}  // namespace tolvane::pathtext
