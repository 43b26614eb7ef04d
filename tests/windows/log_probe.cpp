// Logs as the bridge does, for the log-file tests: routes the log like the program's entry,
// then writes argv[1] lines "probe line <i> of <n>" padded to about 100 bytes.
#include <cstdlib>

#include "common/log.h"
#include "platform/log_destination.h"

int main(int argc, char** argv) {
    tolvane::platform::routeLogWithoutStderr();
    const int lines = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int i = 1; i <= lines; ++i) {
        tolvane::log::printf("probe line %d of %d %s", i, lines,
                             "........................................................................");
    }
    return 0;
}
