// The errors of the encoding layer and the result type its operations return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

// A value or a MediaError. The shape follows std::expected, which the fuzz build's compiler
// lacks.
template <class T>
class MediaResult {
public:
    MediaResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    MediaResult(MediaError error) : v_(std::in_place_index<1>, error) {}
    MediaResult(MediaErrorCode code) : v_(std::in_place_index<1>, MediaError{code}) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const MediaError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, MediaError> v_;
};

template <>
class MediaResult<void> {
public:
    MediaResult() = default;
    MediaResult(MediaError error) : error_(error) {}
    MediaResult(MediaErrorCode code) : error_(MediaError{code}) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const MediaError& error() const { return *error_; }

private:
    std::optional<MediaError> error_;
};

}  // namespace sv::media
