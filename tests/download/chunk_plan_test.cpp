/*
 * Follows a download manifest from JSON text to a list of chunk jobs. decodeManifest fills a
 * Manifest, checkPathRule refuses one whose file paths or resume file name would leave the target
 * folder, and generateChunkJobs turns the entries into jobs in manifest order, optionally leaving
 * out finished ones. Most tests build the Manifest by hand to isolate one step; the last runs all
 * three on a large input.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/strings.h"
#include "download/chunk_plan.h"
#include "download/manifest.h"

namespace tolvane {
namespace {

// Returns the parse error or the decoding error, whichever comes first; text after the first JSON
// value is ignored.
Status decodeManifest(std::string_view text, Manifest& m) {
    boost::json::value v;
    if (auto err = json::parseFirst(text, v)) return err;
    return decodeJson(v, m, "manifest");
}

TEST(ManifestTest, DecodesLenientlyAndRefusesWrongTypes) {
    Manifest m;
    // Member names match in any case, unknown members are skipped, and a null vendorId stays
    // empty. Null chunks give an empty list, while a null file entry still counts, so Files has
    // three elements, the last with an empty path.
    ASSERT_FALSE(decodeManifest(R"({"ProductID":"p","version":"1","extra":{"x":1},"vendorId":null,
        "files":[{"PATH":"a.bin","size":10,"sha256":"aa","chunks":[{"off":0,"len":4,"sha256":"c0","url":"http://h/0"},
        {"Off":4,"LEN":6,"sha256":"c1","url":"http://h/1"}]},{"path":"b.bin","chunks":null},null]} trailing)",
                                m));
    EXPECT_EQ(m.ProductId, "p");
    EXPECT_EQ(m.Version, "1");
    EXPECT_EQ(m.VendorId, "");
    ASSERT_EQ(m.Files.size(), 3u);
    EXPECT_EQ(m.Files[0].Path, "a.bin");
    ASSERT_EQ(m.Files[0].Chunks.size(), 2u);
    EXPECT_EQ(m.Files[0].Chunks[1].Off, 4);
    EXPECT_EQ(m.Files[0].Chunks[1].Len, 6);
    EXPECT_EQ(m.Files[0].Chunks[1].Url, "http://h/1");
    EXPECT_TRUE(m.Files[1].Chunks.empty());
    EXPECT_EQ(m.Files[2].Path, "");

    // Type errors are found at any depth, down to a chunk offset written as 1e3. The last text
    // fails in parsing rather than decoding.
    for (const char* bad : {R"({"files":{}})", R"({"files":[{"size":"10"}]})", R"({"files":[{"size":1.5}]})",
                            R"({"files":[{"chunks":[{"off":1e3}]}]})", R"({"productId":7})", R"([1,2])", "{"}) {
        Manifest out;
        EXPECT_TRUE(decodeManifest(bad, out).has_value()) << bad;
    }
}

TEST(ChunkPlanTest, PlansChunkedAndWholeFilesInOrder) {
    Manifest m;
    // Three chunks give three jobs. The next entry has no chunks and gives a single job for the
    // whole file, making four.
    m.Files.push_back(FileEntry{"data/pack.bin", 30, "f0", {{0, 10, "c0", "u0"}, {10, 10, "c1", "u1"}, {20, 10, "c2", "u2"}}});
    m.Files.push_back(FileEntry{"whole.bin", 77, "digest", {}});
    const auto jobs = generateChunkJobs(m, "http://api.test/", "/dl");
    ASSERT_EQ(jobs.size(), 4u);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(jobs[j].ChunkIdx, j);
        EXPECT_EQ(jobs[j].FileIdx, 0);
        EXPECT_EQ(jobs[j].OutputPath, "/dl/data/pack.bin");
        EXPECT_EQ(jobs[j].Chunk.Url, "u" + std::to_string(j)) << "chunk URLs are used as they stand";
    }
    EXPECT_EQ(jobs[0].File.get(), jobs[2].File.get()) << "jobs of one file share its entry";
    EXPECT_EQ(jobs[2].key(), "data/pack.bin:2");
    EXPECT_EQ(jobs[3].ChunkIdx, 0);
    EXPECT_EQ(jobs[3].FileIdx, 1);
    // A whole-file job is a chunk made from the entry itself: offset 0, the file's size as length
    // and its digest. Its URL is built from the base address, with "unknown" for the empty vendor
    // and product hash.
    EXPECT_EQ(jobs[3].Chunk.Off, 0);
    EXPECT_EQ(jobs[3].Chunk.Len, 77);
    EXPECT_EQ(jobs[3].Chunk.Sha256, "digest");
    EXPECT_EQ(jobs[3].Chunk.Url, "http://api.test/api/chunk/unknown/unknown/digest/0");
    EXPECT_TRUE(generateChunkJobs(Manifest{}, "", "/dl").empty());
}

TEST(ChunkPlanTest, PlanWithoutFinishedJobsKeepsTheRestAsTheFullPlanHasThem) {
    Manifest m;
    m.Files.push_back(FileEntry{"a.bin", 30, "f0", {{0, 10, "c0", "u0"}, {10, 10, "c1", "u1"}, {20, 10, "c2", "u2"}}});
    m.Files.push_back(FileEntry{"whole.bin", 77, "digest", {}});
    m.Files.push_back(FileEntry{"b.bin", 5, "f2", {{0, 5, "d0", "v0"}}});
    const auto full = generateChunkJobs(m, "http://api.test", "/dl");
    std::vector<std::string> asked;
    // The callback returns true for a job that is already done and must be left out. It is asked
    // once per job in plan order, and a whole file is asked as index 0 with its full size.
    const auto left = generateChunkJobs(m, "http://api.test", "/dl", [&](const std::string& path, int idx, std::int64_t len) {
        asked.push_back(chunkKey(path, idx) + "/" + std::to_string(len));
        return idx == 1 || path == "whole.bin";
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"a.bin:0/10", "a.bin:1/10", "a.bin:2/10", "whole.bin:0/77", "b.bin:0/5"}));
    ASSERT_EQ(left.size(), 3u);
    // The full plan is a.bin 0, 1, 2, then whole.bin, then b.bin. Dropping index 1 and whole.bin
    // leaves positions 0, 2 and 4.
    const size_t kept[] = {0, 2, 4};
    for (size_t i = 0; i < left.size(); ++i) {
        const auto& want = full[kept[i]];
        EXPECT_EQ(left[i].key(), want.key());
        // FileIdx still refers to the manifest, so b.bin keeps 2 although whole.bin has no job
        // left.
        EXPECT_EQ(left[i].FileIdx, want.FileIdx);
        EXPECT_EQ(left[i].OutputPath, want.OutputPath);
        EXPECT_EQ(left[i].Chunk.Off, want.Chunk.Off);
        EXPECT_EQ(left[i].Chunk.Url, want.Chunk.Url);
        // The shared entry describes the complete file: a.bin keeps size 30 even though only 20
        // bytes are still to be fetched.
        EXPECT_EQ(left[i].File->Size, want.File->Size);
        EXPECT_EQ(left[i].File->Sha256, want.File->Sha256);
    }
    EXPECT_TRUE(generateChunkJobs(m, "", "/dl", [](const std::string&, int, std::int64_t) { return true; }).empty());
}

TEST(ChunkPlanTest, WholeFileUrls) {
    struct Case {
        std::string base, vendor, hash, sha, url;
    };
    // An empty base falls back to the default host. One trailing slash is removed from the base,
    // not more, and an empty digest leaves an empty path segment instead of "unknown".
    const Case cases[] = {
        {"", "v", "h", "s", "https://tolvane.example/api/chunk/v/h/s/0"},
        {"http://x", "", "", "s", "http://x/api/chunk/unknown/unknown/s/0"},
        {"http://x/", "v", "h", "s", "http://x/api/chunk/v/h/s/0"},
        {"http://x//", "v", "h", "s", "http://x//api/chunk/v/h/s/0"},
        {"http://x", "v", "h", "", "http://x/api/chunk/v/h//0"},
    };
    for (const auto& c : cases) {
        Manifest m;
        m.VendorId = c.vendor;
        m.ProductHash = c.hash;
        m.Files.push_back(FileEntry{"f", 1, c.sha, {}});
        EXPECT_EQ(generateChunkJobs(m, c.base, "/dl").at(0).Chunk.Url, c.url);
    }
}

TEST(PathRuleTest, OutputPathsAreCleanedBelowTheFolder) {
    struct Case {
        std::string path;
        std::string output;  // empty: refused
    };
    // Both slashes separate elements and leading ones are dropped, so "/a.bin" lands below the
    // folder. A path is refused when it climbs out, when it cleans to the folder itself, or when
    // it contains a colon, as drive letters and "a.bin:stream" do.
    const Case cases[] = {
        {"sub/dir/a.bin", "/dl/sub/dir/a.bin"},
        {"sub/../a.bin", "/dl/a.bin"},
        {"/a.bin", "/dl/a.bin"},
        {"\\a.bin", "/dl/a.bin"},
        {"sub\\\\dir\\.\\a.bin", "/dl/sub/dir/a.bin"},
        {"\\\\server\\share\\x", "/dl/server/share/x"},
        {"../a.bin", ""},
        {"sub/../../a.bin", ""},
        {"..\\a.bin", ""},
        {"", ""},
        {"sub/..", ""},
        {".", ""},
        {"C:\\x", ""},
        {"C:x", ""},
        {"a.bin:stream", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Manifest m;
        m.ProductId = "p";
        m.Version = "1";
        m.Files.push_back(FileEntry{c.path, 1, "", {}});
        const auto err = checkPathRule(m, "/dl/");
        if (c.output.empty()) {
            ASSERT_TRUE(err.has_value());
            // The message must show the refused path in quoted form, so backslashes appear
            // escaped.
            EXPECT_NE(err->message.find(quote(c.path)), std::string::npos) << err->message;
        } else {
            EXPECT_FALSE(err.has_value()) << err->message;
            EXPECT_EQ(generateChunkJobs(m, "", "/dl/").at(0).OutputPath, c.output);
        }
    }
}

TEST(PathRuleTest, ResumeFileStaysInTheFolderItself) {
    struct Case {
        std::string id, version;
        bool ok;
    };
    // ".download_" + id + "_" + version + ".json" and a temporary suffix must fit 255 bytes.
    const Case cases[] = {
        {"abc", "1.0", true}, {"..", "1", true}, {"", "", true},
        {std::string(212, 'i'), "1", true}, {std::string(213, 'i'), "1", false}, {"a", std::string(250, 'v'), false},
        {"x/../../y", "1", false}, {"a/b", "1", false}, {"a", "..\\..\\v", false}, {std::string("a\0", 2), "1", false},
    };
    // With version "1", an id of 212 characters gives 10 + 212 + 1 + 1 + 5 = 229 bytes, which
    // leaves 26 for the suffix; one more character is refused. An id of ".." passes because it is
    // only part of a longer name, while separators and a NUL byte are refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.version);
        Manifest m;
        m.ProductId = c.id;
        m.Version = c.version;
        // The manifest lists no files, so an error can come only from the resume file name.
        const auto err = checkPathRule(m, "/dl");
        EXPECT_EQ(!err.has_value(), c.ok) << (err ? err->message : "");
    }
    Manifest m;
    m.ProductId = "abc";
    m.Version = "1.0";
    EXPECT_EQ(resumeFileName(m), ".download_abc_1.0.json");
}

// A large manifest decodes and plans in linear time: jobs share the file entry.
TEST(ChunkPlanTest, HundredThousandChunksDecodeAndPlan) {
    std::string text = R"({"productId":"p","version":"1","files":[{"path":"big.bin","size":6553600000,"sha256":"x","chunks":[)";
    const std::string digest(64, 'a');
    for (int i = 0; i < 100000; ++i) {
        if (i) text += ',';
        // The offset is computed in 64 bits: from i = 32768 on, the product no longer fits a
        // 32-bit int.
        text += R"({"off":)" + std::to_string(std::int64_t(i) * 65536) + R"(,"len":65536,"sha256":")" + digest +
                R"(","url":"https://cdn.tolvane.example/chunks/)" + std::to_string(i) + R"("})";
    }
    text += "]}]}";
    Manifest m;
    ASSERT_FALSE(decodeManifest(text, m));
    ASSERT_FALSE(checkPathRule(m, "/dl"));
    // The empty base has no effect here, since the chunks bring their own URLs.
    const auto jobs = generateChunkJobs(m, "", "/dl");
    ASSERT_EQ(jobs.size(), 100000u);
    EXPECT_EQ(jobs.back().key(), "big.bin:99999");
    EXPECT_EQ(jobs.front().File.get(), jobs.back().File.get()) << "one shared entry, not a copy per job";
}

}  // namespace
}  // namespace tolvane
