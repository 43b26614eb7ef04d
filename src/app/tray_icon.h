#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

// The tray's icon as ICO bytes: the built-in PNG, or a generated crimson disc when that
// image cannot be read, decoded or converted.
namespace tolvane {

// 8 bits per sample, red-green-blue-alpha, rows top to bottom without padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

std::vector<std::uint8_t> trayIcon();
std::vector<std::uint8_t> defaultWindowsICO();

// The steps of trayIcon, with the built-in image read through `readBuiltin`.
std::vector<std::uint8_t> trayIconFrom(Status (*readBuiltin)(std::vector<std::uint8_t>& png));

// The built-in assets/icon.png, carried inside the program.
Status readBuiltinIcon(std::vector<std::uint8_t>& png);

Status decodePNG(const std::vector<std::uint8_t>& png, RgbaImage& image);
Status encodePNG(const RgbaImage& image, std::vector<std::uint8_t>& png);
// One-image ICO container around the PNG encoding of `image`.
Status encodeICO(const RgbaImage& image, std::vector<std::uint8_t>& ico);

}  // namespace tolvane
