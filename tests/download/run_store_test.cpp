#include "download/run_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.h"

namespace tolvane {
namespace {

PersistedRun sampleRun() {
    PersistedRun run;
    run.manifest.ProductId = "game \"quoted\"";
    run.manifest.Version = "1.0";
    run.manifest.VendorId = "v";
    run.manifest.ProductHash = "h";
    run.publicAddressesOnly = true;
    FileEntry file{"sub/ä.bin", 5000000000, "ab", {}};
    file.Chunks.push_back({0, 4096, "cd", "https://cdn.example/a?x=1&y=2"});
    file.Chunks.push_back({4096, 10, "ef", "https://cdn.example/b"});
    run.manifest.Files.push_back(file);
    run.manifest.Files.push_back(FileEntry{"whole.bin", 3, "01", {}});
    run.folder = "C:\\Users\\ana/Downloads/Tolvane";
    run.apiBaseURL = "https://tolvane.example";
    run.paused = true;
    run.startedAt = 1765000000;
    return run;
}

TEST(RunStore, RecordsReadBackAsWritten) {
    const PersistedRun run = sampleRun();
    PersistedRun back;
    ASSERT_FALSE(decodePersistedRun(encodeJson(run), back));
    EXPECT_EQ(encodeJson(back), encodeJson(run));
    EXPECT_EQ(back.manifest.Files[0].Chunks[0].Url, "https://cdn.example/a?x=1&y=2");
    EXPECT_EQ(back.manifest.Files[0].Size, 5000000000);
    EXPECT_TRUE(back.paused);
    // A page's download taken up after a restart keeps to where that page may reach.
    EXPECT_TRUE(back.publicAddressesOnly);
    for (const char* bad : {"", "{", "[]", "{\"folder\":\"f\"}", "{\"folder\":\"\",\"manifest\":{}}",
                            "{\"folder\":\"f\",\"manifest\":{\"files\":5}}"}) {
        EXPECT_TRUE(decodePersistedRun(bad, back)) << bad;
    }
}

// The file follows the current run: written at its start and at a pause, removed at its end
// or cancel; the end of a run that another has replaced leaves the newer record alone; an
// unreadable record is removed.
TEST(RunStore, TheFileFollowsTheCurrentRun) {
    test::TempDir dir;
    const std::string path = (dir / "app" / "current-download.json").string();
    RunStore store(path);
    EXPECT_FALSE(store.load());

    auto first = std::make_shared<PersistedRun>(sampleRun());
    first->paused = false;
    const auto ticket = store.begin(first);
    ASSERT_TRUE(store.load());
    EXPECT_FALSE(store.load()->paused);
#ifndef _WIN32  // there the profile's inherited access list keeps it the user's
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    store.setPaused(true);
    EXPECT_TRUE(store.load()->paused);
    store.drop();
    EXPECT_FALSE(std::filesystem::exists(path));
    store.setPaused(false);
    EXPECT_FALSE(std::filesystem::exists(path)) << "a dropped run is not written again";

    auto second = std::make_shared<PersistedRun>(sampleRun());
    second->manifest.ProductId = "second";
    const auto secondTicket = store.begin(second);
    store.end(ticket);
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.load()->manifest.ProductId, "second");
    store.end(secondTicket);
    EXPECT_FALSE(std::filesystem::exists(path));

    test::writeFile(path, "{\"folder\":");
    EXPECT_FALSE(store.load());
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tolvane
