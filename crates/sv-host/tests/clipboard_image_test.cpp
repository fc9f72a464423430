// The server's clipboard images on scripted time: PC images to the client as in-memory
// transfers named "Image.png" (a newer image ends the one still on its way), the client's
// images received in memory and handed to the clipboard sink under their transfer id with
// no Transfer event of their own, and the size limit of an in-memory item.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace sv::host::testing {
namespace {

// Bytes standing in for a PNG: the server never decodes them.
Bytes image_bytes(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    std::uint32_t x = 0x9E3779B9u ^ seed;
    for (auto& byte : b) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

std::vector<TransferEvent> transfer_events(const Harness& h) {
    std::vector<TransferEvent> out;
    for (const auto& t : h.events_of<event::Transfer>()) out.push_back(t.transfer);
    return out;
}

// The client's side of an image it copied: the in-memory offer, then every chunk.
void send_image(Harness& h, TestPeer& p, std::uint32_t id, const Bytes& data) {
    h.send(p, proto::FileOffer{id, proto::FileOfferKind::InMemory, data.size(), "photo.png"});
    for (std::size_t offset = 0, index = 0; offset < data.size(); offset += 1100, ++index) {
        const std::size_t n = std::min<std::size_t>(1100, data.size() - offset);
        h.send(p, proto::FileChunk{id, static_cast<std::uint32_t>(index),
                                   Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                         data.begin() + static_cast<std::ptrdiff_t>(offset + n))});
    }
}

// The client's side of an image the host offers: accepts it, then acknowledges every chunk
// that arrives until the transfer is complete or `steps` ticks of 10 ms have passed. The
// bytes in offset order.
Bytes receive_offered(Harness& h, TestPeer& p, std::uint32_t id, std::uint64_t size, int steps = 200) {
    const std::uint32_t count = static_cast<std::uint32_t>((size + 1099) / 1100);
    std::map<std::uint32_t, Bytes> chunks;
    h.send(p, proto::FileStatus{id, 0, 0, 0});
    for (int step = 0; step < steps && chunks.size() < count; ++step) {
        for (const auto& c : p.received<proto::FileChunk>())
            if (c.transfer_id == id) chunks[c.chunk_index] = c.data;
        p.forget_received();
        std::uint32_t next = 0;
        while (chunks.contains(next)) ++next;
        h.send(p, proto::FileStatus{id, next, 0, 0});
        h.advance(10ms);
        h.tick();
    }
    Bytes out;
    for (const auto& [index, data] : chunks) out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A phone streaming, with what the session's start sent and queued forgotten.
class ServerClipboardImageSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
        phone.forget_received();
        h.events.clear();
    }
    std::optional<std::uint32_t> offer(const Bytes& png) {
        std::optional<std::uint32_t> id;
        h.run([&](HostServer& s, HostTime t) { id = s.offer_clipboard_image(png, t); });
        return id;
    }

    Harness h;
    TestPeer phone{addr("192.168.1.20", 5000)};
};

TEST_F(ServerClipboardImageSession, AClientImageGoesToTheSinkUnderItsTransferIdWithOnlyItsClipboardEvent) {
    const Bytes png = image_bytes(5000, 1);
    send_image(h, phone, 0x51, png);

    ASSERT_EQ(h.probe.clipboard_writes.size(), 1u);
    EXPECT_TRUE(h.probe.clipboard_writes[0].image);
    EXPECT_EQ(h.probe.clipboard_writes[0].bytes, png);
    // Kept for a paste naming it by source 1 and the transfer id.
    const auto* kept = h.server->clipboard().find_received(CLIPBOARD_SOURCE_TRANSFER, 0x51);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->item, transfer::ClipboardItem{transfer::ClipboardImage{png}});
    EXPECT_EQ(h.server->clipboard().find_received(CLIPBOARD_SOURCE_CHUNKS, 0x51), nullptr);
    EXPECT_EQ(h.events_of<event::ClipboardImageReceived>(), std::vector<event::ClipboardImageReceived>{{png.size()}});

    // Its progress passes as Transfer events, its completion does not; nothing of a file.
    for (const auto& e : transfer_events(h)) {
        EXPECT_NE(e.type, TransferEvent::Type::Received);
        EXPECT_EQ(e.kind, TransferKind::Image);
    }
    EXPECT_TRUE(h.events_of<event::FileReceived>().empty());
    for (const auto& line : h.logs()) EXPECT_EQ(line.find("File received"), std::string::npos) << line;

    // The client was told it is complete, and nothing stays behind in the server.
    const auto statuses = phone.received<proto::FileStatus>();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().next_missing, 5u);
    EXPECT_TRUE(h.server->transfers().router->empty());
    EXPECT_FALSE(h.server->transfers().engine->has_transfers());
    EXPECT_FALSE(h.server->transfers().transfer_timer_at);
}

TEST(ServerClipboardImages, AnInMemoryOfferIsTakenUpTo64MiB) {
    struct Case {
        std::uint64_t size;
        bool accepted;
    };
    for (const Case c : {Case{67'108'864, true}, Case{67'108'865, false}, Case{4'294'967'296, false}}) {
        SCOPED_TRACE(c.size);
        Harness h;
        TestPeer phone(addr("192.168.1.20", 5000));
        ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
        phone.forget_received();
        h.events.clear();
        h.send(phone, proto::FileOffer{9, proto::FileOfferKind::InMemory, c.size, "big.png"});
        EXPECT_EQ(phone.count<proto::FileEnd>(), c.accepted ? 0u : 1u);
        EXPECT_EQ(phone.count<proto::FileStatus>(), c.accepted ? 1u : 0u);
        EXPECT_EQ(h.server->transfers().engine->incoming().size(), c.accepted ? 1u : 0u);
        EXPECT_TRUE(h.probe.clipboard_writes.empty());
        EXPECT_TRUE(h.events_of<event::ClipboardImageReceived>().empty());
    }
}

TEST_F(ServerClipboardImageSession, APcImageReachesTheClientAsImagePngFromMemory) {
    const Bytes png = image_bytes(3500, 2);  // four chunks, the last one short
    const auto id = offer(png);
    ASSERT_TRUE(id);
    EXPECT_EQ(phone.received<proto::FileOffer>(),
              (std::vector<proto::FileOffer>{{*id, proto::FileOfferKind::InMemory, 3500, "Image.png"}}));
    EXPECT_EQ(receive_offered(h, phone, *id, png.size()), png);

    bool sent = false;
    for (const auto& e : transfer_events(h)) {
        EXPECT_EQ(e.kind, TransferKind::Image);
        EXPECT_FALSE(e.incoming);
        if (e.type == TransferEvent::Type::Sent && e.transfer_id == *id) sent = true;
    }
    EXPECT_TRUE(sent);
    EXPECT_FALSE(h.server->transfers().engine->has_transfers());
}

TEST_F(ServerClipboardImageSession, ANewerImageEndsTheOneStillOnItsWay) {
    const auto first = offer(image_bytes(200'000, 3));
    ASSERT_TRUE(first);
    h.send(phone, proto::FileStatus{*first, 0, 0, 0});  // accepted and under way
    ASSERT_GT(phone.count<proto::FileChunk>(), 0u);
    const Bytes newer = image_bytes(2000, 4);
    const auto second = offer(newer);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);

    // The client is told the first is over, and the application why.
    EXPECT_EQ(phone.received<proto::FileEnd>(), std::vector<proto::FileEnd>{{*first}});
    std::vector<TransferEvent> failed;
    for (const auto& e : transfer_events(h))
        if (e.type == TransferEvent::Type::Failed) failed.push_back(e);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].transfer_id, *first);
    EXPECT_EQ(failed[0].name, "Image.png");
    EXPECT_EQ(transfer_error_text(failed[0].error), "replaced by a newer image");
    ASSERT_EQ(h.server->transfers().engine->outgoing().size(), 1u);
    EXPECT_TRUE(h.server->transfers().engine->outgoing().contains(*second));

    // The newer one arrives whole; once it is done, a third image ends nothing.
    EXPECT_EQ(receive_offered(h, phone, *second, newer.size()), newer);
    ASSERT_FALSE(h.server->transfers().engine->has_transfers());
    phone.forget_received();
    h.events.clear();
    ASSERT_TRUE(offer(image_bytes(10, 5)));
    EXPECT_EQ(phone.count<proto::FileEnd>(), 0u);
    for (const auto& e : transfer_events(h)) EXPECT_NE(e.type, TransferEvent::Type::Failed);
}

TEST(ServerClipboardImages, WithoutAnApprovedSessionPeerNoImageIsOffered) {
    struct Case {
        const char* what;
        bool session;
        bool ended;
    };
    for (const Case c : {Case{"paired, no session", false, false}, Case{"session ended", true, true}}) {
        SCOPED_TRACE(c.what);
        Harness h;
        TestPeer phone(addr("192.168.1.20", 5000));
        if (c.session) {
            ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
        } else {
            ASSERT_NO_FATAL_FAILURE(h.connect_known(phone));
        }
        if (c.ended) h.send(phone, proto::Goodbye{});
        phone.forget_received();
        h.events.clear();
        std::optional<std::uint32_t> id;
        h.run([&](HostServer& s, HostTime t) { id = s.offer_clipboard_image(image_bytes(100, 6), t); });
        EXPECT_FALSE(id);
        EXPECT_EQ(phone.count<proto::FileOffer>(), 0u);
        EXPECT_FALSE(h.server->transfers().engine->has_transfers());
        EXPECT_TRUE(transfer_events(h).empty());
    }
}

TEST(ServerClipboardImages, AnImageRunningAtTheSessionEndFailsWithItAndTheNextSessionEndsNothingOfIt) {
    Harness h;
    TestPeer phone(addr("192.168.1.20", 5000));
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    std::optional<std::uint32_t> old;
    h.run([&](HostServer& s, HostTime t) { old = s.offer_clipboard_image(image_bytes(50'000, 7), t); });
    ASSERT_TRUE(old);
    h.send(phone, proto::Goodbye{});
    EXPECT_FALSE(h.server->clipboard().outgoing_image);
    EXPECT_FALSE(h.server->transfers().engine->has_transfers());

    phone.new_ephemeral();
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    phone.forget_received();
    h.events.clear();
    std::optional<std::uint32_t> fresh;
    h.run([&](HostServer& s, HostTime t) { fresh = s.offer_clipboard_image(image_bytes(10, 8), t); });
    ASSERT_TRUE(fresh);
    EXPECT_EQ(phone.count<proto::FileEnd>(), 0u);
    EXPECT_EQ(phone.count<proto::FileOffer>(), 1u);
}

}  // namespace
}  // namespace sv::host::testing
