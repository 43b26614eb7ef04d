#include "app/tray_icon.h"

#include <png.h>

#include <cstring>

#include "app/icon_png.h"
#include "common/log.h"

namespace tolvane {

namespace {

// png_image owns libpng's state from begin_read until it is freed.
struct PngImage {
    png_image image{};
    PngImage() {
        image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

void putLe16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
}

}  // namespace

Status readBuiltinIcon(std::vector<std::uint8_t>& png) {
    if (kIconPngSize == 0) return makeError("open assets/icon.png: file does not exist");
    png.assign(kIconPng, kIconPng + kIconPngSize);
    return std::nullopt;
}

Status decodePNG(const std::vector<std::uint8_t>& png, RgbaImage& image) {
    PngImage in;
    if (!png_image_begin_read_from_memory(&in.image, png.data(), png.size())) {
        return makeError(std::string("png: ") + in.image.message);
    }
    in.image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = static_cast<int>(in.image.width);
    out.height = static_cast<int>(in.image.height);
    out.pixels.resize(PNG_IMAGE_SIZE(in.image));
    if (!png_image_finish_read(&in.image, nullptr, out.pixels.data(), 0, nullptr)) {
        return makeError(std::string("png: ") + in.image.message);
    }
    image = std::move(out);
    return std::nullopt;
}

Status encodePNG(const RgbaImage& image, std::vector<std::uint8_t>& png) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
        return makeError("png: invalid image dimensions");
    }
    PngImage out;
    out.image.width = static_cast<png_uint_32>(image.width);
    out.image.height = static_cast<png_uint_32>(image.height);
    out.image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call only measures; the second writes into a buffer of that size.
    if (!png_image_write_to_memory(&out.image, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
        return makeError(std::string("png: ") + out.image.message);
    }
    std::vector<std::uint8_t> buffer(size);
    if (!png_image_write_to_memory(&out.image, buffer.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
        return makeError(std::string("png: ") + out.image.message);
    }
    buffer.resize(size);
    png = std::move(buffer);
    return std::nullopt;
}

Status encodeICO(const RgbaImage& image, std::vector<std::uint8_t>& ico) {
    // A copy in 32-bit RGBA: the decoder already delivers that form, so the copy is the
    // image itself.
    std::vector<std::uint8_t> png;
    if (auto err = encodePNG(image, png)) return err;
    std::vector<std::uint8_t> out;
    out.reserve(22 + png.size());
    putLe16(out, 0);  // reserved
    putLe16(out, 1);  // icon
    putLe16(out, 1);  // one image
    out.push_back(static_cast<std::uint8_t>(image.width & 0xff));
    out.push_back(static_cast<std::uint8_t>(image.height & 0xff));
    out.push_back(0);  // no palette
    out.push_back(0);  // reserved
    putLe16(out, 1);   // colour planes
    putLe16(out, 32);  // bits per pixel
    putLe32(out, static_cast<std::uint32_t>(png.size()));
    putLe32(out, 22);
    out.insert(out.end(), png.begin(), png.end());
    ico = std::move(out);
    return std::nullopt;
}

std::vector<std::uint8_t> defaultWindowsICO() {
    RgbaImage image;
    image.width = 16;
    image.height = 16;
    image.pixels.assign(16 * 16 * 4, 0);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            if ((x - 8) * (x - 8) + (y - 8) * (y - 8) <= 49) {
                std::uint8_t* p = &image.pixels[static_cast<std::size_t>(y * 16 + x) * 4];
                p[0] = 220;
                p[1] = 20;
                p[2] = 60;
                p[3] = 255;
            }
        }
    }
    std::vector<std::uint8_t> ico;
    (void)encodeICO(image, ico);  // cannot fail for a valid 16 x 16 image
    return ico;
}

std::vector<std::uint8_t> trayIconFrom(Status (*readBuiltin)(std::vector<std::uint8_t>& png)) {
    std::vector<std::uint8_t> png;
    if (auto err = readBuiltin(png)) {
        log::printf("Icon load error (windows): %s; falling back to generated ICO", err->message.c_str());
        return defaultWindowsICO();
    }
    RgbaImage image;
    if (auto err = decodePNG(png, image)) {
        log::printf("PNG decode error (windows): %s; falling back to generated ICO", err->message.c_str());
        return defaultWindowsICO();
    }
    std::vector<std::uint8_t> ico;
    if (auto err = encodeICO(image, ico)) {
        log::printf("ICO encode error (windows): %s; falling back to generated ICO", err->message.c_str());
        return defaultWindowsICO();
    }
    return ico;
}

std::vector<std::uint8_t> trayIcon() { return trayIconFrom(readBuiltinIcon); }

}  // namespace tolvane
