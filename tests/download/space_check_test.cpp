#include "download/space_check.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "download/chunk_server.h"
#include "download/downloader.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

constexpr std::int64_t MiB = std::int64_t(1) << 20;

ChunkJob job(const std::string& path, std::int64_t off, std::int64_t len) {
    ChunkJob j;
    j.OutputPath = path;
    j.Chunk.Off = off;
    j.Chunk.Len = len;
    return j;
}

TEST(SpaceCheck, CountsWhatTheTargetsLackAndTheStagedCopies) {
    const std::int64_t big = 20 * MiB;  // above the size held in memory: staged
    struct Case {
        const char* name;
        std::vector<ChunkJob> pending;
        std::map<std::string, platform::FileOnDisk> disk;
        std::int64_t want;
    };
    const Case cases[] = {
        {"new files", {job("a", 0, 100), job("a", 100, 50), job("b", 0, 7)}, {}, 157},
        {"a whole file already there costs nothing", {job("a", 0, 100), job("a", 100, 50)}, {{"a", {150, 150}}}, 0},
        {"holes of an interrupted run count", {job("a", 0, 100), job("a", 200, 100)}, {{"a", {200, 100}}}, 200},
        {"a longer file is not cut", {job("a", 0, 10)}, {{"a", {500, 100}}}, 400},
        {"a new file of one staged body is renamed into place", {job("a", 0, big)}, {}, big},
        {"a staged chunk of a larger file is copied: counted twice", {job("a", 0, big), job("a", big, 10)}, {},
         2 * big + 10},
        {"staged bodies over an existing file", {job("a", 0, big)}, {{"a", {big, big}}}, big},
        {"only as many staged copies as workers",
         {job("a", 0, big), job("b", 0, 2 * big), job("c", 0, 3 * big), job("d", 0, big / 2)},
         {{"a", {big, big}}, {"b", {2 * big, 2 * big}}, {"c", {3 * big, 3 * big}}},
         big / 2 + 3 * big + 2 * big},  // the new small file, then two workers: the two largest
    };
    for (const auto& c : cases) {
        const auto onDisk = [&](const std::string& path, platform::FileOnDisk& out) {
            const auto it = c.disk.find(path);
            if (it == c.disk.end()) return false;
            out = it->second;
            return true;
        };
        const int workers = std::string(c.name).starts_with("only") ? 2 : 4;
        EXPECT_EQ(bytesToWrite(c.pending, workers, onDisk), c.want) << c.name;
    }
}

TEST(SpaceCheck, SizeTextIsReadable) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 bytes"},           {999, "999 bytes"},          {1000, "1.00 kB"},
        {1536, "1.54 kB"},        {99'949, "99.9 kB"},         {999'499, "999 kB"},
        {999'500, "1.00 MB"},     {4'194'304, "4.19 MB"},      {67'108'864, "67.1 MB"},
        {123'456'789'012, "123 GB"}, {INT64_MAX, "9.22 EB"},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(sizeText(bytes), want) << bytes;
}

// A small tmpfs of its own: the engine must refuse a larger download before a byte is
// written. Mounting needs root.
TEST(SpaceCheck, DownloadLargerThanTheVolumeIsRefusedBeforeAnyWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    test::TempDir dir;
    const auto mountPoint = dir / "volume";
    std::filesystem::create_directories(mountPoint);
    if (::mount("tolvane-test", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint.string()};

    test::ChunkServer server;
    const std::string body(512 * 1024, 'x');
    server.serve("/c0", body);
    server.serve("/c1", body);
    server.serve("/c2", body);
    Manifest m;
    m.ProductId = "big";
    m.Version = "1";
    FileEntry file{"game.bin", 3 * 512 * 1024, "", {}};
    for (int i = 0; i < 3; ++i) {
        file.Chunks.push_back({i * 512 * 1024, 512 * 1024, test::sha256Hex(body), server.url("/c" + std::to_string(i))});
    }
    m.Files.push_back(file);

    const auto folder = mountPoint / "Downloads";
    auto engine = std::make_unique<Downloader>(folder.string());
    bool called = false;
    const Status err = engine->StartDownload(m, "", [&](const Progress&) { called = true; });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "not enough free space on " + mountPoint.string() + ": 1.57 MB needed, 1.05 MB free");
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_FALSE(called);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // What a polling page reads: the run is over, with the reason.
    const Progress p = engine->GetProgress();
    EXPECT_TRUE(p.IsComplete);
    EXPECT_EQ(p.Error, err->message);
}

}  // namespace
}  // namespace tolvane
