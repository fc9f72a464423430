// Writes every tray icon picture (3 states × 2 themes × the sizes 16, 24, 32, 48 and 64) as
// "<state>-<theme>-<size>.png" into the folder given, and "tray-icons-x8.png": each picture
// eight times enlarged, white ones over a dark background and black ones over a light one,
// a row per state and a column per size. The golden pictures of the tests are these files.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "png.hpp"
#include "ui/icon.hpp"
#include "ui/icon_names.hpp"

namespace {

constexpr std::uint32_t SCALE = 8;
constexpr std::uint32_t MARGIN = 16;
constexpr std::uint32_t CELL = sorvala::TRAY_ICON_MAX_SIZE * SCALE + MARGIN;
// The taskbar colours of Windows' dark and light themes.
constexpr std::uint8_t DARK_BACKGROUND[3] = {0x20, 0x20, 0x20};
constexpr std::uint8_t LIGHT_BACKGROUND[3] = {0xEE, 0xEE, 0xEE};

bool write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);

    const std::uint32_t columns = static_cast<std::uint32_t>(sorvala::TRAY_ICON_GOLDEN_SIZES.size());
    const std::uint32_t rows = static_cast<std::uint32_t>(sorvala::TRAY_ICON_STATES.size()) * 2;
    const std::uint32_t width = columns * CELL + MARGIN;
    const std::uint32_t height = rows * CELL + MARGIN;
    std::vector<std::uint8_t> sheet(static_cast<std::size_t>(width) * height * 4, 255);

    std::uint32_t row = 0;
    for (const bool light : {false, true}) {
        const std::uint8_t* background = light ? LIGHT_BACKGROUND : DARK_BACKGROUND;
        // The theme's band of the sheet.
        for (std::uint32_t y = row * CELL; y < (row + 3) * CELL + MARGIN && y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                std::uint8_t* px = &sheet[(static_cast<std::size_t>(y) * width + x) * 4];
                px[0] = background[0];
                px[1] = background[1];
                px[2] = background[2];
            }
        }
        for (const sorvala::IconState state : sorvala::TRAY_ICON_STATES) {
            for (std::uint32_t column = 0; column < columns; ++column) {
                const std::uint32_t size = sorvala::TRAY_ICON_GOLDEN_SIZES[column];
                const auto rgba = sorvala::render_tray_icon(state, size, light);
                const auto png = sorvala::encode_png_rgba(rgba, size, size);
                const auto path = folder / sorvala::tray_icon_file_name(state, light, size);
                if (png.empty() || !write_file(path, png)) {
                    std::fprintf(stderr, "can't write %s\n", path.string().c_str());
                    return 1;
                }
                // Centred in its cell, each pixel an 8 × 8 block blended over the background.
                const std::uint32_t left = MARGIN + column * CELL + (CELL - MARGIN - size * SCALE) / 2;
                const std::uint32_t top = MARGIN + row * CELL + (CELL - MARGIN - size * SCALE) / 2;
                for (std::uint32_t y = 0; y < size * SCALE; ++y) {
                    for (std::uint32_t x = 0; x < size * SCALE; ++x) {
                        const std::uint8_t* src = &rgba[(static_cast<std::size_t>(y / SCALE) * size + x / SCALE) * 4];
                        std::uint8_t* dst = &sheet[(static_cast<std::size_t>(top + y) * width + left + x) * 4];
                        for (int c = 0; c < 3; ++c) {
                            dst[c] = static_cast<std::uint8_t>((src[c] * src[3] + dst[c] * (255 - src[3]) + 127) / 255);
                        }
                    }
                }
            }
            ++row;
        }
    }
    const auto sheet_path = folder / "tray-icons-x8.png";
    const auto png = sorvala::encode_png_rgba(sheet, width, height);
    if (png.empty() || !write_file(sheet_path, png)) {
        std::fprintf(stderr, "can't write %s\n", sheet_path.string().c_str());
        return 1;
    }
    std::printf("%s\n", sheet_path.string().c_str());
    return 0;
}
