// What a device's clipboard images make the host hold while its events thread is held (the
// application has not read the event channel): the heap itself counts it, since this program
// replaces operator new and delete to count every byte allocated and not freed. The server
// keeps the received images it may paste (its own bounded store); the events that tell the
// application about them hold their size, not another copy of each image.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "event_flood.hpp"

#include "live_heap.hpp"

namespace sv::host::testing {
namespace {

constexpr std::size_t IMAGE_BYTES = 50'000'000;
constexpr std::size_t CHUNK = 1100;

// The device's side of an image it copied: the in-memory offer, then every chunk.
void send_image(EventFloodHost& host, std::uint32_t id, const Bytes& image) {
    host.deliver(host.device, host.device.seal(proto::FileOffer{id, proto::FileOfferKind::InMemory, image.size(),
                                                                "photo.png"}));
    for (std::size_t offset = 0, index = 0; offset < image.size(); offset += CHUNK, ++index) {
        const std::size_t n = std::min(CHUNK, image.size() - offset);
        host.deliver(host.device,
                     host.device.seal(proto::FileChunk{
                         id, static_cast<std::uint32_t>(index),
                         Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                               image.begin() + static_cast<std::ptrdiff_t>(offset + n))}));
    }
}

TEST(EventMemory, ImagesFromTheDeviceAreHeldOnceWhileTheEventsThreadIsHeld) {
    HarnessOptions options;
    options.with_clipboard = false;  // no sink of the test's keeping its own copies
    EventFloodHost host(options);
    (void)host.wake_front_end();
    Bytes image(IMAGE_BYTES);
    std::uint32_t x = 0x2545F491u;
    for (auto& b : image) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);

    const std::int64_t before = live_heap_bytes.load();
    constexpr std::uint32_t IMAGES = 3;
    for (std::uint32_t id = 1; id <= IMAGES; ++id) {
        SCOPED_TRACE(id);
        send_image(host, id, image);
        const std::size_t kept = host.handle->server_unlocked().clipboard().received_bytes;
        ASSERT_GE(kept, IMAGE_BYTES);  // the image arrived and is kept for a paste
        const std::int64_t grown = live_heap_bytes.load() - before;
        // What the server keeps and little else: not one more image per event that waits.
        EXPECT_LT(grown - static_cast<std::int64_t>(kept), 4 << 20)
            << grown << " bytes more on the heap, " << kept << " of them kept for a paste";
    }
    // The events did wait: each image's report is there once the application reads.
    std::size_t reports = 0;
    for (const auto& e : host.wake_front_end())
        if (const auto* r = std::get_if<event::ClipboardImageReceived>(&e)) reports += r->bytes == IMAGE_BYTES;
    EXPECT_EQ(reports, IMAGES);
}

}  // namespace
}  // namespace sv::host::testing
