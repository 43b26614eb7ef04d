#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace tolvane::platform {
namespace {

using test::TempDir;

size_t entriesIn(const std::filesystem::path& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

TEST(FileIo, PositionalWritesKeepContentAndFillGapsWithZeros) {
    TempDir dir;
    const std::string path = (dir / "data.bin").string();
    test::writeFile(path, "hello world");

    File file;
    ASSERT_FALSE(openForWrite(path, file));
    ASSERT_FALSE(file.writeAt("HE", 0));
    ASSERT_FALSE(file.writeAt("end", 16));
    ASSERT_FALSE(file.sync());
    ASSERT_FALSE(file.close());
    EXPECT_EQ(test::readFile(path), std::string("HEllo world") + std::string(5, '\0') + "end");

    // A new file gets 0644 (less the usual umask).
    File fresh;
    ASSERT_FALSE(openForWrite((dir / "new.bin").string(), fresh));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);
}

TEST(FileIo, ThreadsShareOneHandleForDisjointRanges) {
    TempDir dir;
    const std::string path = (dir / "data.bin").string();
    File file;
    ASSERT_FALSE(openForWrite(path, file));
    // Interleaved small pieces, started together: a write that moved a shared position
    // instead of naming its offset would land some pieces in another thread's place.
    constexpr int kThreads = 8;
    constexpr int kPieces = 1024;
    constexpr size_t kPiece = 128;
    std::atomic<bool> go{false};
    std::vector<Status> results(kThreads);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            const std::string piece(kPiece, static_cast<char>('a' + t));
            while (!go.load()) std::this_thread::yield();
            // Back to front, so most writes land below the end.
            for (int k = kPieces - 1; k >= 0 && !results[t]; --k) {
                results[t] = file.writeAt(piece, std::int64_t(k * kThreads + t) * std::int64_t(kPiece));
            }
        });
    }
    go = true;
    for (auto& w : writers) w.join();
    for (const auto& r : results) EXPECT_FALSE(r.has_value()) << r->message;
    ASSERT_FALSE(file.close());
    std::string expected;
    for (int k = 0; k < kPieces; ++k) {
        for (int t = 0; t < kThreads; ++t) expected.append(kPiece, static_cast<char>('a' + t));
    }
    std::string text;
    ASSERT_FALSE(readWholeFile(path, text));
    EXPECT_TRUE(text == expected);
}

TEST(FileIo, FailuresNameTheStepThePathAndTheCause) {
    TempDir dir;
    const std::string existing = (dir / "existing").string();
    test::writeFile(existing, "keep");
    const std::string missing = (dir / "missing").string();
    std::string text;
    File file;
    const struct {
        Status err;
        std::string message;
    } cases[] = {
        {createForWrite(existing, file), "open " + existing + ": " + std::strerror(EEXIST)},
        {openForSync(missing, file), "open " + missing + ": " + std::strerror(ENOENT)},
        {readWholeFile(missing, text), "open " + missing + ": " + std::strerror(ENOENT)},
        {removeFile(missing), "unlink " + missing + ": " + std::strerror(ENOENT)},
        {createFolders(existing + "/sub"), "mkdir " + existing + ": " + std::strerror(ENOTDIR)},
        {replaceFile(missing, existing), "rename " + missing + ": " + std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.err.has_value()) << c.message;
        EXPECT_EQ(c.err->message, c.message);
    }
    EXPECT_EQ(test::readFile(existing), "keep");
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// Bytes that differ with their position, so a piece written at the wrong place or twice shows.
std::string patterned(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 4096) & 0xff);
    return s;
}

// How many of the file's pages the OS cache holds, or nothing when it cannot be told.
std::optional<size_t> cachedPages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<size_t> cached;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t size = static_cast<size_t>(st.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            std::vector<unsigned char> resident((size + page - 1) / page);
            if (::mincore(map, size, resident.data()) == 0) {
                cached = 0;
                for (unsigned char r : resident) *cached += r & 1;
            }
            ::munmap(map, size);
        }
    }
    ::close(fd);
    return cached;
}

bool takesDirectWrites(const std::string& folder) {
    const std::string probe = folder + "/probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    return fd >= 0;
}

// Large writes go partly around the OS cache, in aligned pieces (copied, or from where they
// are when the caller placed them as they lie on the disk); whatever the offset, the length,
// the memory and the file system, the file must read as if written in one piece.
TEST(FileIo, UncachedWritesLandExactlyLikeOrdinaryOnes) {
    TempDir disk;
    std::vector<std::string> folders{disk.str()};
    // tmpfs has no direct writes: there the cache must take everything.
    const std::string shm = "/dev/shm/tolvane-file-io-" + std::to_string(::getpid());
    if (std::filesystem::is_directory("/dev/shm") && std::filesystem::create_directory(shm)) folders.push_back(shm);

    constexpr size_t MiB = 1 << 20;
    const struct {
        size_t offset, size;
    } cases[] = {
        {0, 3 * MiB},                // aligned at both ends
        {5, 3 * MiB + 123},          // unaligned at both ends
        {12288, MiB + 4096},         // aligned, ending inside the old content
        {4095, MiB + 2},             // one byte short of a block on each side
        {MiB - 1, 5 * MiB},          // runs past the old end
        {100, 1000},                 // too small to bother
        {8192, 256 * 1024 + 4096},   // below the size that goes around the cache
    };
    const std::string before = patterned(4 * MiB, 7);
    for (const auto& folder : folders) {
        for (const auto& c : cases) for (const bool placed : {false, true}) {
            SCOPED_TRACE(folder + ": " + std::to_string(c.size) + " bytes at " + std::to_string(c.offset) +
                         (placed ? ", placed" : ""));
            const std::string path = folder + "/data.bin";
            test::writeFile(path, before);
            const std::string data = patterned(c.size, static_cast<unsigned>(c.offset));
            constexpr std::size_t align = kUncachedAlignment;
            const std::size_t lead = c.offset % align;
            const std::unique_ptr<char[]> memory(new char[lead + c.size + 2 * align]);
            char* at = memory.get() + (align - reinterpret_cast<std::uintptr_t>(memory.get()) % align) + lead;
            std::memcpy(at, data.data(), data.size());
            const std::string_view bytes = placed ? std::string_view(at, data.size()) : std::string_view(data);
            File file;
            ASSERT_FALSE(openForWrite(path, file));
            ASSERT_FALSE(file.writeAtUncached(bytes, static_cast<std::int64_t>(c.offset)));
            ASSERT_FALSE(file.close());
            std::string expected = before;
            if (expected.size() < c.offset + c.size) expected.resize(c.offset + c.size);
            expected.replace(c.offset, c.size, data);
            std::string text;
            ASSERT_FALSE(readWholeFile(path, text));
            EXPECT_TRUE(text == expected);
        }
    }
    if (folders.size() > 1) std::filesystem::remove_all(shm);

    // Where the file system takes direct writes, the bytes really went around the cache.
    if (!takesDirectWrites(disk.str())) GTEST_SKIP() << disk.str() << " takes no direct writes";
    const std::string fresh = (disk / "fresh.bin").string();
    File file;
    ASSERT_FALSE(openForWrite(fresh, file));
    ASSERT_FALSE(file.writeAtUncached(patterned(4 * MiB, 1), 0));
    ASSERT_FALSE(file.close());
    const auto cached = cachedPages(fresh);
    ASSERT_TRUE(cached.has_value());
    EXPECT_LT(*cached, 4 * MiB / static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 2);
}

// Reserving ahead of scattered writes must never cost a byte already written nor shorten a
// file, and must really give the blocks (else the writers still queue on the file's holes).
TEST(FileIo, ReserveGivesTheBlocksAndKeepsWhatIsThere) {
    TempDir dir;
    constexpr std::int64_t MiB = 1 << 20;
    const struct {
        const char* name;
        std::string before;  // written at offset 0
        std::int64_t tailAt;  // and "tail" there, leaving a hole before it; -1: none
        std::int64_t expectedSize;
    } cases[] = {
        {"new", "", -1, 3 * MiB},
        {"holes", "hello", 2 * MiB, 3 * MiB},
        {"longer", "hello", 5 * MiB, 5 * MiB + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        File file;
        ASSERT_FALSE(openForWrite(path, file));
        ASSERT_FALSE(file.writeAt(c.before, 0));
        if (c.tailAt >= 0) {
            ASSERT_FALSE(file.writeAt("tail", c.tailAt));
        }
        file.reserve(3 * MiB);
        file.reserve(3 * MiB);  // given already: nothing happens
        ASSERT_FALSE(file.close());

        std::string text;
        ASSERT_FALSE(readWholeFile(path, text));
        ASSERT_EQ(static_cast<std::int64_t>(text.size()), c.expectedSize);
        std::string expected(static_cast<size_t>(c.expectedSize), '\0');
        expected.replace(0, c.before.size(), c.before);
        if (c.tailAt >= 0) expected.replace(static_cast<size_t>(c.tailAt), 4, "tail");
        EXPECT_TRUE(text == expected);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_GE(st.st_blocks * 512, 3 * MiB);
    }
}

TEST(FileIo, ReplaceSwapsTheWholeFileOrNothing) {
    TempDir dir;
    const std::string target = (dir / "state.json").string();
    test::writeFile(target, "old, and longer than the new one");
    test::writeFile(dir / "next", "new");
    ASSERT_FALSE(replaceFile((dir / "next").string(), target));
    EXPECT_EQ(test::readFile(target), "new");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
    syncFolder(dir.str());

    // A folder in the way: the source stays where it was for the caller to remove.
    std::filesystem::create_directory(dir / "taken");
    test::writeFile(dir / "next", "newer");
    ASSERT_TRUE(replaceFile((dir / "next").string(), (dir / "taken").string()).has_value());
    EXPECT_EQ(test::readFile(dir / "next"), "newer");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));
}

TEST(FileIo, FoldersAreMadeOnceWhoeverComesFirst) {
    TempDir dir;
    const std::string deep = (dir / "a/b/c/d").string();
    std::vector<Status> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = createFolders(deep); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_FALSE(r.has_value()) << r->message;
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~0022u);
    EXPECT_FALSE(createFolders(deep));
}

TEST(FileIo, CreateFoldersMakesParentsAndReportsBlockers) {
    TempDir tmp;
    const mode_t oldMask = ::umask(022);
    const auto deep = tmp / "a" / "b c" / "d";
    EXPECT_FALSE(createFolders(deep.string()));
    EXPECT_FALSE(createFolders(deep.string() + "/"));  // existing: success
    for (const auto& p : {tmp / "a", tmp / "a" / "b c", deep}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
    }
    ::umask(oldMask);

    test::writeFile(tmp / "file", "x");
    const Status err = createFolders((tmp / "file" / "sub").string());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "mkdir " + (tmp / "file").string() + ": Not a directory");
    EXPECT_TRUE(createFolders(""));
}

}  // namespace
}  // namespace tolvane::platform
