#include <gtest/gtest.h>

#include "download/progress.h"
#include "download/resume_state.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

TEST(ProgressTest, EncodesEveryMemberInOrder) {
    Progress p;
    EXPECT_EQ(encodeJson(p),
              R"({"percent":0,"bytesDownloaded":0,"totalBytes":0,"currentFile":"","fileProgress":0,"speed":0,)"
              R"("eta":0,"activeConnections":0,"isComplete":false,"isPaused":false,"productId":"","version":""})");
    p.Percent = (1.0 / 3.0) * 100;
    p.BytesDownloaded = 1;
    p.TotalBytes = 3;
    p.CurrentFile = "data/\"x\".bin";
    p.ActiveConnections = 4;
    p.IsComplete = true;
    p.Error = "Failed to download a: HTTP 404: 404 Not Found";
    p.IsPaused = true;
    p.ProductId = "game";
    p.Version = "2.0";
    EXPECT_EQ(encodeJson(p),
              R"({"percent":33.33333333333333,"bytesDownloaded":1,"totalBytes":3,"currentFile":"data/\"x\".bin",)"
              R"("fileProgress":0,"speed":0,"eta":0,"activeConnections":4,"isComplete":true,)"
              R"("error":"Failed to download a: HTTP 404: 404 Not Found","isPaused":true,"productId":"game","version":"2.0"})");
    p.Percent = 12.5;
    EXPECT_NE(encodeJson(p).find(R"("percent":12.5,)"), std::string::npos);
    p.Percent = 1e-7;
    EXPECT_NE(encodeJson(p).find(R"("percent":1e-7,)"), std::string::npos);
}

TEST(DownloadStateTest, EncodesKeysInByteOrderWithoutWhiteSpace) {
    DownloadState s;
    EXPECT_EQ(encodeJson(s), R"({"completedChunks":{},"timestamp":0})");
    s.CompletedChunks = {{"b.bin:10", true}, {"b.bin:2", true}, {"B.bin:0", false}, {"\xc3\xa9.bin:0", true}};
    s.Timestamp = 1700000000;
    EXPECT_EQ(encodeJson(s), "{\"completedChunks\":{\"B.bin:0\":false,\"b.bin:10\":true,\"b.bin:2\":true,"
                             "\"\xc3\xa9.bin:0\":true},\"timestamp\":1700000000}");

    DownloadState back;
    ASSERT_FALSE(decodeDownloadState(encodeJson(s), back));
    EXPECT_EQ(back.CompletedChunks, s.CompletedChunks);
    EXPECT_EQ(back.Timestamp, s.Timestamp);
}

TEST(DownloadStateTest, DecodesLenientlyOrNotAtAll) {
    DownloadState s;
    ASSERT_FALSE(decodeDownloadState(R"({"CompletedChunks":{"a:0":true,"a:1":null},"extra":1})", s));
    EXPECT_EQ(s.CompletedChunks, (CompletedTable{{"a:0", true}, {"a:1", false}}));
    ASSERT_FALSE(decodeDownloadState(R"({"completedChunks":null,"timestamp":5})", s));
    EXPECT_TRUE(s.CompletedChunks.empty());
    for (const char* bad : {"", "{", R"({"completedChunks":{"a:0":tr)", "garbage", R"({"completedChunks":[]})",
                            R"({"completedChunks":{"a":"yes"}})", R"({"timestamp":1.5})"}) {
        DownloadState out;
        EXPECT_TRUE(decodeDownloadState(bad, out).has_value()) << bad;
    }
}

TEST(DownloadStateTest, AtomicWriteReplacesWholeFilesAndLeavesNoTemporary) {
    test::TempDir dir;
    const std::string path = (dir / "state.json").string();
    ASSERT_FALSE(writeFileAtomic(path, "first, longer content"));
    ASSERT_FALSE(writeFileAtomic(path, "second"));
    EXPECT_EQ(test::readFile(path), "second");
    if (const auto mode = test::posixMode(path)) {
        EXPECT_EQ(*mode, 0644u & ~0022u);
    }
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);

    // A target that cannot be replaced: the old content stays and no temporary is left.
    std::filesystem::create_directory(dir / "taken");
    test::writeFile(dir / "taken/x", "keep");
    const auto err = writeFileAtomic((dir / "taken").string(), "new");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(test::readFile(dir / "taken/x"), "keep");
    entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace tolvane
