/*
 * Maps each media error code to a fixed Italian message; the unhandled-format message also carries
 * the numeric format stored in the error.
 */
#include "sv-media/media_error.hpp"

namespace sv::media {

std::string MediaError::text() const {
    switch (code) {
        case MediaErrorCode::NoDecoder:
            return "nessun decodificatore HEVC utilizzabile";
        case MediaErrorCode::NoEncoder:
            return "nessun codificatore HEVC utilizzabile";
        case MediaErrorCode::DecodeFailed:
            return "errore di decodifica";
        case MediaErrorCode::UnhandledFormat:
            return "formato d'immagine non gestito (" + std::to_string(format) + ")";
        case MediaErrorCode::Mismatch:
            return "immagine diversa dalla configurazione del codificatore";
        case MediaErrorCode::Unsupported:
            return "non supportato";
        case MediaErrorCode::CodecMissing:
            return "codec non presente in libavcodec";
        case MediaErrorCode::OutOfMemory:
            return "memoria esaurita";
        case MediaErrorCode::CodecFailure:
            return "errore di libavcodec";
    }
    // Reached when code holds a value that matches no case, such as an integer cast to the enum.
    // The switch has no default label, so compilers can still warn about an enumerator left out.
    return "errore di libavcodec";
}

}  // namespace sv::media
