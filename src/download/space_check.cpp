#include "download/space_check.h"

#include <algorithm>
#include <map>

#include "common/strings.h"
#include "download/chunk_fetcher.h"

namespace tolvane {

namespace {

std::function<void(const PendingWrite&)> walk(const std::vector<ChunkJob>& pending) {
    return [&pending](const PendingWrite& visit) {
        for (const auto& job : pending) visit(job.OutputPath, job.Chunk.Off, job.Chunk.Len);
    };
}

}  // namespace

std::int64_t bytesToWrite(const std::vector<ChunkJob>& pending, int workers,
                          const std::function<bool(const std::string&, platform::FileOnDisk&)>& onDisk) {
    return bytesToWrite(walk(pending), workers, onDisk);
}

std::int64_t bytesToWrite(const std::function<void(const PendingWrite&)>& pending, int workers,
                          const std::function<bool(const std::string&, platform::FileOnDisk&)>& onDisk) {
    struct Target {
        std::int64_t end = 0;  // of its furthest pending chunk
        int jobs = 0;
        bool present = false;
        platform::FileOnDisk now;
    };
    std::map<std::string, Target, std::less<>> targets;
    // Jobs of one file follow each other: its entry is looked up once per run of them.
    const std::string* lastPath = nullptr;
    Target* last = nullptr;
    pending([&](const std::string& path, std::int64_t off, std::int64_t len) {
        if (lastPath == nullptr || *lastPath != path) {
            auto [it, added] = targets.try_emplace(path);
            last = &it->second;
            lastPath = &it->first;
            if (added) last->present = onDisk(path, last->now);
        }
        last->end = std::max(last->end, off + std::max<std::int64_t>(len, 0));
        ++last->jobs;
    });
    std::int64_t need = 0;
    for (const auto& [path, t] : targets) {
        const std::int64_t extent = std::max(t.end, t.present ? t.now.size : 0);
        need += std::max<std::int64_t>(0, extent - (t.present ? t.now.allocated : 0));
    }
    // The largest staged copies that can be in the air at once.
    std::vector<std::int64_t> staged;
    pending([&](const std::string& path, std::int64_t off, std::int64_t len) {
        if (len <= static_cast<std::int64_t>(FetchedChunk::kHeldBodyLimit)) return;
        const Target& t = targets.find(path)->second;
        const bool renamed = off == 0 && !t.present && t.jobs == 1;
        if (!renamed) staged.push_back(len);
    });
    const auto inAir = std::min<size_t>(staged.size(), static_cast<size_t>(std::max(workers, 0)));
    std::partial_sort(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(inAir), staged.end(),
                      std::greater<>());
    for (size_t i = 0; i < inAir; ++i) need += staged[i];
    return need;
}

Status checkFreeSpace(const std::vector<ChunkJob>& pending, int workers, const std::string& folder) {
    return checkFreeSpace(walk(pending), workers, folder);
}

Status checkFreeSpace(const std::function<void(const PendingWrite&)>& pending, int workers,
                      const std::string& folder) {
    const std::int64_t need = bytesToWrite(pending, workers, platform::fileOnDisk);
    if (need == 0) return std::nullopt;
    platform::VolumeSpace volume;
    if (failed(platform::volumeSpace(folder, volume))) return std::nullopt;
    if (need <= volume.freeBytes) return std::nullopt;
    return makeError(format("not enough free space on %s: %s needed, %s free", volume.name.c_str(),
                            sizeText(need).c_str(), sizeText(volume.freeBytes).c_str()));
}

std::string sizeText(std::int64_t bytes) {
    if (bytes < 1000) return format("%lld bytes", static_cast<long long>(bytes));
    static constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    size_t unit = 0;
    // 999.96 kB prints as "1000 kB" at three digits: such a value is the next unit's 1.00.
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    const char* pattern = value < 9.995 ? "%.2f %s" : value < 99.95 ? "%.1f %s" : "%.0f %s";
    return format(pattern, value, units[unit]);
}

}  // namespace tolvane
