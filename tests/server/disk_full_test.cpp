// A download into a folder whose disk fills up: the bridge says so, and once space is freed a
// rerun completes, fetching only what is missing. The folder is a small tmpfs mounted for the
// test (root only; skipped elsewhere).

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "download/chunk_server.h"
#include "download/resume_state.h"
#include "server/test_client.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::httpRequest;

// A tmpfs of `size` over `folder` while it lives.
class SmallDisk {
public:
    SmallDisk(const std::string& folder, const std::string& size) : folder_(folder) {
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string why_;
};

// The type of the next end-of-run message ("complete" or "error"), skipping progress.
std::string endOfRun(test::WsTestClient& ws) {
    while (auto message = ws.read(30s)) {
        if (message->starts_with("{\"type\":\"complete\"")) return "complete";
        if (message->starts_with("{\"type\":\"error\"")) return "error";
    }
    return "nothing";
}

TEST(DiskFullTest, ReportsTheErrorAndTheRerunFetchesOnlyWhatIsMissing) {
    test::ChunkServer chunks;
    test::TestServer s;
    SmallDisk disk(s.dir.str(), "512k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.why() << "): needs root";

    // 24 chunks of 16 KiB do not fit beside the filler; without it they do.
    std::string content(24 * 16384, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 11);
    Manifest m;
    m.ProductId = "full";
    m.Version = "1";
    m.Files.push_back(test::serveChunkedFile(chunks, "data.bin", content, 16384));
    // The first chunks land, and are saved, well before the disk fills: the rerun then has a
    // record to keep to. The disk fills during the run, after the free space was found
    // enough at its start, as when another program writes to the same volume.
    auto filled = std::make_shared<std::once_flag>();
    const auto fill = [filled, filler = s.dir / "filler"] {
        std::call_once(*filled, [&] { test::writeFile(filler, std::string(300 * 1024, 'f')); });
    };
    for (int i = 4; i < 24; ++i) {
        chunks.route("/data.bin/" + std::to_string(i),
                     test::Route{.body = content.substr(static_cast<size_t>(i) * 16384, 16384),
                                 .headerDelay = 300ms,
                                 .beforeReply = fill});
    }
    const std::string body = "{\"manifest\":" + test::manifestJson(m) + "}";

    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(s.port), 101);
    test::LogCapture log;
    ASSERT_EQ(httpRequest(s.port, "POST", "/download", {}, body).status, 200);
    EXPECT_EQ(endOfRun(ws), "error");
    EXPECT_TRUE(log.waitFor("Download error: download incomplete: "));
    const auto progress = httpRequest(s.port, "GET", "/progress");
    EXPECT_NE(progress.body.find("\"isComplete\":true"), std::string::npos) << progress.body;
    EXPECT_NE(progress.body.find(std::string("failed to write chunk data: write ") + (s.dir / "data.bin").string() +
                                 ": " + std::strerror(ENOSPC)),
              std::string::npos)
        << progress.body;
    EXPECT_NE(progress.body.find("\"percent\":"), std::string::npos);
    EXPECT_EQ(progress.body.find("\"percent\":100,"), std::string::npos) << progress.body;

    // What the first run recorded is on the disk, and is not fetched again.
    DownloadState recorded;
    ASSERT_FALSE(decodeDownloadState(test::readFile(s.dir / ".download_full_1.json"), recorded));
    ASSERT_FALSE(recorded.CompletedChunks.empty());
    ASSERT_LT(recorded.CompletedChunks.size(), 24u);
    std::map<int, int> before;
    for (int i = 0; i < 24; ++i) before[i] = chunks.requests("/data.bin/" + std::to_string(i));

    std::filesystem::remove(s.dir / "filler");
    ASSERT_EQ(httpRequest(s.port, "POST", "/download", {}, body).status, 200);
    EXPECT_EQ(endOfRun(ws), "complete");
    EXPECT_TRUE(test::readFile(s.dir / "data.bin") == content);
    for (int i = 0; i < 24; ++i) {
        const bool done = recorded.CompletedChunks.contains("data.bin:" + std::to_string(i));
        EXPECT_EQ(chunks.requests("/data.bin/" + std::to_string(i)) - before[i], done ? 0 : 1) << "chunk " << i;
    }
    EXPECT_FALSE(std::filesystem::exists(s.dir / ".download_full_1.json"));
}

}  // namespace
}  // namespace tolvane
