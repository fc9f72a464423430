// The parts of the acknowledgements text that depend on the build: how FFmpeg is linked and
// the rows of the library table that only this build has.
#pragma once

#include <string_view>

namespace sorvala {

std::string_view acknowledgements_ffmpeg_section() noexcept;
std::string_view acknowledgements_more_libraries() noexcept;

}  // namespace sorvala
