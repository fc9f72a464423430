// Decodes arbitrary bytes as a DNS message; whatever decodes must encode again and decode
// to the same content (names compared case-insensitively, record data by value).
#include "bonjour/dns_message.hpp"

#include <cstdlib>

using namespace sorvala::bonjour::dns;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void same_records(const std::vector<Record>& a, const std::vector<Record>& b) {
    check(a.size() == b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        check(names_equal(a[i].name, b[i].name));
        check(a[i].ttl == b[i].ttl && a[i].cache_flush == b[i].cache_flush);
        check(same_record_data(a[i], b[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = decode_message(data, size);
    if (!message) return 0;
    // A name that decoded stays within the limits the encoder keeps.
    for (const auto& q : message->questions) check(name_wire_length(q.name) <= MAX_NAME_WIRE_LENGTH);
    (void)name_to_text(message->questions.empty() ? Name{} : message->questions.front().name);
    const auto encoded = encode_message(*message, MAX_MESSAGE_SIZE);
    if (!encoded) return 0;  // empty labels or oversize TXT strings cannot be re-encoded
    const auto again = decode_message(encoded->data(), encoded->size());
    check(again.has_value());
    check(again->id == message->id && again->flags == message->flags);
    check(again->questions.size() == message->questions.size());
    for (std::size_t i = 0; i < message->questions.size(); ++i) {
        check(names_equal(again->questions[i].name, message->questions[i].name));
        check(again->questions[i].type == message->questions[i].type);
    }
    same_records(again->answers, message->answers);
    same_records(again->authorities, message->authorities);
    same_records(again->additionals, message->additionals);
    return 0;
}
