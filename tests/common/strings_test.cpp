/*
 * Covers quoting, trimming, case-insensitive comparison and printf-style formatting of strings.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(Strings, QuoteEscapes) {
    EXPECT_EQ(quote("C:\\Users\\ana\\certs\\localhost.pem"), R"("C:\\Users\\ana\\certs\\localhost.pem")");
    EXPECT_EQ(quote("say \"hi\"\n\t\x01"), R"("say \"hi\"\n\t\x01")");
    EXPECT_EQ(quote(""), "\"\"");
}

TEST(Strings, TrimAndFold) {
    EXPECT_EQ(trimSpace("  9000 \t\n"), "9000");
    EXPECT_EQ(trimSpace(" \t "), "");
    EXPECT_TRUE(equalFold("Manifest", "MANIFEST"));
    EXPECT_FALSE(equalFold("Manifest", "Manifes"));
    EXPECT_EQ(format("%s:%d", "127.0.0.1", 8765), "127.0.0.1:8765");
}

}  // namespace
}  // namespace tolvane
