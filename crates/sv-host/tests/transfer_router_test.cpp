// The router between the transfer engine and the two stores.
#include <gtest/gtest.h>

#include <map>

#include "sv-host/transfer_router.hpp"

namespace sv::host {
namespace {

using transfer::TransferKind;

// A download sink in memory that counts what reaches it; with `later` its finishes are
// Pending and their outcomes wait in `waiting`.
class MemorySink final : public DownloadSink {
public:
    SinkStatus begin(std::uint32_t id, const std::string&, std::uint8_t, std::uint64_t) override {
        if (refuse_begin) return SinkStatus::Failed;
        open[id];
        return SinkStatus::Done;
    }
    WriteStatus write_at(std::uint32_t id, std::uint64_t offset, ByteView bytes) override {
        ++writes;
        auto it = open.find(id);
        if (it == open.end()) return WriteStatus::Failed;
        if (it->second.size() < offset + bytes.size()) it->second.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), it->second.begin() + static_cast<std::ptrdiff_t>(offset));
        return WriteStatus::Written;
    }
    FinishResult finish(std::uint32_t id) override {
        auto it = open.find(id);
        if (it == open.end()) return FinishResult::failed();
        const std::uint64_t size = it->second.size();
        finished[id] = std::move(it->second);
        open.erase(it);
        if (!later) return FinishResult::done(size);
        waiting.push_back(SinkOutcome{id, SinkOutcome::Step::Finish, true, size, {}});
        return FinishResult::pending();
    }
    void discard(std::uint32_t id) override {
        ++discards;
        open.erase(id);
        std::erase_if(waiting, [&](const SinkOutcome& o) { return o.transfer_id == id; });
    }
    std::optional<std::string> finished_path(std::uint32_t) override { return std::nullopt; }
    void take_outcomes(std::vector<SinkOutcome>& out) override {
        out.insert(out.end(), waiting.begin(), waiting.end());
        waiting.clear();
    }

    bool refuse_begin = false;
    bool later = false;
    int writes = 0;
    int discards = 0;
    std::map<std::uint32_t, Bytes> open;
    std::map<std::uint32_t, Bytes> finished;
    std::vector<SinkOutcome> waiting;
};

constexpr auto DONE = SinkStatus::Done;
constexpr auto WRITTEN = WriteStatus::Written;
constexpr auto FAILED = WriteStatus::Failed;

TEST(TransferRouter, FilesGoToTheSinkAndImagesStayInMemory) {
    MemorySink sink;
    TransferRouter router(sink);
    ASSERT_EQ(DONE, router.begin(1, "a.txt", TransferKind::File, 3));
    ASSERT_EQ(DONE, router.begin(2, "Image.png", TransferKind::Image, 4));
    ASSERT_EQ(WRITTEN, router.write_at(1, 0, Bytes{1, 2, 3}));
    ASSERT_EQ(WRITTEN, router.write_at(2, 2, Bytes{9, 9}));
    EXPECT_EQ(sink.writes, 1);
    EXPECT_EQ(router.finish(1), FinishResult::done(3));
    EXPECT_EQ(router.finish(2), FinishResult::done(4));
    EXPECT_EQ(sink.finished.at(1), (Bytes{1, 2, 3}));
    EXPECT_EQ(router.take_finished(2), (Bytes{0, 0, 9, 9}));
    EXPECT_TRUE(router.empty());
}

// The sink gives a file up while its chunks arrive (its disk failed or does not answer): the
// file stays routed to the sink, so that the engine's discard reaches it and deletes its part.
TEST(TransferRouter, AFileTheSinkGivesUpIsStillDiscardedThroughIt) {
    MemorySink sink;
    TransferRouter router(sink);
    ASSERT_EQ(DONE, router.begin(7, "a.txt", TransferKind::File, 3));
    sink.waiting.push_back(
        SinkOutcome{7, SinkOutcome::Step::Fail, false, 0, transfer::TransferErrorKind::CouldNotWrite});
    std::vector<SinkOutcome> out;
    router.take_outcomes(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(router.kinds_held(), 1u);
    router.discard(7);
    EXPECT_EQ(sink.discards, 1);
    EXPECT_TRUE(router.empty());
}

TEST(TransferRouter, ImageWritesPastTheDeclaredSizeFail) {
    MemorySink sink;
    TransferRouter router(sink);
    ASSERT_EQ(DONE, router.begin(2, "Image.png", TransferKind::Image, 4));
    EXPECT_EQ(FAILED, router.write_at(2, 3, Bytes{1, 2}));
    EXPECT_EQ(FAILED, router.write_at(3, 0, Bytes{1}));  // never begun
    EXPECT_EQ(sink.writes, 0);
}

TEST(TransferRouter, EntriesLeaveWithTheirTransferSoThatManyTransfersLeaveItEmpty) {
    MemorySink sink;
    TransferRouter router(sink);
    // One image stays open across all of them.
    ASSERT_EQ(DONE, router.begin(1'000'000, "Image.png", TransferKind::Image, 2));
    ASSERT_EQ(WRITTEN, router.write_at(1'000'000, 0, Bytes{7}));
    for (std::uint32_t id = 1; id <= 300; ++id) {
        ASSERT_EQ(DONE, router.begin(id, "f", TransferKind::File, 1));
        ASSERT_EQ(WRITTEN, router.write_at(id, 0, Bytes{1}));
        ASSERT_EQ(router.finish(id), FinishResult::done(1));
        const std::uint32_t image = 10'000 + id;
        ASSERT_EQ(DONE, router.begin(image, "Image.png", TransferKind::Image, 1));
        ASSERT_EQ(WRITTEN, router.write_at(image, 0, Bytes{2}));
        if (id % 2) {
            ASSERT_EQ(router.finish(image), FinishResult::done(1));
            ASSERT_TRUE(router.take_finished(image));
        } else {
            router.discard(image);
        }
    }
    EXPECT_EQ(router.kinds_held(), 1u);
    ASSERT_EQ(WRITTEN, router.write_at(1'000'000, 1, Bytes{8}));
    EXPECT_EQ(router.finish(1'000'000), FinishResult::done(2));
    EXPECT_EQ(router.take_finished(1'000'000), (Bytes{7, 8}));
    EXPECT_TRUE(router.empty());
    EXPECT_EQ(sink.writes, 300);  // no image chunk went to the sink
}

TEST(TransferRouter, RefusedBeginsAndDiscardsAfterAFinishLeaveNothing) {
    MemorySink sink;
    TransferRouter router(sink);
    sink.refuse_begin = true;
    EXPECT_EQ(SinkStatus::Failed, router.begin(1, "a", TransferKind::File, 1));
    EXPECT_TRUE(router.empty());
    sink.refuse_begin = false;
    // An image finished with a byte count the engine does not accept is discarded.
    ASSERT_EQ(DONE, router.begin(2, "Image.png", TransferKind::Image, 5));
    ASSERT_EQ(WRITTEN, router.write_at(2, 0, Bytes{1}));
    ASSERT_EQ(router.finish(2), FinishResult::done(1));
    router.discard(2);
    EXPECT_FALSE(router.take_finished(2));
    EXPECT_TRUE(router.empty());
    // A begin over an open transfer of the same id ends the older one first.
    ASSERT_EQ(DONE, router.begin(3, "a", TransferKind::File, 1));
    ASSERT_EQ(DONE, router.begin(3, "Image.png", TransferKind::Image, 1));
    EXPECT_EQ(sink.discards, 1);
    EXPECT_TRUE(sink.open.empty());
}

// A file the sink finishes later keeps its kind until the outcome is taken, so that a discard
// meanwhile (the device cancelled) still reaches the sink; the outcome passes through as is.
TEST(TransferRouter, AFileFinishedLaterKeepsItsKindUntilItsOutcomeIsTaken) {
    MemorySink sink;
    sink.later = true;
    TransferRouter router(sink);
    for (const std::uint32_t id : {1u, 2u}) {
        ASSERT_EQ(DONE, router.begin(id, "f", TransferKind::File, 2));
        ASSERT_EQ(WRITTEN, router.write_at(id, 0, Bytes{1, 2}));
        EXPECT_EQ(router.finish(id), FinishResult::pending());
    }
    EXPECT_EQ(router.kinds_held(), 2u);
    router.discard(2);
    EXPECT_EQ(sink.discards, 1);
    std::vector<SinkOutcome> out;
    router.take_outcomes(out);
    EXPECT_EQ(out, (std::vector<SinkOutcome>{{1, SinkOutcome::Step::Finish, true, 2, {}}}));
    EXPECT_TRUE(router.empty());
}

}  // namespace
}  // namespace sv::host
