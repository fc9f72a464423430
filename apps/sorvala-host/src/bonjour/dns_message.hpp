// The DNS message codec under the multicast DNS responder: names with compression
// pointers, questions and the record kinds the responder speaks (PTR, SRV, TXT, A, AAAA,
// NSEC; anything else is carried as raw bytes). Decoding is bounded and loop-safe because
// any machine on the link can send us packets. No exceptions escape the decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sorvala::bonjour::dns {

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_AAAA = 28;
inline constexpr std::uint16_t TYPE_SRV = 33;
inline constexpr std::uint16_t TYPE_OPT = 41;
inline constexpr std::uint16_t TYPE_NSEC = 47;
inline constexpr std::uint16_t TYPE_ANY = 255;

inline constexpr std::uint16_t CLASS_IN = 1;
inline constexpr std::uint16_t CLASS_ANY = 255;
// Top bit of the class: "unicast response wanted" in a question, "cache flush" in a record.
inline constexpr std::uint16_t CLASS_TOP_BIT = 0x8000;

inline constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
inline constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;
inline constexpr std::uint16_t FLAG_TRUNCATED = 0x0200;

inline constexpr std::size_t MAX_LABEL_LENGTH = 63;
inline constexpr std::size_t MAX_NAME_WIRE_LENGTH = 255;
inline constexpr std::size_t MAX_COMPRESSION_JUMPS = 126;
inline constexpr std::size_t MAX_SECTION_ENTRIES = 256;
inline constexpr std::size_t MAX_MESSAGE_SIZE = 9000;

// A domain name as its labels, without the root. Labels are raw bytes (DNS-SD instance
// names may hold dots, blanks and any UTF-8).
struct Name {
    std::vector<std::string> labels;
};

// ASCII case-insensitive comparison, the rule of DNS names.
bool names_equal(const Name& a, const Name& b);
// Dotted text with a final dot; dots and backslashes inside labels are escaped with "\".
std::string name_to_text(const Name& name);
// The labels of dotted text, honouring "\." and "\\" escapes; an empty result for "" or ".".
std::optional<Name> name_from_text(const std::string& text);
// The name's length in wire form without compression, root byte included.
std::size_t name_wire_length(const Name& name);
// Lower-cased, uncompressed wire form: a canonical key for comparing and ordering.
std::vector<std::uint8_t> canonical_name(const Name& name);

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = CLASS_IN;  // without the top bit
    bool unicast_response = false;   // the QU bit
};

struct PtrData {
    Name target;
};
struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    Name target;
};
struct TxtData {
    std::vector<std::string> entries;  // each at most 255 bytes
};
struct AData {
    std::array<std::uint8_t, 4> address{};
};
struct AaaaData {
    std::array<std::uint8_t, 16> address{};
};
struct NsecData {
    Name next;
    std::vector<std::uint16_t> types;  // ascending, no duplicates
};
struct RawData {
    std::vector<std::uint8_t> bytes;
};
using RData = std::variant<PtrData, SrvData, TxtData, AData, AaaaData, NsecData, RawData>;

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = CLASS_IN;  // without the top bit
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    RData data = RawData{};
};

// The record data in uncompressed wire form (names as written, not lower-cased).
std::vector<std::uint8_t> rdata_wire(const Record& record);
// Equality of type, class and data; names inside the data compare case-insensitively.
bool same_record_data(const Record& a, const Record& b);

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
    std::uint8_t opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0x0F); }
};

// Parses one whole message. Nothing on malformed input: truncation, bad label kinds,
// compression pointers that do not go strictly backwards, names over 255 bytes, record
// data that does not fill its length exactly, or more than MAX_SECTION_ENTRIES entries in
// a section. Trailing bytes after the last record are ignored.
std::optional<Message> decode_message(const std::uint8_t* data, std::size_t size);

enum class Section { Question, Answer, Authority, Additional };

// Writes a message section by section with name compression, never past `limit` bytes.
// An entry that does not fit is not written and the builder stays as it was.
class MessageBuilder {
public:
    explicit MessageBuilder(std::size_t limit = MAX_MESSAGE_SIZE);

    void reset(std::uint16_t id, std::uint16_t flags);
    void set_flags(std::uint16_t flags);
    // Entries go in section order; an entry for an earlier section than the last is refused.
    bool add_question(const Question& question);
    bool add_record(Section section, const Record& record);

    std::size_t size() const { return out_.size(); }
    std::size_t count(Section section) const { return counts_[static_cast<std::size_t>(section)]; }
    bool empty() const;
    // The message bytes, counts patched in.
    const std::vector<std::uint8_t>& bytes();

private:
    struct Suffix {
        std::vector<std::uint8_t> key;  // the suffix in uncompressed wire form
        std::uint16_t offset;
    };
    void write_name(const Name& name);
    bool write_rdata(const Record& record);
    bool begin_section(Section section);
    void rollback(std::size_t size, std::size_t suffixes);

    std::size_t limit_;
    std::vector<std::uint8_t> out_;
    std::vector<Suffix> suffixes_;
    std::array<std::size_t, 4> counts_{};
    Section section_ = Section::Question;
};

// Encodes a whole message; nothing if it exceeds `limit`.
std::optional<std::vector<std::uint8_t>> encode_message(const Message& message, std::size_t limit = MAX_MESSAGE_SIZE);

}  // namespace sorvala::bonjour::dns
