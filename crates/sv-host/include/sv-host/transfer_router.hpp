// Where the transfer engine stores what it receives: files through the DownloadSink,
// in-memory items (clipboard images) in a MemoryTransferStore of its own. Each transfer's
// kind is remembered from its begin until it is finished (its finish's outcome taken, when
// the sink finishes it later) or discarded.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "sv-host/interfaces.hpp"
#include "sv-transfer/memory_store.hpp"
#include "sv-transfer/transfer.hpp"

namespace sv::host {

class TransferRouter final : public transfer::TransferSink {
public:
    // The sink must outlive the router.
    explicit TransferRouter(DownloadSink& sink) : sink_(&sink) {}

    SinkStatus begin(std::uint32_t id, const std::string& name, transfer::TransferKind kind,
                     std::uint64_t declared_size) override;
    WriteStatus write_at(std::uint32_t id, std::uint64_t offset, ByteView bytes) override;
    FinishResult finish(std::uint32_t id) override;
    void discard(std::uint32_t id) override;
    // The download sink's outcomes; a transfer whose begin failed or whose finish ended is
    // forgotten here with it (one the sink gave up stays until the engine discards it).
    void take_outcomes(std::vector<SinkOutcome>& out) override;

    // A finished in-memory item, removed.
    std::optional<Bytes> take_finished(std::uint32_t id) { return memory_.take_finished(id); }

    // Nothing begun is left: no kinds, no open or finished items.
    bool empty() const noexcept { return kinds_.empty() && memory_.empty(); }
    std::size_t kinds_held() const noexcept { return kinds_.size(); }

private:
    struct Entry {
        transfer::TransferKind kind;
        std::uint64_t declared_size;
    };
    DownloadSink* sink_;
    transfer::MemoryTransferStore memory_;
    std::unordered_map<std::uint32_t, Entry> kinds_;
};

}  // namespace sv::host
