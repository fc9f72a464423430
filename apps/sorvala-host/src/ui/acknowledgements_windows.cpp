// The Windows build: one program file, with FFmpeg and every other library linked in.
#include "ui/acknowledgements_build.hpp"

namespace sorvala {

// Has the same signature as the function of the Linux build, so linking both files would define it
// twice. The version, the list of encoders and the configure options are plain text: a change to
// how FFmpeg is built must be repeated here, or the text describes another build.
std::string_view acknowledgements_ffmpeg_section() noexcept {
    return R"(FFmpeg (libavcodec and libavutil) 7.1
-------------------------------------

Sorvala Host uses libavcodec and libavutil of the FFmpeg project for hardware
HEVC encoding on NVIDIA, Intel and Media Foundation encoders. These libraries
are licensed under the GNU Lesser General Public License, version 2.1 or later.
They are linked statically into sorvala-host.exe, unmodified. The build holds
only the HEVC decoder and parser, the encoders hevc_nvenc, hevc_mf and
hevc_qsv, and Direct3D 11 video; it was configured with

  --enable-static --disable-shared --disable-programs --disable-doc
  --disable-autodetect --disable-everything --disable-network
  --disable-avformat --disable-avdevice --disable-avfilter --disable-swscale
  --disable-swresample --enable-w32threads --enable-d3d11va
  --enable-mediafoundation --enable-ffnvcodec --enable-nvenc --enable-libvpl
  --enable-encoder=hevc_nvenc,hevc_mf,hevc_qsv --enable-decoder=hevc
  --enable-parser=hevc

To build the program with a changed FFmpeg of your own, take the program's
source, in which scripts/setup-windows builds FFmpeg from its source and
scripts/build-windows links the program against it: replace the FFmpeg source
and run both.

FFmpeg: https://ffmpeg.org
Source of the build in use: Debian's ffmpeg source package 7:7.1.5-0+deb13u1.
Licence text: https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html


)";
}

std::string_view acknowledgements_more_libraries() noexcept {
    // The first row starts right after the opening parenthesis, since a line break there would put
    // an empty line inside the table these rows continue. The line break after the last row is
    // needed too, as the closing text counts on starting on a fresh line.
    return R"(  oneVPL      2023.1.1 MIT licence            https://github.com/oneapi-src/oneVPL
  nv-codec-headers 12.1.14 MIT licence        https://github.com/FFmpeg/nv-codec-headers
  mingw-w64   10.0.0   ZPL 2.1 and MIT        https://www.mingw-w64.org
  GCC runtime 12.2     GPL 3 with the GCC Runtime Library Exception  https://gcc.gnu.org
)";
}

}  // namespace sorvala
