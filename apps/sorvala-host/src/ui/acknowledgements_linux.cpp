// The Linux build: FFmpeg and the other libraries are the operating system's shared libraries.
#include "ui/acknowledgements_build.hpp"

namespace sorvala {

// Returns a view of a literal, valid for the whole run. The text ends with two empty lines because
// the Opus heading is joined directly to it. The version in its heading is typed by hand.
std::string_view acknowledgements_ffmpeg_section() noexcept {
    return R"(FFmpeg (libavcodec and libavutil) 5.1
-------------------------------------

Sorvala Host uses libavcodec and libavutil of the FFmpeg project for hardware
HEVC encoding and for checking the video it produces. These libraries are
licensed under the GNU Lesser General Public License, version 2.1 or later.
They are linked dynamically as the shared libraries libavcodec and libavutil
of the operating system, which you may replace with a build of your own that
keeps the same programming interface. Sorvala Host contains no FFmpeg code of
its own and uses the libraries unmodified.

FFmpeg: https://ffmpeg.org
Source of the build in use: the ffmpeg source package of the operating system
(apt-get source ffmpeg).
Licence text: https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html


)";
}

// This build adds no rows: the empty view becomes an empty string, and the closing text follows
// the common table directly.
std::string_view acknowledgements_more_libraries() noexcept { return {}; }

}  // namespace sorvala
