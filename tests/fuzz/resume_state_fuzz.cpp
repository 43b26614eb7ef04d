// The resume-state file as read at a run's start: any text either fails to decode or gives
// a state that survives being written and read back unchanged (the next save writes it); a
// run visiting the table in place of decoding it sees the same members.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/resume_state.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    using fuzz::require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DownloadState state;
    CompletedTable visited;
    const bool visitFailed = failed(visitDownloadState(text, [&](std::string_view key, bool done) {
        visited.insert_or_assign(std::string(key), done);
    }));
    const bool decodeFailed = failed(decodeDownloadState(text, state));
    require(visitFailed == decodeFailed, "the table's visit and its decoding disagree on the text");
    if (decodeFailed) return 0;
    require(visited == state.CompletedChunks, "the table's visit sees other members than its decoding");

    const std::string written = encodeJson(state);
    DownloadState back;
    const Status err = decodeDownloadState(written, back);
    require(!err, "a written state does not read back", written);
    require(back.CompletedChunks == state.CompletedChunks, "chunk table changed by a save", written);
    require(back.Timestamp == state.Timestamp, "timestamp changed by a save", written);
    require(encodeJson(back) == written, "a second save writes other text", written);
    return 0;
}
