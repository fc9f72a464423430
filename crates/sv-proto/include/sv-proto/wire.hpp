// The inner messages of sealed datagrams and their byte forms: a 4-byte header
// ("TL", version 2, message code 1..30) and a body fixed by the code. Decoders
// return one invalid result (an empty optional) with no reason; bytes after a body
// are ignored; encoders clamp counts and lengths to their limits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "sv-proto/bytes.hpp"
#include "sv-proto/video.hpp"

namespace sv::proto {

// One display as the client sees it.
struct DisplayInfo {
    std::string name;
    std::uint32_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// ---- Extension tails (tag-length-value entries after the fixed fields) ----

// A chroma choice. Unrecognised bytes are kept so that they are written back unchanged.
struct Choice {
    enum class Kind : std::uint8_t { Yuv420 = 0, Yuv444 = 1, Third = 2, Unrecognised = 3 };

    Kind kind = Kind::Yuv420;
    std::uint8_t value = 1;  // the wire byte (for an unrecognised choice, the kept byte)

    static constexpr Choice yuv420() noexcept { return {Kind::Yuv420, 1}; }
    static constexpr Choice yuv444() noexcept { return {Kind::Yuv444, 2}; }
    static constexpr Choice third() noexcept { return {Kind::Third, 3}; }
    static constexpr Choice from_byte(std::uint8_t b) noexcept {
        return static_cast<std::uint8_t>(b - 1) < 3 ? Choice{static_cast<Kind>(b - 1), b}
                                                    : Choice{Kind::Unrecognised, b};
    }
    constexpr std::uint8_t to_byte() const noexcept {
        return kind == Kind::Unrecognised ? value : static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
    }
    // Same recognised choice, or both unrecognised with the same kept byte.
    friend constexpr bool operator==(const Choice& a, const Choice& b) noexcept {
        return a.kind == b.kind && (a.kind != Kind::Unrecognised || a.value == b.value);
    }
};

// A one-byte value whose bytes 1..5 are recognised; others are kept as they came.
struct Tag3Value {
    std::uint8_t value = 1;

    static constexpr Tag3Value from_byte(std::uint8_t b) noexcept { return {b}; }
    constexpr std::uint8_t to_byte() const noexcept { return value; }
    constexpr bool recognised() const noexcept { return static_cast<std::uint8_t>(value - 1) < 5; }
    // Same recognised value, or both unrecognised with the same kept byte: the same byte.
    friend constexpr bool operator==(const Tag3Value&, const Tag3Value&) = default;
};

// The client's largest acceptable picture; 0 in a field means no limit on it.
struct ClientLimit {
    std::uint16_t max_width = 0;
    std::uint16_t max_height = 0;
    std::uint8_t max_fps = 0;

    friend bool operator==(const ClientLimit&, const ClientLimit&) = default;
};

struct StreamRequestTail {
    std::optional<std::vector<Choice>> choices;  // tag 1, in the client's order of preference
    std::optional<ClientLimit> client_limit;     // tag 2
    std::optional<Tag3Value> tag3_value;         // tag 3

    friend bool operator==(const StreamRequestTail&, const StreamRequestTail&) = default;
};

struct StreamFormatTail {
    std::optional<Choice> choice;  // tag 1

    friend bool operator==(const StreamFormatTail&, const StreamFormatTail&) = default;
};

struct HostFactsTail {
    std::optional<Tag3Value> tag3_value;            // tag 3
    std::optional<std::uint16_t> capability_flags;  // tag 4

    friend bool operator==(const HostFactsTail&, const HostFactsTail&) = default;
};

// Encoders append the entries of the present tags; decoders read the reader to its
// end and never fail (an empty optional is an absent tail).
void encode_stream_request_ext(Bytes& out, const StreamRequestTail& tail);
std::optional<StreamRequestTail> decode_stream_request_ext(ByteReader& reader);
void encode_stream_format_ext(Bytes& out, const StreamFormatTail& tail);
std::optional<StreamFormatTail> decode_stream_format_ext(ByteReader& reader);
void encode_host_facts_ext(Bytes& out, const HostFactsTail& tail);
std::optional<HostFactsTail> decode_host_facts_ext(ByteReader& reader);

// ---- Input events ----

namespace input {

struct Pointer {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t buttons = 0;
    friend bool operator==(const Pointer&, const Pointer&) = default;
};

struct Scroll {
    std::int16_t horizontal = 0;
    std::int16_t vertical = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};

struct Key {
    std::uint32_t keysym = 0;
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
};

struct SmoothScroll {
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    std::uint8_t phase = 0;  // 0..6
    friend bool operator==(const SmoothScroll&, const SmoothScroll&) = default;
};

struct Paste {
    std::uint8_t source = 0;  // 0..1
    std::uint32_t item_id = 0;
    friend bool operator==(const Paste&, const Paste&) = default;
};

inline constexpr std::uint8_t MAX_SMOOTH_SCROLL_PHASE = 6;
inline constexpr std::uint8_t MAX_PASTE_SOURCE = 1;

}  // namespace input

// Variant index = tag byte - 1.
using InputEvent = std::variant<input::Pointer, input::Scroll, input::Key, input::SmoothScroll, input::Paste>;

// Reads one event (tag and fields); nothing for an unknown tag, a value out of range
// or an event cut short, in which case the reader's position is unchanged.
std::optional<InputEvent> read_input_event(ByteReader& reader);
void write_input_event(Bytes& out, const InputEvent& event);

// ---- Message bodies, by code ----

// 2
struct StreamRequest {
    std::uint64_t request_value = 0;
    std::uint16_t screen_width = 0;
    std::uint16_t screen_height = 0;
    bool wants_full_chroma = false;
    bool client_draws_cursor = false;
    bool frame_extras = false;
    bool split_flag = false;
    bool high_frame_rate = false;
    std::uint32_t max_bitrate_kbps = 0;
    std::optional<StreamRequestTail> tail;
    friend bool operator==(const StreamRequest&, const StreamRequest&) = default;
};

inline constexpr std::uint8_t CHROMA_FORMAT_420 = 0;
inline constexpr std::uint8_t CHROMA_FORMAT_444 = 3;

// 3
struct StreamFormat {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t chroma_format = CHROMA_FORMAT_420;  // 0 or 3; others do not decode
    std::uint32_t bitrate_kbps = 0;
    std::optional<StreamFormatTail> tail;
    friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// 4
struct ReceiverReport {
    std::uint64_t client_time = 0;
    std::uint32_t value_2 = 0;
    std::uint32_t value_3 = 0;
    std::uint32_t value_4 = 0;
    bool needs_keyframe = false;
    std::uint32_t value_6 = 0;
    std::uint32_t fragments_expected = 0;
    std::uint32_t fragments_lost = 0;
    std::optional<std::uint16_t> delay_ms;
    std::optional<std::uint64_t> bytes_received;  // written only after delay_ms
    std::optional<std::uint16_t> rtt_ms;          // written only after bytes_received
    bool needs_full_keyframe = false;             // travels with rtt_ms
    friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

// 5
struct HostReport {
    std::uint64_t echo_time = 0;
    std::uint64_t host_time_ns = 0;
    std::uint32_t bitrate_kbps = 0;
    std::uint8_t frames_queued = 0;
    std::uint32_t last_input_seq = 0;
    bool input_allowed = false;
    friend bool operator==(const HostReport&, const HostReport&) = default;
};

// 6
struct Goodbye {
    friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

// 7
struct InputBatch {
    std::uint32_t base_seq = 0;
    std::vector<InputEvent> events;  // at most 255 are written
    friend bool operator==(const InputBatch&, const InputBatch&) = default;
};

// 8
struct PairingDecision {
    bool accepted = false;
    friend bool operator==(const PairingDecision&, const PairingDecision&) = default;
};

// 9
struct ClipboardChunk {
    std::uint32_t item_id = 0;
    std::uint16_t chunk_index = 0;  // below chunk_count
    std::uint16_t chunk_count = 0;
    Bytes data;
    friend bool operator==(const ClipboardChunk&, const ClipboardChunk&) = default;
};

// 10
struct ClipboardAck {
    std::uint32_t item_id = 0;
    friend bool operator==(const ClipboardAck&, const ClipboardAck&) = default;
};

inline constexpr std::size_t MAX_LISTED_DISPLAYS = 16;
inline constexpr std::size_t MAX_DISPLAY_NAME = 48;

// 11
struct DisplayList {
    std::uint32_t current_display_id = 0;
    // At most 16 are written, names cut to 48 bytes, width and height clamped to 65,535.
    std::vector<DisplayInfo> displays;
    friend bool operator==(const DisplayList&, const DisplayList&) = default;
};

// 12
struct SelectDisplay {
    std::uint32_t display_id = 0;
    friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
};

// 13
struct AudioPacket {
    std::uint32_t audio_seq = 0;
    Bytes opus;
    friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};

// 14
struct AudioEnable {
    bool enabled = false;
    friend bool operator==(const AudioEnable&, const AudioEnable&) = default;
};

using MacAddress = std::array<std::uint8_t, 6>;
inline constexpr std::size_t MAX_SENT_MAC_ADDRESSES = 4;

// 15
struct HostFacts {
    std::vector<MacAddress> mac_addresses;  // at most 4 are written
    bool wake_on_lan = false;               // flags bit 0
    bool session_flag = false;              // bit 1, the echoed SessionFlag value
    bool clipboard_sink = false;            // bit 2
    std::optional<HostFactsTail> tail;
    friend bool operator==(const HostFacts&, const HostFacts&) = default;
};

// 16
struct SessionFlag {
    bool value = false;
    friend bool operator==(const SessionFlag&, const SessionFlag&) = default;
};

enum class FileOfferKind : std::uint8_t { File = 1, InMemory = 2 };
inline constexpr std::size_t MAX_FILE_NAME = 600;

// 17
struct FileOffer {
    std::uint32_t transfer_id = 0;
    FileOfferKind kind = FileOfferKind::File;
    std::uint64_t size = 0;
    std::string name;  // at most 600 bytes are written
    friend bool operator==(const FileOffer&, const FileOffer&) = default;
};

// 18
struct FileChunk {
    std::uint32_t transfer_id = 0;
    std::uint32_t chunk_index = 0;
    Bytes data;
    friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

// 19
struct FileStatus {
    std::uint32_t transfer_id = 0;
    std::uint32_t next_missing = 0;
    std::uint32_t bitmap_base = 0;
    std::uint64_t received_bitmap = 0;  // bit i: chunk bitmap_base + i
    friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// 20
struct FileEnd {
    std::uint32_t transfer_id = 0;
    friend bool operator==(const FileEnd&, const FileEnd&) = default;
};

struct CursorCounters {
    std::uint32_t input_seq = 0;
    std::uint32_t update_counter = 0;
    friend bool operator==(const CursorCounters&, const CursorCounters&) = default;
};

// 21
struct CursorUpdate {
    std::uint32_t shape_id = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool visible = false;
    std::optional<CursorCounters> counters;
    friend bool operator==(const CursorUpdate&, const CursorUpdate&) = default;
};

// 22
struct CursorShapeChunk {
    std::uint32_t shape_id = 0;
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    std::uint8_t chunk_index = 0;  // below chunk_count
    std::uint8_t chunk_count = 0;
    Bytes png;
    friend bool operator==(const CursorShapeChunk&, const CursorShapeChunk&) = default;
};

// 23
struct CursorShapeRequest {
    std::uint32_t shape_id = 0;
    friend bool operator==(const CursorShapeRequest&, const CursorShapeRequest&) = default;
};

inline constexpr std::size_t MAX_MISSING_FRAGMENTS = 500;

// 24
struct MissingFragments {
    std::uint32_t frame_number = 0;
    std::vector<std::uint16_t> indices;  // at most 500; empty asks for the whole frame
    friend bool operator==(const MissingFragments&, const MissingFragments&) = default;
};

// 25
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};

// 26
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};

// 27
struct InputActivity {
    std::uint8_t activity = 0;  // the raw byte
    friend bool operator==(const InputActivity&, const InputActivity&) = default;
};

// 28: sent by neither side; decoded so that it can be dropped.
struct IgnoredMessage {
    std::uint8_t value = 0;
    std::array<std::uint16_t, 4> words{};
    friend bool operator==(const IgnoredMessage&, const IgnoredMessage&) = default;
};

// 29
struct InputDisplaySync {
    friend bool operator==(const InputDisplaySync&, const InputDisplaySync&) = default;
};

// 30
struct FrameFeedback {
    std::uint32_t value = 0;
    friend bool operator==(const FrameFeedback&, const FrameFeedback&) = default;
};

// Variant index = message code - 1.
using WireMessage = std::variant<VideoFragment, StreamRequest, StreamFormat, ReceiverReport, HostReport, Goodbye,
                                 InputBatch, PairingDecision, ClipboardChunk, ClipboardAck, DisplayList, SelectDisplay,
                                 AudioPacket, AudioEnable, HostFacts, SessionFlag, FileOffer, FileChunk, FileStatus,
                                 FileEnd, CursorUpdate, CursorShapeChunk, CursorShapeRequest, MissingFragments, Ping,
                                 Pong, InputActivity, IgnoredMessage, InputDisplaySync, FrameFeedback>;

// The message codes: the fourth header byte, naming the body that follows.
enum class MessageCode : std::uint8_t {
    VideoFragment = 1,
    StreamRequest = 2,
    StreamFormat = 3,
    ReceiverReport = 4,
    HostReport = 5,
    Goodbye = 6,
    InputBatch = 7,
    PairingDecision = 8,
    ClipboardChunk = 9,
    ClipboardAck = 10,
    DisplayList = 11,
    SelectDisplay = 12,
    AudioPacket = 13,
    AudioEnable = 14,
    HostFacts = 15,
    SessionFlag = 16,
    FileOffer = 17,
    FileChunk = 18,
    FileStatus = 19,
    FileEnd = 20,
    CursorUpdate = 21,
    CursorShapeChunk = 22,
    CursorShapeRequest = 23,
    MissingFragments = 24,
    Ping = 25,
    Pong = 26,
    InputActivity = 27,
    IgnoredMessage = 28,
    InputDisplaySync = 29,
    FrameFeedback = 30,
};

inline constexpr std::uint8_t MESSAGE_CODE_COUNT = 30;
static_assert(std::variant_size_v<WireMessage> == MESSAGE_CODE_COUNT);

// The body type of a code.
template <MessageCode C>
using MessageOf = std::variant_alternative_t<static_cast<std::size_t>(C) - 1, WireMessage>;

// Every code names its own body, so the variant and the codes cannot drift apart.
static_assert(std::is_same_v<MessageOf<MessageCode::VideoFragment>, VideoFragment>);
static_assert(std::is_same_v<MessageOf<MessageCode::StreamRequest>, StreamRequest>);
static_assert(std::is_same_v<MessageOf<MessageCode::StreamFormat>, StreamFormat>);
static_assert(std::is_same_v<MessageOf<MessageCode::ReceiverReport>, ReceiverReport>);
static_assert(std::is_same_v<MessageOf<MessageCode::HostReport>, HostReport>);
static_assert(std::is_same_v<MessageOf<MessageCode::Goodbye>, Goodbye>);
static_assert(std::is_same_v<MessageOf<MessageCode::InputBatch>, InputBatch>);
static_assert(std::is_same_v<MessageOf<MessageCode::PairingDecision>, PairingDecision>);
static_assert(std::is_same_v<MessageOf<MessageCode::ClipboardChunk>, ClipboardChunk>);
static_assert(std::is_same_v<MessageOf<MessageCode::ClipboardAck>, ClipboardAck>);
static_assert(std::is_same_v<MessageOf<MessageCode::DisplayList>, DisplayList>);
static_assert(std::is_same_v<MessageOf<MessageCode::SelectDisplay>, SelectDisplay>);
static_assert(std::is_same_v<MessageOf<MessageCode::AudioPacket>, AudioPacket>);
static_assert(std::is_same_v<MessageOf<MessageCode::AudioEnable>, AudioEnable>);
static_assert(std::is_same_v<MessageOf<MessageCode::HostFacts>, HostFacts>);
static_assert(std::is_same_v<MessageOf<MessageCode::SessionFlag>, SessionFlag>);
static_assert(std::is_same_v<MessageOf<MessageCode::FileOffer>, FileOffer>);
static_assert(std::is_same_v<MessageOf<MessageCode::FileChunk>, FileChunk>);
static_assert(std::is_same_v<MessageOf<MessageCode::FileStatus>, FileStatus>);
static_assert(std::is_same_v<MessageOf<MessageCode::FileEnd>, FileEnd>);
static_assert(std::is_same_v<MessageOf<MessageCode::CursorUpdate>, CursorUpdate>);
static_assert(std::is_same_v<MessageOf<MessageCode::CursorShapeChunk>, CursorShapeChunk>);
static_assert(std::is_same_v<MessageOf<MessageCode::CursorShapeRequest>, CursorShapeRequest>);
static_assert(std::is_same_v<MessageOf<MessageCode::MissingFragments>, MissingFragments>);
static_assert(std::is_same_v<MessageOf<MessageCode::Ping>, Ping>);
static_assert(std::is_same_v<MessageOf<MessageCode::Pong>, Pong>);
static_assert(std::is_same_v<MessageOf<MessageCode::InputActivity>, InputActivity>);
static_assert(std::is_same_v<MessageOf<MessageCode::IgnoredMessage>, IgnoredMessage>);
static_assert(std::is_same_v<MessageOf<MessageCode::InputDisplaySync>, InputDisplaySync>);
static_assert(std::is_same_v<MessageOf<MessageCode::FrameFeedback>, FrameFeedback>);

inline constexpr MessageCode message_kind(const WireMessage& message) noexcept {
    return static_cast<MessageCode>(message.index() + 1);
}
// The code as its wire byte.
inline constexpr std::uint8_t message_code(const WireMessage& message) noexcept {
    return static_cast<std::uint8_t>(message_kind(message));
}
inline constexpr std::uint8_t code_byte(MessageCode code) noexcept { return static_cast<std::uint8_t>(code); }

// The code of one body type.
template <class T, std::size_t I = 0>
constexpr MessageCode code_of() noexcept {
    static_assert(I < std::variant_size_v<WireMessage>, "not a WireMessage kind");
    if constexpr (std::is_same_v<T, std::variant_alternative_t<I, WireMessage>>)
        return static_cast<MessageCode>(I + 1);
    else
        return code_of<T, I + 1>();
}

// The message bytes, header included.
Bytes encode_message(const WireMessage& message);
// The same into a caller's buffer (cleared first), so that a warm buffer is reused.
void encode_message_into(Bytes& out, const WireMessage& message);
// The message, or nothing for a malformed plaintext.
std::optional<WireMessage> decode_message(ByteView plaintext);

}  // namespace sv::proto
