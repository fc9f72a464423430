/*
 * Exercises the path of a clipboard item from the client to the writer thread: accepted items are
 * either queued at once or held until a paste, depending on the sync flag, and the writer reports
 * back through mark_applied. The channel tests cover what the queue drops and when it ends; the
 * later ones cover the state shared between the threads, namely the held item, the sequence
 * numbers and the hash of the last item received.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sv-transfer/clipboard_shared.hpp"

namespace sv::transfer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ClipboardItem text(std::string s) { return ClipboardText{std::move(s)}; }

// Empties the queue by receiving until the channel ends. No other copy of the sender may be alive,
// or the last receive would wait for more.
std::vector<ClipboardWriteRequest> drain(ClipboardWriterChannel& ch) {
    ClipboardWriterSender none;
    std::swap(none, ch.sender);  // the channel's own sender goes, so receive ends
    none = ClipboardWriterSender{};
    std::vector<ClipboardWriteRequest> out;
    while (auto r = ch.receiver.receive()) out.push_back(std::move(*r));
    return out;
}

TEST(ClipboardWriterChannel, FloodKeepsTheEightNewestInOrder) {
    auto ch = ClipboardWriterChannel::create();
    for (std::uint64_t i = 1; i <= 20; ++i) ASSERT_TRUE(ch.sender.send({i, text(std::to_string(i))}));
    // 20 sent less 8 kept gives 12 dropped, so the survivors are 13 to 20.
    EXPECT_EQ(ch.receiver.dropped(), 12u);
    const auto got = drain(ch);
    ASSERT_EQ(got.size(), 8u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].sequence, 13 + i);
}

TEST(ClipboardWriterChannel, ByteLimitDropsOldestButKeepsTheNewest) {
    auto ch = ClipboardWriterChannel::create();
    const std::size_t mib = 1u << 20;
    // Two 40 MiB images fit together and the third, making 120 MiB, pushes out the first. The 100
    // MiB one sent next then displaces both that remain.
    for (std::uint64_t i = 1; i <= 3; ++i) ch.sender.send({i, ClipboardImage{std::vector<std::uint8_t>(40 * mib, 1)}});
    EXPECT_EQ(ch.receiver.dropped(), 1u);
    ch.sender.send({4, ClipboardImage{std::vector<std::uint8_t>(100 * mib, 2)}});
    const auto got = drain(ch);
    ASSERT_EQ(got.size(), 1u) << "one request above the limit still goes";
    EXPECT_EQ(got[0].sequence, 4u);
}

TEST(ClipboardWriterChannel, EndsWhenEverySenderIsGoneAndRefusesWithoutReceiver) {
    auto ch = ClipboardWriterChannel::create();
    auto copy = ch.sender;
    // From here only the copy keeps the channel open, so the receiver's loop ends when that copy
    // is reset, after the queued item has been handed over.
    ch.sender = ClipboardWriterSender{};
    std::thread receiver([&] {
        int n = 0;
        while (ch.receiver.receive()) ++n;
        EXPECT_EQ(n, 1);
    });
    copy.send({1, text("a")});
    copy = ClipboardWriterSender{};
    receiver.join();

    auto ch2 = ClipboardWriterChannel::create();
    ch2.receiver = ClipboardWriterReceiver{};
    EXPECT_FALSE(ch2.sender.send({1, text("a")}));
}

struct Fixture {
    std::shared_ptr<ClipboardShared> shared;
    ClipboardWriterChannel channel = ClipboardWriterChannel::create();
    explicit Fixture(bool sync) : shared(std::make_shared<ClipboardShared>(sync)) {}
};

TEST(AcceptClientClipboard, SyncOnHandsEachItemToTheWriterInOrder) {
    Fixture f(true);
    // An item held from before must be cleared by the next accepted one, or a later paste would
    // put old text over newer.
    f.shared->replace_pending(text("stale"));
    accept_client_clipboard(*f.shared, f.channel.sender, text("first"));
    accept_client_clipboard(*f.shared, f.channel.sender, text("second"));
    EXPECT_FALSE(f.shared->take_pending());
    EXPECT_EQ(f.shared->sequence.load(), 2u);
    EXPECT_EQ(f.shared->last_received_hash.load(), clipboard_item_hash(text("second")));
    const auto got = drain(f.channel);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].item, text("first"));
    EXPECT_EQ(got[1].sequence, 2u);
}

TEST(AcceptClientClipboard, SyncOffKeepsOnlyTheNewestAndPasteWritesIt) {
    Fixture f(false);
    // Each item replaces the one held before. Nothing is queued yet, so the sequence and the
    // remembered hash stay 0 until the paste.
    for (const char* t : {"one", "two", "three"}) accept_client_clipboard(*f.shared, f.channel.sender, text(t));
    EXPECT_EQ(f.shared->sequence.load(), 0u);
    EXPECT_EQ(f.shared->last_received_hash.load(), 0u);
    // The paste blocks until its sequence is marked as applied, so the writer has to run on a
    // thread of its own.
    std::thread writer([&] {
        auto r = f.channel.receiver.receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->item, text("three"));
        f.shared->mark_applied(r->sequence);
    });
    EXPECT_TRUE(paste_pending_clipboard(*f.shared, f.channel.sender));
    writer.join();
    EXPECT_EQ(f.shared->last_received_hash.load(), clipboard_item_hash(text("three")));
    EXPECT_FALSE(f.shared->take_pending());
}

TEST(AcceptClientClipboard, TextWithNulIsRememberedAsItWillReadBack) {
    using namespace std::string_literals;
    Fixture f(true);
    accept_client_clipboard(*f.shared, f.channel.sender, text("A\0B"s));
    EXPECT_EQ(f.shared->last_received_hash.load(), clipboard_item_hash(text("A")));
    Fixture g(false);
    accept_client_clipboard(*g.shared, g.channel.sender, text("C\0D"s));
    // Marks sequence 1 as applied in advance, so that the paste, with a limit of 0 ms, has no
    // writer to wait for.
    g.shared->mark_applied(1);
    paste_pending_clipboard(*g.shared, g.channel.sender, 0ms);
    EXPECT_EQ(g.shared->last_received_hash.load(), clipboard_item_hash(text("C")));
}

TEST(PastePendingClipboard, ReturnsAtOnceWhenTheWriterIsCaughtUp) {
    Fixture f(false);
    const auto start = Clock::now();
    EXPECT_TRUE(paste_pending_clipboard(*f.shared, f.channel.sender));
    EXPECT_LT(Clock::now() - start, 200ms);
}

TEST(PastePendingClipboard, WaitsForTheWriterAtMostItsLimit) {
    struct Case {
        std::chrono::milliseconds writer_delay;
        bool caught_up;
    };
    // A 30 ms writer finishes within the default wait and a 600 ms one does not; the time bounds
    // below check that the paste gave up well before that writer was done.
    for (const Case c : {Case{30ms, true}, Case{600ms, false}}) {
        Fixture f(false);
        accept_client_clipboard(*f.shared, f.channel.sender, text("held"));
        std::thread writer([&] {
            auto r = f.channel.receiver.receive();
            std::this_thread::sleep_for(c.writer_delay);
            if (r) f.shared->mark_applied(r->sequence);
        });
        const auto start = Clock::now();
        EXPECT_EQ(paste_pending_clipboard(*f.shared, f.channel.sender), c.caught_up);
        const auto took = Clock::now() - start;
        if (c.caught_up) {
            EXPECT_GE(took, 25ms);
        } else {
            EXPECT_GE(took, 245ms);
            EXPECT_LT(took, 550ms);
        }
        // Even after a timeout the writer still uses the fixture, so it must be joined before the
        // fixture goes out of scope.
        writer.join();
    }
}

TEST(ClipboardShared, AppliedSequenceOnlyGrows) {
    ClipboardShared s(true);
    s.mark_applied(5);
    // A late report of an older write must not lower the mark from 5 to 3, or a paste could wait
    // for something already written.
    s.mark_applied(3);
    EXPECT_EQ(s.applied(), 5u);
    s.push_log_line("Clipboard: x");
    EXPECT_EQ(s.take_log_lines(), std::vector<std::string>{"Clipboard: x"});
    EXPECT_TRUE(s.take_log_lines().empty());
}

}  // namespace
}  // namespace sv::transfer
