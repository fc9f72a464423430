// Events the server queues for the application. Each operation's events reach the
// application in the order queued, after that operation's datagrams were sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sv-host/address.hpp"
#include "sv-host/transfer_event.hpp"

namespace sv::host {

namespace event {

// One second of streaming.
struct Stats {
    // Empty means there is no median to give, which is not the same as a delay of 0; the
    // comparison below keeps the two apart.
    std::optional<double> median_send_delay_ms;
    double fps = 0;
    double mbit_per_s = 0;
    std::uint64_t split_count = 0;
    std::uint32_t current_bitrate = 0;
    std::uint32_t value_4_total = 0;
    std::uint32_t keyframes_queued = 0;
    std::uint32_t extra_frames_queued = 0;
    std::uint32_t frames_repeated = 0;
    std::uint32_t fragments_resent = 0;
    std::uint32_t frames_skipped = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t chroma = 0;        // 0 = 4:2:0, 1 = 4:4:4
    std::uint8_t chroma_value = 0;  // the raw byte of the negotiated choice
    // Compares the doubles exactly, without tolerance, so a NaN rate makes an event unequal even
    // to its own copy.
    friend bool operator==(const Stats&, const Stats&) = default;
};
// Carries no arguments beside the text, so the placeholders of the texts below have to be filled
// in before the event is queued.
struct Log {
    std::string text;
    friend bool operator==(const Log&, const Log&) = default;
};
// The application has to keep request_id while the request is open: PairingWithdrawn names the
// request by that number alone.
struct PairingRequest {
    std::string device_name;
    // A string rather than a number, so leading zeros and the space in the middle survive.
    std::string code;  // "123 456"
    std::uint64_t request_id = 0;
    friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};
struct PairingWithdrawn {
    std::uint64_t request_id = 0;
    friend bool operator==(const PairingWithdrawn&, const PairingWithdrawn&) = default;
};
// Has no request_id, unlike the two events above, so it cannot be matched to a PairingRequest by
// number.
struct Paired {
    std::string device_name;
    std::array<std::uint8_t, 32> identity_key{};
    friend bool operator==(const Paired&, const Paired&) = default;
};
// Equality takes in the whole address, so the same device arriving from another port compares as a
// different event.
struct Connected {
    std::string device_name;
    SocketAddress address;
    friend bool operator==(const Connected&, const Connected&) = default;
};
struct Disconnected {
    std::string reason;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct StreamStarted {
    bool client_draws_cursor = false;
    friend bool operator==(const StreamStarted&, const StreamStarted&) = default;
};
// Gives the state itself, not a toggle, so the next event makes up for one the full channel
// dropped.
struct RemoteActivity {
    bool active = false;
    friend bool operator==(const RemoteActivity&, const RemoteActivity&) = default;
};
struct ClientFlag {
    bool value = false;
    friend bool operator==(const ClientFlag&, const ClientFlag&) = default;
};
// The capacity of the text counts towards the channel's byte bounds, so a long text uses up room
// that other events could have had.
struct ClipboardTextReceived {
    std::string text;
    friend bool operator==(const ClipboardTextReceived&, const ClipboardTextReceived&) = default;
};
// The image itself went to the clipboard; the application only tells its size.
struct ClipboardImageReceived {
    std::uint64_t bytes = 0;
    friend bool operator==(const ClipboardImageReceived&, const ClipboardImageReceived&) = default;
};
struct FileReceived {
    std::string name;
    // Empty when no path is known, so a reader has to check it before opening the file.
    std::optional<std::string> path;
    std::uint32_t transfer_id = 0;
    friend bool operator==(const FileReceived&, const FileReceived&) = default;
};
// The one kind whose weight depends on its content: progress is an Update and may be dropped
// early, while the end of a transfer is an Outcome. The variant index alone does not tell which.
struct Transfer {
    TransferEvent transfer;
    friend bool operator==(const Transfer&, const Transfer&) = default;
};

}  // namespace event

// The fourteen kinds, in this order (the variant index is the kind).
using HostEvent =
    std::variant<event::Stats, event::Log, event::PairingRequest, event::PairingWithdrawn, event::Paired,
                 event::Connected, event::Disconnected, event::StreamStarted, event::RemoteActivity, event::ClientFlag,
                 event::ClipboardTextReceived, event::ClipboardImageReceived, event::FileReceived, event::Transfer>;

// The fixed texts of the server's log lines and session-end reasons ("{}" marks a placeholder).
namespace text {
// Placeholders are filled by position: the device name, then the code. The quotes and the dash are
// not ASCII, so in UTF-8 size() counts more bytes than there are characters.
inline constexpr std::string_view PAIRING_REQUEST = "Pairing request from \u201C{}\u201D \u2014 code {}";
inline constexpr std::string_view PAIRING_REFUSED_INTERNET =
    "Pairing refused from the internet: pair on the same network first";
inline constexpr std::string_view PAIRING_DECLINED = "Pairing declined for \u201C{}\u201D";
inline constexpr std::string_view PAIRED = "Paired \u201C{}\u201D";
inline constexpr std::string_view DEVICE_SCREEN = "Device screen: {}\u00D7{}";
inline constexpr std::string_view CLIENT_CONNECTION = "Client {}: {}";
inline constexpr std::string_view STREAMING_STOPPED = "Streaming stopped: {}";
inline constexpr std::string_view NO_LONGER_ACCEPTING = "No longer accepting connections";
inline constexpr std::string_view NO_DISPLAY = "No display to capture";
// Six values in order: width, height and rate of the capture, then the same three for the encoder
// limit. 1920, 1080, 60, 3840, 2160, 120 reads "Capture 1920×1080 at 60 fps (encoder limit
// 3840×2160 at 120 fps)".
inline constexpr std::string_view CAPTURE_WITH_LIMIT =
    "Capture {}\u00D7{} at {} fps (encoder limit {}\u00D7{} at {} fps)";
inline constexpr std::string_view CANT_CAPTURE = "Can\u2019t capture the screen: {}";
inline constexpr std::string_view CAPTURE_STOPPED = "Capture stopped: {}";
inline constexpr std::string_view ENCODER_UNAVAILABLE = "Encoder unavailable: {}";
inline constexpr std::string_view CLIENT_RESPONDING = "The client is responding again: streaming resumed";
inline constexpr std::string_view CLIENT_NOT_RESPONDING = "The client isn\u2019t responding: streaming paused";
// The percent sign is literal text: 75 and 20 give "Resolution at 75% (20 Mbit/s)".
inline constexpr std::string_view RESOLUTION_AT = "Resolution at {}% ({} Mbit/s)";
inline constexpr std::string_view PASTE_CANCELED = "Paste canceled: the clipboard didn\u2019t arrive";
inline constexpr std::string_view FILE_RECEIVED = "File received: {}";
inline constexpr std::string_view OFFER_OUTSIDE_STREAM =
    "\u201C{}\u201D offered a file outside a stream: files are taken only from the device that streams";
// The total comes first, then the counts by EventWeight in the order Update, Report, Outcome, so
// the last three add up to the first: 12 dropped could be 9, 2 and 1.
inline constexpr std::string_view EVENTS_DROPPED =
    "The host's events fell behind: {} dropped ({} statistics, progress or activity updates, {} log lines or "
    "clipboard reports, {} pairing, connection or transfer outcomes)";

// The reasons start in lower case and have no full stop, so that they read on after the colon of
// STREAMING_STOPPED: "Streaming stopped: connection closed".
inline constexpr std::string_view REASON_HOST_DISCONNECTED = "disconnected from the host";
inline constexpr std::string_view REASON_CLIENT_DISCONNECTED = "the client disconnected";
inline constexpr std::string_view REASON_NEW_HANDSHAKE = "new handshake on the connection";
inline constexpr std::string_view REASON_CONNECTION_CLOSED = "connection closed";
inline constexpr std::string_view REASON_DEVICE_REMOVED = "device removed";
inline constexpr std::string_view REASON_SHARING_OFF = "sharing turned off on the host";
// The 15 is part of the text and not a placeholder, so a different timeout needs this line changed
// as well.
inline constexpr std::string_view REASON_NO_RESPONSE = "no response from the client for 15 seconds";

inline constexpr std::string_view TRANSFERS_CONNECTION_CHANGED = "the connection changed, try again";
}  // namespace text

}  // namespace sv::host
