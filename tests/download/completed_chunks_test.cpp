// The record of completed chunks as a bit per key against the table of strings it replaced:
// what a resume-state file says comes back out of it unchanged, in the same order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/completed_chunks.h"
#include "download/resume_state.h"

namespace tolvane {
namespace {

FileEntry chunkedFile(std::string path, int chunks) {
    FileEntry file{std::move(path), 0, "", {}};
    for (int i = 0; i < chunks; ++i) file.Chunks.push_back(ChunkEntry{i, 1, "", ""});
    return file;
}

// Paths whose keys interleave only through their separators ("a:" "a.b:" "a/b:" "a0:"),
// more than ten chunks (so "10" sorts before "2"), a whole file and a path listed twice.
Manifest mixedManifest() {
    Manifest m;
    m.Files.push_back(chunkedFile("a.b", 3));
    m.Files.push_back(chunkedFile("a", 23));
    m.Files.push_back(FileEntry{"whole", 5, "", {}});
    m.Files.push_back(chunkedFile("a/b", 12));
    m.Files.push_back(chunkedFile("a0", 2));
    m.Files.push_back(chunkedFile("a", 2));
    return m;
}

CompletedChunks loaded(const Manifest& m, const std::string& text) {
    CompletedChunks completed(m);
    EXPECT_FALSE(visitDownloadState(text, [&](std::string_view key, bool done) { completed.load(key, done); }));
    return completed;
}

TEST(CompletedChunksTest, WritesBackWhatTheTableOfStringsWrites) {
    const Manifest m = mixedManifest();
    const std::vector<std::string> tables = {
        "{}",
        // Plan keys in any order, false ones, keys of no job (another file, an index past the
        // end, a leading zero, a sign, no index) and a key of the plan given twice.
        R"({"a:22":true,"a:3":true,"a:10":false,"a.b:0":true,"whole:0":true,"whole:1":true,"a/b:11":true,)"
        R"("a0:1":true,"other.bin:4":true,"a:01":true,"a:+1":true,"a:":true,"a":true,"a:23":true,"a:2":null,)"
        R"("zz:0":false,"A:1":true,"a:3":false,"a:3":true})",
    };
    for (const auto& table : tables) {
        const std::string text = R"({"completedChunks":)" + table + R"(,"timestamp":7})";
        DownloadState state;
        ASSERT_FALSE(decodeDownloadState(text, state)) << table;
        CompletedChunks completed = loaded(m, text);
        EXPECT_EQ(encodeDownloadState(completed.encodeTable(), 7), encodeJson(state)) << table;
        EXPECT_EQ(completed.table(), state.CompletedChunks) << table;

        // The run completes some chunks: the table marks their keys true.
        const std::vector<std::pair<std::size_t, std::size_t>> finished = {{1, 10}, {1, 2}, {1, 19}, {0, 0},
                                                                           {3, 0},  {2, 0}, {5, 1},  {4, 0}};
        for (const auto& [file, chunk] : finished) {
            completed.markDone(file, chunk);
            const std::string key = m.Files[file].Path + ":" + std::to_string(chunk);
            state.CompletedChunks[key] = true;
        }
        EXPECT_EQ(encodeDownloadState(completed.encodeTable(), 9), encodeJson(DownloadState{state.CompletedChunks, 9}))
            << table;
        EXPECT_EQ(completed.table(), state.CompletedChunks) << table;
    }
}

TEST(CompletedChunksTest, PlanKeysAreDoneOnlyWhenRecordedTrue) {
    const Manifest m = mixedManifest();
    CompletedChunks completed = loaded(m, R"({"completedChunks":{"a:10":true,"a:11":false,"a:1":true,"whole:0":true,)"
                                          R"("a0:01":true,"a:12":true,"a:12":false},"timestamp":1})");
    EXPECT_TRUE(completed.done(1, 10));
    EXPECT_TRUE(completed.done(1, 1));
    EXPECT_TRUE(completed.done(5, 1)) << "a file of the same path shares its keys";
    EXPECT_FALSE(completed.done(1, 11));
    EXPECT_FALSE(completed.done(5, 0));
    EXPECT_TRUE(completed.done(2, 0));
    EXPECT_FALSE(completed.done(4, 1)) << "\"a0:01\" names no job";
    EXPECT_FALSE(completed.done(4, 5)) << "past the file's chunks";
    EXPECT_FALSE(completed.done(1, 12)) << "a key given twice counts as its last mention says";
}

TEST(CompletedChunksTest, RefusesWhatTheTableOfStringsRefuses) {
    for (const std::string text : {R"({"completedChunks":{"a:1":1},"timestamp":1})",
                                   R"({"completedChunks":[],"timestamp":1})", R"({"timestamp":"x"})", "[]", "{",
                                   R"({"completedChunks":null})", R"({"CompletedChunks":{"a:1":true}})",
                                   // Which member counts: the last exact one, else the last spelled
                                   // like the first that matches regardless of case.
                                   R"({"COMPLETEDCHUNKS":{"a:1":true},"completedChunks":{"a:2":true},"x":[{}]})",
                                   R"({"CompletedChunks":{"a:1":true},"completedchunks":{"a:2":true},)"
                                   R"("CompletedChunks":{"a:3":true,"a:3":false,"a\u003a4":true}})",
                                   R"({"completedChunks":{"a:1":true},"completedChunks":{"a:2":null}} trailing)",
                                   R"({"other":{"completedChunks":{"a:9":true}},"completedChunks":{"a:2":true}})",
                                   R"({"completedChunks":{"a:1":{"deeper":true}}})",
                                   // A member that is no boolean counts only if no later one of its key
                                   // takes its place.
                                   R"({"completedChunks":{"a:0":0.5,"a:1":{"x":[1]},"a:0":true,"a:1":false}})",
                                   R"({"completedChunks":{"a:0":true,"a:0":"x"}})",
                                   R"({"completedChunks":{"a:1":true},"timestamp":"x"})",
                                   R"({"timestamp":1.5,"completedChunks":{}})", R"({"timestamp":null})",
                                   R"({"timestamp":18446744073709551615})", R"({"completedChunks":"x"})", "null",
                                   "7", ""}) {
        DownloadState state;
        const bool tableFails = decodeDownloadState(text, state).has_value();
        CompletedTable visited;
        const bool visitFails = visitDownloadState(text, [&](std::string_view key, bool done) {
                                    visited[std::string(key)] = done;
                                }).has_value();
        EXPECT_EQ(visitFails, tableFails) << text;
        if (!tableFails) {
            EXPECT_EQ(visited, state.CompletedChunks) << text;
        }
    }
}

}  // namespace
}  // namespace tolvane
