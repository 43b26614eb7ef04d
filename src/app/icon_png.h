#pragma once

#include <cstddef>

// The bytes of assets/icon.png, embedded when the program is built.
namespace tolvane {

extern const unsigned char kIconPng[];
extern const std::size_t kIconPngSize;

}  // namespace tolvane
