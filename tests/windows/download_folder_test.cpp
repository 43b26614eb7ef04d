#include "download/downloader.h"

#include <gtest/gtest.h>

#include "download/chunk_server.h"
#include "platform/os_paths.h"
#include "platform/utf16.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

std::string pattern(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xff);
    return s;
}

// A product downloads into a folder with spaces and letters outside ASCII, into files
// whose manifest paths hold them too, and its resume-state file goes away at the end.
TEST(WindowsDownload, NonAsciiFoldersAndFileNames) {
    test::TempDir dir;
    test::ChunkServer server;
    const std::filesystem::path folder = dir.path() / platform::pathFromUtf8("T\xC3\xA9l\xC3\xA9" "chargements\\Tolvane \xE6\x9D\xB1\xE4\xBA\xAC");
    const std::string first = pattern(5 * 4096 + 3, 1);
    const std::string second = pattern(3000, 2);

    Manifest m;
    m.ProductId = "spiel";
    m.Version = "1.0";
    // The chunks are served at plain addresses; the paths they are written to are not plain.
    m.Files.push_back(test::serveChunkedFile(server, "f0", first, 4096));
    m.Files.back().Path = "Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC/data file.bin";
    m.Files.push_back(test::serveChunkedFile(server, "f1", second, 1000));
    m.Files.back().Path = "sub dir/\xC3\xBC.pak";

    Downloader engine(platform::fromWide(folder.wstring()));
    ASSERT_FALSE(engine.StartDownload(m, "", nullptr));
    EXPECT_EQ(test::readFile(folder / platform::pathFromUtf8("Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC/data file.bin")), first);
    EXPECT_EQ(test::readFile(folder / platform::pathFromUtf8("sub dir/\xC3\xBC.pak")), second);
    EXPECT_FALSE(std::filesystem::exists(folder / ".download_spiel_1.0.json"));
    EXPECT_EQ(server.totalRequests(), 6 + 3);
}

}  // namespace
}  // namespace tolvane
