// The router between the transfer engine and the two stores.
#include <gtest/gtest.h>

#include <map>

#include "sv-host/transfer_router.hpp"

namespace sv::host {
namespace {

using transfer::TransferKind;

// A download sink in memory that counts what reaches it.
class MemorySink final : public DownloadSink {
public:
    bool has_room(std::uint64_t size) override { return size <= room; }
    bool begin(std::uint32_t id, const std::string&, std::uint8_t, std::uint64_t) override {
        if (refuse_begin) return false;
        open[id];
        return true;
    }
    bool write_at(std::uint32_t id, std::uint64_t offset, ByteView bytes) override {
        ++writes;
        auto it = open.find(id);
        if (it == open.end()) return false;
        if (it->second.size() < offset + bytes.size()) it->second.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), it->second.begin() + static_cast<std::ptrdiff_t>(offset));
        return true;
    }
    std::pair<bool, std::uint64_t> finish(std::uint32_t id) override {
        auto it = open.find(id);
        if (it == open.end()) return {false, 0};
        const std::uint64_t size = it->second.size();
        finished[id] = std::move(it->second);
        open.erase(it);
        return {true, size};
    }
    void discard(std::uint32_t id) override {
        ++discards;
        open.erase(id);
    }
    std::optional<std::string> finished_path(std::uint32_t) override { return std::nullopt; }

    std::uint64_t room = UINT64_MAX;
    bool refuse_begin = false;
    int writes = 0;
    int discards = 0;
    std::map<std::uint32_t, Bytes> open;
    std::map<std::uint32_t, Bytes> finished;
};

TEST(TransferRouter, FilesGoToTheSinkAndImagesStayInMemory) {
    MemorySink sink;
    TransferRouter router(sink);
    ASSERT_TRUE(router.begin(1, "a.txt", TransferKind::File, 3));
    ASSERT_TRUE(router.begin(2, "Image.png", TransferKind::Image, 4));
    ASSERT_TRUE(router.write_at(1, 0, Bytes{1, 2, 3}));
    ASSERT_TRUE(router.write_at(2, 2, Bytes{9, 9}));
    EXPECT_EQ(sink.writes, 1);
    EXPECT_EQ(router.finish(1), 3u);
    EXPECT_EQ(router.finish(2), 4u);
    EXPECT_EQ(sink.finished.at(1), (Bytes{1, 2, 3}));
    EXPECT_EQ(router.take_finished(2), (Bytes{0, 0, 9, 9}));
    EXPECT_TRUE(router.empty());
    // The room test is the sink's, for images too.
    sink.room = 10;
    EXPECT_FALSE(router.has_room(11));
    EXPECT_TRUE(router.has_room(10));
}

TEST(TransferRouter, ImageWritesPastTheDeclaredSizeFail) {
    MemorySink sink;
    TransferRouter router(sink);
    ASSERT_TRUE(router.begin(2, "Image.png", TransferKind::Image, 4));
    EXPECT_FALSE(router.write_at(2, 3, Bytes{1, 2}));
    EXPECT_FALSE(router.write_at(3, 0, Bytes{1}));  // never begun
    EXPECT_EQ(sink.writes, 0);
}

TEST(TransferRouter, EntriesLeaveWithTheirTransferSoThatManyTransfersLeaveItEmpty) {
    MemorySink sink;
    TransferRouter router(sink);
    // One image stays open across all of them.
    ASSERT_TRUE(router.begin(1'000'000, "Image.png", TransferKind::Image, 2));
    ASSERT_TRUE(router.write_at(1'000'000, 0, Bytes{7}));
    for (std::uint32_t id = 1; id <= 300; ++id) {
        ASSERT_TRUE(router.begin(id, "f", TransferKind::File, 1));
        ASSERT_TRUE(router.write_at(id, 0, Bytes{1}));
        ASSERT_EQ(router.finish(id), 1u);
        const std::uint32_t image = 10'000 + id;
        ASSERT_TRUE(router.begin(image, "Image.png", TransferKind::Image, 1));
        ASSERT_TRUE(router.write_at(image, 0, Bytes{2}));
        if (id % 2) {
            ASSERT_EQ(router.finish(image), 1u);
            ASSERT_TRUE(router.take_finished(image));
        } else {
            router.discard(image);
        }
    }
    EXPECT_EQ(router.kinds_held(), 1u);
    ASSERT_TRUE(router.write_at(1'000'000, 1, Bytes{8}));
    EXPECT_EQ(router.finish(1'000'000), 2u);
    EXPECT_EQ(router.take_finished(1'000'000), (Bytes{7, 8}));
    EXPECT_TRUE(router.empty());
    EXPECT_EQ(sink.writes, 300);  // no image chunk went to the sink
}

TEST(TransferRouter, RefusedBeginsAndDiscardsAfterAFinishLeaveNothing) {
    MemorySink sink;
    TransferRouter router(sink);
    sink.refuse_begin = true;
    EXPECT_FALSE(router.begin(1, "a", TransferKind::File, 1));
    EXPECT_TRUE(router.empty());
    sink.refuse_begin = false;
    // An image finished with a byte count the engine does not accept is discarded.
    ASSERT_TRUE(router.begin(2, "Image.png", TransferKind::Image, 5));
    ASSERT_TRUE(router.write_at(2, 0, Bytes{1}));
    ASSERT_EQ(router.finish(2), 1u);
    router.discard(2);
    EXPECT_FALSE(router.take_finished(2));
    EXPECT_TRUE(router.empty());
    // A begin over an open transfer of the same id ends the older one first.
    ASSERT_TRUE(router.begin(3, "a", TransferKind::File, 1));
    ASSERT_TRUE(router.begin(3, "Image.png", TransferKind::Image, 1));
    EXPECT_EQ(sink.discards, 1);
    EXPECT_TRUE(sink.open.empty());
}

}  // namespace
}  // namespace sv::host
