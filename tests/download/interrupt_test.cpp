#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include "common/gate.h"
#include "download/chunk_server.h"
#include "download/downloader.h"
#include "support/fixtures.h"

extern char** environ;

namespace tolvane {
namespace {

// Engines live on the heap in these tests: ThreadSanitizer forgets a mutex only when its
// memory is freed, and engines reusing one stack slot would look like lock-order cycles.

using namespace std::chrono_literals;

// A run killed outright loses nothing it recorded: the rerun fetches only the chunks that
// were not on record, and the result is byte-identical.
TEST(InterruptTest, KilledRunResumesWithOnlyUnrecordedChunks) {
    test::TempDir dir;
    test::ChunkServer server;
    std::string content(60 * 2000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
    Manifest m;
    m.ProductId = "game";
    m.Version = "2";
    m.Files.push_back(test::serveChunkedFile(server, "data/pack.bin", content, 2000));
    // The second half waits at a gate until the kill: however many requests the child has in
    // flight at once, it cannot finish first.
    auto gate = std::make_shared<Gate>();
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->open(); }  // a failed assertion must not leave the server's hooks waiting
    } opener{gate};
    for (size_t i = 0; i < 60; ++i) {
        test::Route route{.body = content.substr(i * 2000, 2000), .pieceSize = 1000, .pieceDelay = 40ms};
        if (i >= 30) route.beforeReply = [gate] { gate->wait(); };
        server.route("/data/pack.bin/" + std::to_string(i), route);
    }
    const auto manifestPath = dir / "manifest.json";
    test::writeFile(manifestPath, test::manifestJson(m));
    const auto folder = dir / "dl";
    const auto resumeFile = folder / ".download_game_2.json";

    const std::string exe = TOLVANE_FETCH_PATH;
    std::vector<std::string> args = {exe, manifestPath.string(), folder.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);

    DownloadState recorded;
    const bool enough = test::waitFor([&] {
        DownloadState s;
        if (!std::filesystem::exists(resumeFile)) return false;
        if (failed(decodeDownloadState(test::readFile(resumeFile), s))) return false;
        return s.CompletedChunks.size() >= 12;
    });
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    gate->open();
    ASSERT_TRUE(enough) << "the child did not record chunks in time";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
    ASSERT_FALSE(decodeDownloadState(test::readFile(resumeFile), recorded)) << "a save is never left cut short";
    ASSERT_LT(recorded.CompletedChunks.size(), 60u);

    // Requests the child sent just before the kill may still wait in the server's backlog,
    // counted only once read (under load, after this point): the counts are taken once they
    // have held still for a while.
    for (int last = -1, still = 0, tries = 0; still < 3 && tries < 100; ++tries) {
        std::this_thread::sleep_for(100ms);
        const int total = server.totalRequests();
        still = total == last ? still + 1 : 0;
        last = total;
    }
    std::map<std::string, int> before;
    for (size_t i = 0; i < 60; ++i) {
        const std::string path = "/data/pack.bin/" + std::to_string(i);
        before[path] = server.requests(path);
    }
    auto engineOwner = std::make_unique<Downloader>(folder.string());
    Downloader& engine = *engineOwner;
    ASSERT_FALSE(engine.StartDownload(m, "", nullptr));

    int refetched = 0;
    for (size_t i = 0; i < 60; ++i) {
        const std::string path = "/data/pack.bin/" + std::to_string(i);
        const int now = server.requests(path) - before[path];
        if (recorded.CompletedChunks.contains("data/pack.bin:" + std::to_string(i))) {
            EXPECT_EQ(now, 0) << path << " was on record and was fetched again";
        } else {
            EXPECT_EQ(now, 1) << path;
            ++refetched;
        }
    }
    EXPECT_EQ(refetched, 60 - static_cast<int>(recorded.CompletedChunks.size()));
    EXPECT_TRUE(test::readFile(folder / "data/pack.bin") == content);
    EXPECT_FALSE(std::filesystem::exists(resumeFile));
}

}  // namespace
}  // namespace tolvane
