// The text of the Acknowledgements command: it credits the open-source components this
// build of the program is made from, with the licence texts those components ask to be
// reproduced. The parts that differ between the Linux and the Windows build (how FFmpeg is
// linked, the libraries only one of them has) are in acknowledgements_linux.cpp and
// acknowledgements_windows.cpp; the build takes one of the two.
#include <string>

#include "ui/acknowledgements_build.hpp"
#include "ui/menu.hpp"

namespace sorvala {

namespace {

// The sections are raw literals: line breaks and blanks appear in the text exactly as typed, and
// backslashes have no special meaning. A closing parenthesis followed directly by a double quote
// would end the literal early. The two empty lines at the end set this section apart from the
// next, because the parts are joined with nothing between them.
constexpr std::string_view HEAD = R"(Sorvala Host — Acknowledgements
===============================

Sorvala Host is built on open-source software. Our thanks go to the authors and
maintainers of every component listed below, who made their work available to all.


)";

// The notices and conditions are licence wording and must stay as they are, line breaks included.
// The versions in the headings are plain text that nothing here checks against the libraries in
// use, so a library update has to be carried over by hand. As in the section before it, the two
// empty lines at the end belong to the layout.
constexpr std::string_view CODECS = R"(Opus audio codec 1.3
--------------------

The sound of the PC is sent as Opus, encoded with libopus.

Copyright 2001-2011 Xiph.Org, Skype Limited, Octasic,
                    Jean-Marc Valin, Timothy B. Terriberry,
                    CSIRO, Gregory Maxwell, Mark Borgerding,
                    Erik de Castro Lopo

Redistribution and use in source and binary forms, with or without
modification, are permitted provided that the following conditions
are met:

- Redistributions of source code must retain the above copyright
notice, this list of conditions and the following disclaimer.

- Redistributions in binary form must reproduce the above copyright
notice, this list of conditions and the following disclaimer in the
documentation and/or other materials provided with the distribution.

- Neither the name of Internet Society, IETF or IETF Trust, nor the
names of specific contributors, may be used to endorse or promote
products derived from this software without specific prior written
permission.

THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS
``AS IS'' AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT
LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR
A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT OWNER
OR CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL,
EXEMPLARY, OR CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED TO,
PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR
PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF
LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING
NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE OF THIS
SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.

Opus is subject to the royalty-free patent licenses which are
specified at: https://opus-codec.org/license/

Source: https://opus-codec.org


Kvazaar 2.3
-----------

Kvazaar is the software HEVC encoder Sorvala Host uses when the PC has no
hardware encoder.

BSD 3-Clause License

Copyright (c) 2021, Tampere University, ITU/ISO/IEC, project contributors
All rights reserved.

Redistribution and use in source and binary forms, with or without
modification, are permitted provided that the following conditions are met:

* Redistributions of source code must retain the above copyright notice, this
  list of conditions and the following disclaimer.

* Redistributions in binary form must reproduce the above copyright notice,
  this list of conditions and the following disclaimer in the documentation
  and/or other materials provided with the distribution.

* Neither the name of the Tampere University or ITU/ISO/IEC nor the names of its
  contributors may be used to endorse or promote products derived from
  this software without specific prior written permission.

THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS"
AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE
IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE ARE
DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE LIABLE
FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL
DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR
SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER
CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY,
OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE
OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.

Source: https://github.com/ultravideo/kvazaar


)";

// The rows that only one build has are appended directly to this table, so it must end with
// exactly one line break after its last row: without it two rows would run together, and an extra
// one would split the table. The columns are aligned with blanks by hand.
constexpr std::string_view LIBRARIES = R"(Other libraries
---------------

  libsodium   1.0.18   ISC licence            https://github.com/jedisct1/libsodium
  libspng     0.7.3    BSD 2-Clause licence   https://github.com/randy408/libspng
  zlib        1.2.13   Zlib licence           https://zlib.net
  {fmt}       9.1.0    MIT licence            https://github.com/fmtlib/fmt
)";

// Starts with two line breaks. The table row before it already ends its own line, so they show as
// two empty lines, whether or not the build added rows.
constexpr std::string_view CLOSING = R"(

The texts of the ISC, MIT, BSD and Zlib licences are published by the Open
Source Initiative at https://opensource.org/licenses.
)";

}  // namespace

// The text is put together on the first call and kept until the program ends, so the returned view
// stays valid and later calls do no work. The language makes the initialisation of the local
// static safe when several threads call at once. As the function is noexcept, failing to get
// memory on that first call ends the program.
std::string_view acknowledgements_text() noexcept {
    // The order matters at one point above all: the build's own rows must come straight after
    // LIBRARIES, whose table they continue. Each part is turned into a std::string first, because
    // two string views cannot be joined with "+".
    static const std::string text = std::string(HEAD) + std::string(acknowledgements_ffmpeg_section()) +
                                    std::string(CODECS) + std::string(LIBRARIES) +
                                    std::string(acknowledgements_more_libraries()) + std::string(CLOSING);
    return text;
}

}  // namespace sorvala
