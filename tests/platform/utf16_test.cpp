#include "platform/utf16.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

TEST(Utf16, RoundTripsEveryPlane) {
    const std::string text = "ascii \xc3\xa9 \xe2\x80\x99 \xe4\xb8\xad \xf0\x9f\x94\x92";  // é ’ 中 🔒
    const std::u16string wide = utf8ToUtf16(text);
    EXPECT_EQ(wide, u"ascii \u00e9 \u2019 \u4e2d \U0001F512");
    EXPECT_EQ(utf16ToUtf8(wide), text);
}

TEST(Utf16, MalformedInputBecomesReplacementCharacters) {
    EXPECT_EQ(utf8ToUtf16("a\xff" "b"), u"a\ufffdb");
    EXPECT_EQ(utf8ToUtf16("\xe4\xb8"), u"\ufffd\ufffd");           // truncated sequence
    EXPECT_EQ(utf8ToUtf16("\xc0\xaf"), u"\ufffd\ufffd");           // overlong slash
    EXPECT_EQ(utf8ToUtf16("\xed\xa0\x80"), u"\ufffd\ufffd\ufffd");  // encoded surrogate
    const char16_t lone[] = {u'x', 0xD800, u'y', 0xDC00};
    EXPECT_EQ(utf16ToUtf8(std::u16string_view(lone, 4)), "x\xef\xbf\xbdy\xef\xbf\xbd");
}

}  // namespace
}  // namespace tolvane::platform
