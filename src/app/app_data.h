#pragma once

#include <string>

namespace tolvane {

// The bridge's folder in the user's application data: APPDATA as it stands when set, else the
// OS's roaming folder, followed by "Tolvane Bridge". Empty when neither is known.
std::string bridgeDataFolder();

// The record of the download in progress (RunStore) in that folder, or empty.
std::string runRecordPath();

}  // namespace tolvane
