// The clipboard content that crosses the host: the application, the user interface and the
// clipboard synchronisation pass it between them. The variant's index is the item's tag:
// 0 text (UTF-8), 1 image (the bytes of a PNG file).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace sorvala {

struct ClipboardText {
    std::string text;
    friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};

struct ClipboardImage {
    std::vector<std::uint8_t> png;
    friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

using ClipboardItem = std::variant<ClipboardText, ClipboardImage>;

}  // namespace sorvala
