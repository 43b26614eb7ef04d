#include "app/tray_icon.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "support/fixtures.h"

namespace tolvane {
namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Checks the container and returns the image it carries.
RgbaImage unwrapICO(const std::vector<std::uint8_t>& ico, int size) {
    EXPECT_GE(ico.size(), 22u + 8u);
    const std::array<std::uint8_t, 6> header{0, 0, 1, 0, 1, 0};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), ico.begin()));
    EXPECT_EQ(ico[6], size);
    EXPECT_EQ(ico[7], size);
    EXPECT_EQ(ico[8], 0);
    EXPECT_EQ(ico[9], 0);
    EXPECT_EQ(ico[10] | ico[11] << 8, 1);
    EXPECT_EQ(ico[12] | ico[13] << 8, 32);
    EXPECT_EQ(le32(ico, 14), ico.size() - 22);
    EXPECT_EQ(le32(ico, 18), 22u);
    EXPECT_EQ(std::memcmp(ico.data() + 22, "\x89PNG\r\n\x1a\n", 8), 0);
    RgbaImage image;
    EXPECT_FALSE(decodePNG(std::vector<std::uint8_t>(ico.begin() + 22, ico.end()), image));
    EXPECT_EQ(image.width, size);
    EXPECT_EQ(image.height, size);
    return image;
}

const std::uint8_t* pixel(const RgbaImage& image, int x, int y) {
    return &image.pixels[static_cast<std::size_t>(y * image.width + x) * 4];
}

// The grey symbol edged by a thin dark outline, so that it shows on light panels as well as
// dark ones: every visible pixel mixes the two colours, and no grey pixel borders on
// transparency.
TEST(TrayIcon, BuiltInImageIsAnOutlinedGreySymbolOnTransparency) {
    test::LogCapture log;
    const RgbaImage image = unwrapICO(trayIcon(), 22);
    EXPECT_TRUE(log.lines().empty());
    constexpr int kGrey[3] = {230, 229, 232};
    constexpr int kOutline[3] = {38, 38, 44};
    const auto clear = [&](int x, int y) { return x < 0 || y < 0 || x >= 22 || y >= 22 || pixel(image, x, y)[3] == 0; };
    int grey = 0;
    int dark = 0;
    int soft = 0;
    for (int y = 0; y < 22; ++y) {
        for (int x = 0; x < 22; ++x) {
            const std::uint8_t* p = pixel(image, x, y);
            if (p[3] == 0) continue;
            const double share = (p[0] - kOutline[0]) / double(kGrey[0] - kOutline[0]);  // 1: all grey
            for (int c = 1; c < 3; ++c) {
                EXPECT_NEAR(p[c], kOutline[c] + share * (kGrey[c] - kOutline[c]), 1.5) << x << "," << y;
            }
            if (p[3] == 255 && p[0] == kGrey[0] && p[1] == kGrey[1] && p[2] == kGrey[2]) grey++;
            if (p[3] >= 128 && share < 0.4) dark++;
            if (p[3] < 255) soft++;
            if (share > 0.85) {
                for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    EXPECT_FALSE(clear(x + dx, y + dy)) << "bare grey at " << x << "," << y;
                }
            }
        }
    }
    EXPECT_GT(grey, 30);  // a ring and a dot, not a speck
    EXPECT_GT(dark, 40);  // an outline all round
    EXPECT_GT(soft, 20);  // anti-aliased edges
    EXPECT_EQ(pixel(image, 0, 0)[3], 0);
    EXPECT_EQ(pixel(image, 11, 11)[3], 255);  // the middle dot
    EXPECT_EQ(pixel(image, 11, 11)[0], kGrey[0]);
    EXPECT_EQ(pixel(image, 21, 21)[3], 0);
}

TEST(TrayIcon, BuiltInAssetIsAnRgbaPng) {
    std::vector<std::uint8_t> png;
    ASSERT_FALSE(readBuiltinIcon(png));
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(le32({png[19], png[18], png[17], png[16]}, 0), 22u);  // IHDR width, big-endian
    EXPECT_EQ(png[24], 8);                                          // bit depth
    EXPECT_EQ(png[25], 6);                                          // colour type RGBA
    EXPECT_EQ(png[28], 0);                                          // not interlaced
}

TEST(TrayIcon, GeneratedDiscSitsOnPixelEightEight) {
    const RgbaImage image = unwrapICO(defaultWindowsICO(), 16);
    const auto isCrimson = [&](int x, int y) {
        const std::uint8_t* p = pixel(image, x, y);
        return p[0] == 220 && p[1] == 20 && p[2] == 60 && p[3] == 255;
    };
    const auto isClear = [&](int x, int y) {
        const std::uint8_t* p = pixel(image, x, y);
        return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    };
    int crimson = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            EXPECT_TRUE(isCrimson(x, y) || isClear(x, y)) << x << "," << y;
            crimson += isCrimson(x, y);
        }
    }
    EXPECT_EQ(crimson, 149);
    for (auto [x, y] : {std::pair{0, 0}, {15, 15}, {3, 3}, {0, 8}, {8, 0}}) EXPECT_TRUE(isClear(x, y)) << x << "," << y;
    for (auto [x, y] : {std::pair{8, 8}, {8, 1}, {1, 8}, {15, 8}, {8, 15}, {4, 3}}) {
        EXPECT_TRUE(isCrimson(x, y)) << x << "," << y;
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(isCrimson(i, 1), i == 8);  // the extreme rows and columns hold one pixel
        EXPECT_EQ(isCrimson(15, i), i == 8);
    }
}

Status readCutShort(std::vector<std::uint8_t>& png) {
    std::vector<std::uint8_t> full;
    (void)readBuiltinIcon(full);
    png.assign(full.begin(), full.begin() + static_cast<long>(full.size() / 2));
    return std::nullopt;
}
Status readMissing(std::vector<std::uint8_t>&) { return makeError("open assets/icon.png: file does not exist"); }
Status readNotPng(std::vector<std::uint8_t>& png) {
    png = {'G', 'I', 'F', '8', '9', 'a'};
    return std::nullopt;
}

TEST(TrayIcon, UnreadableImagesFallBackToTheDisc) {
    const struct {
        Status (*read)(std::vector<std::uint8_t>&);
        const char* line;
    } cases[] = {
        {readCutShort, "PNG decode error (windows): png: "},
        {readNotPng, "PNG decode error (windows): png: "},
        {readMissing, "Icon load error (windows): open assets/icon.png: file does not exist; falling back to generated ICO"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        EXPECT_EQ(trayIconFrom(c.read), defaultWindowsICO());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find(c.line), std::string::npos) << log.lines()[0];
        EXPECT_NE(log.lines()[0].find("; falling back to generated ICO"), std::string::npos);
    }
}

TEST(TrayIcon, EncodeRefusesAnImageWhosePixelsDoNotFit) {
    RgbaImage image{4, 4, std::vector<std::uint8_t>(10)};
    std::vector<std::uint8_t> ico;
    EXPECT_TRUE(encodeICO(image, ico));
    EXPECT_TRUE(ico.empty());
}

}  // namespace
}  // namespace tolvane
