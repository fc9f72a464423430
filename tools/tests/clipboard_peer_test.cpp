// The test client's clipboard side against the host's channel, both ways.
#include <gtest/gtest.h>

#include <algorithm>

#include "sv-testclient/clipboard_peer.hpp"
#include "sv-transfer/clipboard_channel.hpp"

namespace sv::testclient {
namespace {

using namespace std::chrono_literals;

std::string text_of(std::size_t n) {
    std::string s;
    // Steps of three through the alphabet give a, d, g and so on. As 3 and 26 share no factor, the
    // text repeats only after 26 characters, so misplaced pieces tend to show.
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 3) % 26));
    return s;
}

TEST(ClipboardPeer, ShuffledDuplicatedAndHeldBackChunksReachTheHostOnResend) {
    ClipboardPeer peer;
    auto host = transfer::clipboard_channel_with_seed(0);
    const auto t0 = ClipboardPeer::Clock::now();
    const std::string text = text_of(5000);
    ClipboardSendPlan plan;
    plan.order = {4, 0, 0, 2, 1, 3};
    plan.held_back = {3};
    const auto first = peer.start_text(77, text, plan, t0);
    ASSERT_EQ(first.size(), 5u);  // 4, 0, 0, 2, 1
    // Five deliveries arrive here, but the repeated 0 means chunk 3 is still absent. A receiver
    // that counted arrivals instead of distinct indexes would finish too early and fail this
    // check.
    for (const auto& c : first)
        EXPECT_FALSE(transfer::clipboard_receive_chunk(host, c.item_id, c.chunk_index, c.chunk_count, c.data).text);
    EXPECT_TRUE(peer.due_resends(t0 + 100ms).empty());
    std::optional<std::string> got;
    for (const auto& c : peer.due_resends(t0 + 300ms)) {
        auto r = transfer::clipboard_receive_chunk(host, c.item_id, c.chunk_index, c.chunk_count, c.data);
        if (r.text) got = r.text;
        // Passing the host's reply back is what ends the resending, as the empty list at one
        // second confirms.
        if (r.reply) peer.on_ack(r.reply->item_id);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, text);
    EXPECT_TRUE(peer.acknowledged(77));
    EXPECT_TRUE(peer.due_resends(t0 + 1s).empty());
}

TEST(ClipboardPeer, ReassemblesTheHostsChunksAndAcknowledgesRepeats) {
    ClipboardPeer peer;
    auto host = transfer::clipboard_channel_with_seed(9);
    const std::string text = text_of(2500);
    auto chunks =
        transfer::clipboard_push_outgoing(host, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0);
    std::reverse(chunks.begin(), chunks.end());
    std::optional<proto::ClipboardAck> ack;
    // Each call overwrites the answer, so the check below is about the last chunk delivered, the
    // one that completes the text.
    for (const auto& c : chunks) ack = peer.on_chunk(c);
    ASSERT_TRUE(ack);
    auto texts = peer.take_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].second, text);
    transfer::clipboard_acknowledge(host, ack->item_id);
    EXPECT_TRUE(transfer::clipboard_resend_pending(host, 1).empty());
    // A chunk of a finished item is acknowledged again, in case the first acknowledgement was
    // lost, but the text is not handed out twice.
    EXPECT_TRUE(peer.on_chunk(chunks[0]));
    EXPECT_TRUE(peer.take_texts().empty());
}

}  // namespace
}  // namespace sv::testclient
