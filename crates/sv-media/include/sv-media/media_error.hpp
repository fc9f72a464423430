// The errors of the encoding layer and the result type its operations return.
#pragma once

#include <cstdint>
#include <string>

#include "sv-platform/expected.hpp"

namespace sv::media {

// Nine fixed codes; each has a fixed Italian text that callers show or log as it is.
enum class MediaErrorCode : std::uint8_t {
    NoDecoder = 0,        // "nessun decodificatore HEVC utilizzabile"
    NoEncoder = 1,        // "nessun codificatore HEVC utilizzabile"
    DecodeFailed = 2,     // "errore di decodifica"
    UnhandledFormat = 3,  // "formato d'immagine non gestito ({})"
    Mismatch = 4,         // "immagine diversa dalla configurazione del codificatore"
    Unsupported = 5,      // "non supportato"
    CodecMissing = 6,     // "codec non presente in libavcodec"
    OutOfMemory = 7,      // "memoria esaurita"
    CodecFailure = 8,     // "errore di libavcodec"
};

struct MediaError {
    MediaErrorCode code = MediaErrorCode::CodecFailure;
    // The picture format number that code 3 prints; 0 for every other code.
    std::uint32_t format = 0;

    constexpr MediaError() = default;
    constexpr MediaError(MediaErrorCode c, std::uint32_t format_number = 0) : code(c), format(format_number) {}

    constexpr std::uint8_t value() const { return static_cast<std::uint8_t>(code); }
    std::string text() const;

    friend constexpr bool operator==(const MediaError&, const MediaError&) = default;
};

// A value or a MediaError: sv::expected, the standard one where the compiler has it.
template <class T>
using MediaResult = sv::expected<T, MediaError>;

}  // namespace sv::media
