/*
 * Answers size and timestamp for a frame held in either of two forms, asking for the CPU form
 * first and otherwise reading the texture form, whose size is its target size.
 */
#include "sv-capture/capture.hpp"

namespace sv::capture {

std::uint32_t CaptureFrame::width() const noexcept {
    if (const auto* f = cpu()) return f->width;
    return std::get<TextureFrame>(form_).target_width;
}

std::uint32_t CaptureFrame::height() const noexcept {
    if (const auto* f = cpu()) return f->height;
    return std::get<TextureFrame>(form_).target_height;
}

std::uint64_t CaptureFrame::timestamp_ns() const noexcept {
    if (const auto* f = cpu()) return f->timestamp_ns;
    return std::get<TextureFrame>(form_).timestamp_ns;
}

}  // namespace sv::capture
