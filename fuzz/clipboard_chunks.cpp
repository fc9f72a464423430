// Any sequence of clipboard chunks, acknowledgements, pushes and sweeps: the channel keeps
// its bounds and its books consistent, and never delivers an id it remembers twice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "sv-transfer/clipboard_channel.hpp"

// The first byte seeds a fresh channel, and the rest is read as a run of operations: an op byte, a
// time step byte, then operands that depend on the op. An empty input skips the loop because `at`
// starts at 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sv::transfer;
    ClipboardChannel ch = clipboard_channel_with_seed(size > 0 ? data[0] : 0);
    std::set<std::uint32_t> delivered;
    std::uint64_t now = 0;
    std::size_t at = 1;
    // Reads big-endian and stops at the end of the input, so a cut-off operand is a smaller
    // number: take(2) with only 0x05 left gives 5, and with nothing left 0.
    auto take = [&](std::size_t n) -> std::uint32_t {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n && at < size; ++i) v = (v << 8) | data[at++];
        return v;
    };
    while (at < size) {
        const std::uint8_t op = data[at++] % 4;
        now += take(1) * 50'000'000ULL;
        if (op == 0) {
            const std::uint32_t id = take(1) % 8;  // few ids, so they collide
            // Index and count are drawn independently, so an index at or past the count, and a
            // count of zero, both reach the channel.
            const auto index = static_cast<std::uint16_t>(take(2) % 300);
            const auto count = static_cast<std::uint16_t>(take(2) % 300);
            const std::size_t n = std::min<std::size_t>(take(2) % 1100, size - std::min(at, size));
            const auto r = clipboard_receive_chunk(ch, id, index, count, {data + at, n});
            at += n;
            // Text may be handed over only together with a reply to the sender.
            if (r.text && !r.reply) std::abort();
            // With eight ids the 32 remembered ones never forget any: each completes once.
            if (r.text && !delivered.insert(id).second) std::abort();
        } else if (op == 1) {
            const std::size_t n = std::min<std::size_t>(take(3), size - std::min(at, size));
            const auto chunks = clipboard_push_outgoing(ch, {data + at, n}, now);
            at += n;
            // This holds for an empty push too: n = 0 must still yield a chunk.
            if (chunks.empty() || chunks.size() > CLIPBOARD_MAX_CHUNK_COUNT) std::abort();
        } else if (op == 2) {
            for (const auto& c : clipboard_resend_pending(ch, now))
                if (c.data.size() > CLIPBOARD_CHUNK_BYTES || c.chunk_index >= c.chunk_count) std::abort();
        } else {
            // Picks the newest id or one of the three before it: with last_id 10, one of 7 to 10.
            clipboard_acknowledge(ch, ch.last_id - take(1) % 4);
        }
        if (ch.outgoing.size() > CLIPBOARD_KEPT_OUTGOING || ch.partial.size() > CLIPBOARD_INCOMPLETE_ITEMS ||
            ch.partial.size() != ch.partial_order.size() || ch.completed.size() > CLIPBOARD_REMEMBERED_COMPLETED)
            std::abort();
        // Equal sizes alone would let an order of {3} pass beside a partial item 5.
        for (std::uint32_t id : ch.partial_order)
            if (!ch.partial.contains(id)) std::abort();
    }
    return 0;
}
