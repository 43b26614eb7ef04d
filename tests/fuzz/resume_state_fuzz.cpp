// The resume-state file as read at a run's start: any text either fails to decode or gives
// a state that survives being written and read back unchanged (the next save writes it).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/resume_state.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    using fuzz::require;
    DownloadState state;
    if (failed(decodeDownloadState(std::string_view(reinterpret_cast<const char*>(data), size), state))) return 0;

    const std::string written = encodeJson(state);
    DownloadState back;
    const Status err = decodeDownloadState(written, back);
    require(!err, "a written state does not read back", written);
    require(back.CompletedChunks == state.CompletedChunks, "chunk table changed by a save", written);
    require(back.Timestamp == state.Timestamp, "timestamp changed by a save", written);
    require(encodeJson(back) == written, "a second save writes other text", written);
    return 0;
}
