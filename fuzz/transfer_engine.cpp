// Drives the transfer engine with the four transfer messages in any order and with any
// fields, with ticks, outgoing transfers and resets in between, over a sink that checks
// how it is used: only plain names, writes only inside an open item's declared size, no
// more than four open at once, and every transfer's life is one start and one end.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "sv-transfer/engine.hpp"
#include "sv-transfer/names.hpp"

using namespace sv::transfer;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    std::uint64_t take(unsigned bytes) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) v = v << 8 | (pos_ < size_ ? data_[pos_++] : 0);
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Checks every call against what the engine may ask of it. With `later` set it begins and
// finishes as the download store does, Pending with outcomes held until `release`; `busy`
// makes writes answer Busy.
class CheckingSink final : public TransferSink {
public:
    enum class Stage { Opening, Open, Finishing };
    struct Item {
        std::uint64_t size;
        std::uint64_t written;
        Stage stage;
    };

    SinkStatus begin(std::uint32_t id, const std::string& name, TransferKind kind, std::uint64_t size) override {
        check(is_plain_file_name(name));
        check(!items.contains(id));
        check(size <= (kind == TransferKind::File ? FILE_MAX : MEMORY_ITEM_MAX));
        check(receiving() < INCOMING_OPEN_MAX);
        // No room is refused in the begin, as the download store does.
        const bool refused = refuse || !room;
        if (refused && !later) return SinkStatus::Failed;
        items[id] = {size, 0, later ? Stage::Opening : Stage::Open};
        if (!later) return SinkStatus::Done;
        held.push_back(
            SinkOutcome{id, SinkOutcome::Step::Begin, !refused, 0, {}, {}, refused ? "too little room" : ""});
        return SinkStatus::Pending;
    }
    WriteStatus write_at(std::uint32_t id, std::uint64_t offset, sv::proto::ByteView bytes) override {
        auto it = items.find(id);
        check(it != items.end() && it->second.stage == Stage::Open);
        check(offset % CHUNK_SIZE == 0 && offset + bytes.size() <= it->second.size);
        if (busy) return WriteStatus::Busy;
        it->second.written += bytes.size();
        return refuse ? WriteStatus::Failed : WriteStatus::Written;
    }
    FinishResult finish(std::uint32_t id) override {
        auto it = items.find(id);
        check(it != items.end() && it->second.stage == Stage::Open);
        const std::uint64_t written = it->second.written;
        check(written == it->second.size);  // every chunk once, nothing more
        if (later) {
            it->second.stage = Stage::Finishing;
            held.push_back(
                SinkOutcome{id, SinkOutcome::Step::Finish, !refuse, written, TransferErrorKind::CouldNotWrite});
            return FinishResult::pending();
        }
        items.erase(it);
        if (refuse) return FinishResult::failed();
        return FinishResult::done(written);
    }
    void discard(std::uint32_t id) override {
        items.erase(id);
        std::erase_if(held, [&](const SinkOutcome& o) { return o.transfer_id == id; });
    }
    void take_outcomes(std::vector<SinkOutcome>& out) override {
        if (!release) return;
        // The sink gives up one item whose chunks are arriving (a write the disk never
        // answered): the engine must discard it.
        if (give_up) {
            for (const auto& [id, item] : items)
                if (item.stage == Stage::Open) {
                    out.push_back(SinkOutcome{id, SinkOutcome::Step::Fail, false, 0, TransferErrorKind::CouldNotWrite});
                    break;
                }
            give_up = false;
        }
        for (const SinkOutcome& o : held) {
            auto it = items.find(o.transfer_id);
            check(it != items.end());
            if (o.step == SinkOutcome::Step::Begin && o.ok)
                it->second.stage = Stage::Open;
            else
                items.erase(it);
            out.push_back(o);
        }
        held.clear();
    }

    // Items with bytes still to come.
    std::size_t receiving() const {
        std::size_t n = 0;
        for (const auto& [id, item] : items)
            if (item.size > 0 && item.stage != Stage::Finishing) ++n;
        return n;
    }

    bool room = true;
    bool give_up = false;
    bool refuse = false;
    bool later = false;
    bool busy = false;
    bool release = true;
    std::map<std::uint32_t, Item> items;
    std::vector<SinkOutcome> held;
};

// No acknowledgement tells a sender that all of an item arrived before the sink has it in
// place: while the sink holds the item, every status for it leaves a chunk missing (an empty
// item gets none at all).
void check_statuses(const std::vector<sv::proto::WireMessage>& out, const CheckingSink& sink) {
    for (const auto& m : out) {
        const auto* status = std::get_if<sv::proto::FileStatus>(&m);
        if (!status) continue;
        const auto it = sink.items.find(status->transfer_id);
        if (it == sink.items.end()) continue;
        check(status->next_missing < chunk_count_of(it->second.size));
    }
}

class Reader final : public FileReader {
public:
    explicit Reader(bool fails) : fails_(fails) {}
    bool read_at(std::uint64_t, std::span<std::uint8_t> out) override {
        check(!closed_);
        for (auto& b : out) b = 0x5A;
        return !fails_;
    }
    void close() override { closed_ = true; }

private:
    bool fails_;
    bool closed_ = false;
};

// Pieces of names that have fooled the cleaning: device names, wide and narrow blanks,
// white-space controls, dots, long extensions, ill-formed UTF-8.
constexpr std::string_view NAME_PIECES[] = {
    "CON", "nul", "LPT\u00B9", "CONOUT$", "a",  "\u00e9", "\u20ac", " ", "\u3000", "\u00A0",   "\u2028", "\t",
    "\n",  "\r",  "\xc2\x85",  ".",       "..", ".txt",   "/",      ":", "\xff",   "\xe2\x82", "\x01",   "\u202E"};

// A name of up to 600 bytes (as much as an offer carries): raw bytes, or runs of pieces,
// which reach the 240-byte cut with few input bytes.
std::string take_name(Input& in) {
    const std::size_t target = static_cast<std::size_t>(in.take(2) % 601);
    std::string name;
    while (name.size() < target && !in.done()) {
        const auto how = in.take(1);
        if (how % 2 == 0) {
            name.push_back(static_cast<char>(in.take(1)));
            continue;
        }
        const std::string_view piece = NAME_PIECES[in.take(1) % std::size(NAME_PIECES)];
        const std::size_t run = how % 4 == 1 ? 1 : static_cast<std::size_t>(in.take(1) % 128) + 1;
        for (std::size_t i = 0; i < run && name.size() < target; ++i) name += piece;
    }
    if (name.size() > 600) name.resize(600);
    return name;
}

// Every transfer's events: Progress first, then at most one end (Sent, Received, Failed).
void check_events(std::vector<TransferEvent> events, std::map<std::pair<std::uint32_t, bool>, bool>& alive) {
    for (const TransferEvent& e : events) {
        const auto key = std::make_pair(e.transfer_id, e.incoming);
        const bool is_alive = alive[key];
        if (e.type == TransferEvent::Type::Progress) {
            alive[key] = true;
            check(e.bytes_done <= e.size);
        } else {
            check(is_alive);
            if (e.type == TransferEvent::Type::Sent) check(!e.incoming);
            if (e.type == TransferEvent::Type::Received) check(e.incoming);
            alive[key] = false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    CheckingSink sink;
    TransferEngine engine(sink, static_cast<std::uint32_t>(in.take(4)));
    std::map<std::pair<std::uint32_t, bool>, bool> alive;
    TimeNs now = 1'000'000'000;
    std::uint32_t ops = 0;
    while (!in.done() && ops++ < 4000) {
        const auto op = in.take(1);
        // Small ids so that messages meet the transfers they name.
        const auto id = static_cast<std::uint32_t>(in.take(1) % 8);
        switch (op % 10) {
            case 0: {
                // Kinds 0 and 3 too: the wire decoder refuses them, the engine must not rely on it.
                const auto kind = static_cast<sv::proto::FileOfferKind>(in.take(1) % 4);
                const std::uint64_t sizes[] = {
                    0, 1, 1100, 1101, 5000, MEMORY_ITEM_MAX, MEMORY_ITEM_MAX + 1, FILE_MAX, in.take(8)};
                const std::uint64_t offered = sizes[in.take(1) % 9];
                engine.handle_transfer_message(sv::proto::FileOffer{id, kind, offered, take_name(in)}, now);
                break;
            }
            case 1:
            case 2: {
                const auto index = static_cast<std::uint32_t>(in.take(1) % 8);
                const std::size_t lengths[] = {CHUNK_SIZE, 0, 1, static_cast<std::size_t>(in.take(2) % 1200)};
                engine.handle_transfer_message(
                    sv::proto::FileChunk{id, index, sv::proto::Bytes(lengths[in.take(1) % 4], 0xA5)}, now);
                break;
            }
            case 3: {
                const auto next = static_cast<std::uint32_t>(in.take(1) % 10);
                const auto base = static_cast<std::uint32_t>(in.take(4));
                engine.handle_transfer_message(sv::proto::FileStatus{id, next, base % 16, in.take(8)}, now);
                break;
            }
            case 4:
                engine.handle_transfer_message(sv::proto::FileEnd{id}, now);
                break;
            case 5:
                now += in.take(1) * 10'000'000;
                engine.transfers_tick(now);
                break;
            case 6: {
                const std::uint64_t sizes[] = {0, 1, 1100, 1101, 20'000};
                const std::uint64_t s = sizes[in.take(1) % 5];
                engine.start_outgoing_transfer(std::make_unique<Reader>(in.take(1) % 8 == 0), s, "out",
                                               in.take(1) % 2 ? TransferKind::Image : TransferKind::File, now);
                break;
            }
            case 7:
                engine.transfers_reset("reset");
                break;
            case 8: {
                sink.room = in.take(1) % 4 != 0;
                sink.give_up = in.take(1) % 16 == 0;
                sink.refuse = in.take(1) % 8 == 0;
                const auto how = in.take(1);
                // Pending begins and finishes only while none of the other way is open, so that
                // each item's stages stay those of one sink.
                if (sink.items.empty()) sink.later = how % 2 == 1;
                sink.busy = how % 8 == 2;
                sink.release = how % 4 != 3;
                break;
            }
            case 9:
                engine.set_round_trip_time(in.take(2) * 1'000'000);
                break;
        }
        check_events(engine.take_events(), alive);
        check_statuses(engine.take_outbox(), sink);
        check(sink.receiving() <= INCOMING_OPEN_MAX);
        check(engine.incoming().size() <= INCOMING_OPEN_MAX + SINK_PENDING_MAX);
        check(sink.items.size() == engine.incoming().size());
        for (const auto& [oid, t] : engine.outgoing()) check(t.window >= WINDOW_MIN && t.window <= WINDOW_MAX);
    }
    return 0;
}
