// The test client's file transfer against itself and against the host's engine, over an
// in-memory link that loses and reorders messages.
#include <gtest/gtest.h>

#include <random>

#include "sv-testclient/file_exchange.hpp"
#include "sv-transfer/engine.hpp"

namespace sv::testclient {
namespace {

using proto::Bytes;
using namespace std::chrono_literals;

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    // The values run from 0 to 252. With seed 1 they start 1, 8, 15. A period of 253 does not
    // divide a power of two, so data shifted by such a distance does not match itself.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 253);
    return b;
}

// A sink in memory for the host's engine.
class MemorySink final : public transfer::TransferSink {
public:
    transfer::SinkStatus begin(std::uint32_t id, const std::string&, transfer::TransferKind, std::uint64_t) override {
        // Indexing creates an empty entry, so an item without any bytes is already present when
        // finish is called.
        open[id];
        return transfer::SinkStatus::Done;
    }
    transfer::WriteStatus write_at(std::uint32_t id, std::uint64_t offset, proto::ByteView bytes) override {
        Bytes& b = open[id];
        // Writes may come in any order, so the buffer grows to the furthest end seen and the gap
        // stays zero until it is filled. Writing 1000 bytes at offset 2000 into an empty buffer
        // makes it 3000 long.
        if (b.size() < offset + bytes.size()) b.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
        return transfer::WriteStatus::Written;
    }
    transfer::FinishResult finish(std::uint32_t id) override {
        // The bytes move from open to done, and the reported size is read from done because the
        // moved-from buffer no longer holds them.
        done[id] = std::move(open[id]);
        open.erase(id);
        return transfer::FinishResult::done(done[id].size());
    }
    void discard(std::uint32_t id) override { open.erase(id); }
    std::map<std::uint32_t, Bytes> open, done;
};

class BytesReader final : public transfer::FileReader {
public:
    explicit BytesReader(Bytes b) : bytes_(std::move(b)) {}
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // A range that passes the end is refused as a whole, and nothing is copied into the
        // caller's span.
        if (offset + out.size() > bytes_.size()) return false;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
    }
    void close() override {}

private:
    Bytes bytes_;
};

// Moves messages between two endpoints with loss and reordering; `a` and `b` give and take
// messages through the callbacks.
struct Lossy {
    // Each test gives a fixed seed, so the sequence of random draws starts the same in every run.
    std::mt19937 rng;
    double drop;
    template <class Deliver>
    void carry(std::vector<proto::WireMessage> messages, Deliver deliver) {
        // Messages change places only within one batch. The draw lies in the range from 0 up to
        // but not including 1, so a drop of 0 delivers everything and 0.2 loses about one in five.
        std::shuffle(messages.begin(), messages.end(), rng);
        std::uniform_real_distribution<double> p(0, 1);
        for (auto& m : messages)
            if (p(rng) >= drop) deliver(m);
    }
};

TEST(FileExchange, ClientToClientThroughLoss) {
    FileExchange sender, receiver;
    Lossy link{std::mt19937(5), 0.2};
    // Time is simulated and moves only when the loop adds to it. 2000 steps of 5 ms allow at most
    // ten seconds of transfer time, however fast the machine is.
    auto now = Clock::time_point{} + 1s;
    const Bytes data = pattern(200'000, 1);
    const auto id = sender.send_bytes("a.bin", data, now);
    for (int step = 0; step < 2000 && sender.busy(); ++step) {
        now += 5ms;
        link.carry(sender.take_outgoing(), [&](auto& m) { receiver.on_message(m, now); });
        link.carry(receiver.take_outgoing(), [&](auto& m) { sender.on_message(m, now); });
        // Timers run after both directions have been carried, so whatever they queue travels in
        // the next step, 5 ms later.
        sender.on_timer(now);
        receiver.on_timer(now);
    }
    ASSERT_EQ(sender.sent(id)->state, SendState::done);
    ASSERT_EQ(receiver.received(id)->state, ReceiveState::done);
    EXPECT_TRUE(*receiver.take_received(id) == data);
}

TEST(FileExchange, SpeaksToTheHostsEngineBothWays) {
    for (const double drop : {0.0, 0.15}) {
        SCOPED_TRACE(drop);
        FileExchange client;
        MemorySink sink;
        transfer::TransferEngine host(sink, 42);
        Lossy link{std::mt19937(9), drop};
        auto now = Clock::time_point{} + 1s;
        // The host counts nanoseconds while the client uses a time point. Both start at one second
        // and must advance by the same 5 ms, or their timeouts would drift apart.
        std::uint64_t host_ns = 1'000'000'000;
        const Bytes up = pattern(123'457, 2), down = pattern(98'765, 3), empty;
        const auto up_id = client.send_bytes("up.bin", up, now);
        const auto empty_id = client.send_bytes("empty", empty, now);
        const auto down_id = host.start_outgoing_transfer(std::make_unique<BytesReader>(down), down.size(), "down.bin",
                                                          transfer::TransferKind::File, host_ns);
        std::vector<transfer::TransferEvent> events;
        // The client's idle state alone is not enough, because the host may still be waiting for
        // the last status of its own upload.
        for (int step = 0; step < 4000 && (client.busy() || host.has_transfers()); ++step) {
            now += 5ms;
            host_ns += 5'000'000;
            link.carry(client.take_outgoing(), [&](auto& m) { host.handle_transfer_message(m, host_ns); });
            link.carry(host.take_outbox(), [&](auto& m) { client.on_message(m, now); });
            client.on_timer(now);
            host.transfers_tick(host_ns);
            // Events are taken out of the engine at every step and kept here, since the check for
            // the Sent event comes after the loop.
            for (auto& e : host.take_events()) events.push_back(std::move(e));
        }
        EXPECT_EQ(client.sent(up_id)->state, SendState::done);
        EXPECT_EQ(client.sent(empty_id)->state, SendState::done);
        ASSERT_EQ(sink.done.count(up_id), 1u);
        EXPECT_TRUE(sink.done.at(up_id) == up);
        EXPECT_EQ(sink.done.at(empty_id).size(), 0u);
        ASSERT_EQ(client.received(down_id)->state, ReceiveState::done);
        EXPECT_TRUE(*client.take_received(down_id) == down);
        const bool sent_event = std::any_of(events.begin(), events.end(), [&](const auto& e) {
            return e.type == transfer::TransferEvent::Type::Sent && e.transfer_id == down_id;
        });
        EXPECT_TRUE(sent_event);
    }
}

// Final acknowledgements taken as lost: the sender goes on as if nothing came, resending the
// offer of an empty item and the chunks of another, and ends at the next one.
TEST(FileExchange, LostFinalAcknowledgementsKeepTheSenderResending) {
    FileExchangeConfig config;
    // Two are swallowed in this test, one for the empty item and one for the small one. The
    // acceptance of the small item does not use up either of them.
    config.lose_final_acks = 2;
    FileExchange client(config);
    auto now = Clock::time_point{} + 1s;
    const auto empty = client.send_bytes("empty", {}, now);
    const auto small = client.send_bytes("small", pattern(1100, 4), now);
    // The two offers are thrown away so that the counts below see only what follows.
    client.take_outgoing();
    client.on_message(proto::FileStatus{empty, 0, 0, 0}, now);  // lost
    client.on_message(proto::FileStatus{small, 0, 1, 0}, now);  // the acceptance: its chunk goes
    EXPECT_EQ(client.take_outgoing().size(), 1u);
    client.on_message(proto::FileStatus{small, 1, 0, 0}, now);  // lost
    // No reply has been taken as received for 300 ms, which is long enough for the timer to resend
    // both items.
    now += 300ms;
    client.on_timer(now);
    const auto again = client.take_outgoing();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(std::get<proto::FileOffer>(again[0]).transfer_id, empty);
    EXPECT_EQ(std::get<proto::FileChunk>(again[1]).transfer_id, small);
    EXPECT_EQ(client.sent(empty)->offers_resent, 1u);
    // The allowance of two is now used up, so the same statuses that were ignored before finish
    // both items.
    client.on_message(proto::FileStatus{empty, 0, 0, 0}, now);
    client.on_message(proto::FileStatus{small, 1, 0, 0}, now);
    EXPECT_EQ(client.sent(empty)->state, SendState::done);
    EXPECT_EQ(client.sent(small)->state, SendState::done);
}

TEST(FileExchange, DecliningAndCancellingTellTheOtherSide) {
    FileExchange client;
    client.set_decline_offers(true);
    auto now = Clock::time_point{} + 1s;
    client.on_message(proto::FileOffer{7, proto::FileOfferKind::File, 10, "x"}, now);
    auto out = client.take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<proto::FileEnd>(out[0]).transfer_id, 7u);

    FileExchange other;
    other.on_message(proto::FileOffer{8, proto::FileOfferKind::File, 5000, "y"}, now);
    // The answer to the offer is discarded first, which leaves the cancellation as the single
    // message counted below.
    other.take_outgoing();
    other.cancel_receive(8);
    out = other.take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<proto::FileEnd>(out[0]).transfer_id, 8u);
    EXPECT_EQ(other.received(8)->state, ReceiveState::cancelled);
    // A status about no transfer of its own is left to the caller.
    EXPECT_FALSE(other.on_message(proto::FileStatus{99, 0, 0, 0}, now));
}

}  // namespace
}  // namespace sv::testclient
