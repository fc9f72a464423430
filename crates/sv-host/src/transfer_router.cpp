#include "sv-host/transfer_router.hpp"

namespace sv::host {

using transfer::TransferKind;

SinkStatus TransferRouter::begin(std::uint32_t id, const std::string& name, TransferKind kind,
                                 std::uint64_t declared_size) {
    // A transfer of the same id that was still open is ended first, wherever it went.
    if (kinds_.contains(id)) discard(id);
    SinkStatus begun = SinkStatus::Done;
    if (kind == TransferKind::File) {
        begun = sink_->begin(id, name, static_cast<std::uint8_t>(kind), declared_size);
        if (begun == SinkStatus::Failed) return begun;
    } else {
        memory_.begin(id);
    }
    kinds_[id] = Entry{kind, declared_size};
    return begun;
}

WriteStatus TransferRouter::write_at(std::uint32_t id, std::uint64_t offset, ByteView bytes) {
    const auto it = kinds_.find(id);
    if (it == kinds_.end()) return WriteStatus::Failed;
    if (it->second.kind == TransferKind::File) return sink_->write_at(id, offset, bytes);
    return memory_.write_at(id, offset, bytes, it->second.declared_size) ? WriteStatus::Written : WriteStatus::Failed;
}

FinishResult TransferRouter::finish(std::uint32_t id) {
    const auto it = kinds_.find(id);
    if (it == kinds_.end()) return FinishResult::failed();
    if (it->second.kind != TransferKind::File) {
        kinds_.erase(it);
        const auto held = memory_.finish(id);
        return held ? FinishResult::done(*held) : FinishResult::failed();
    }
    const FinishResult finished = sink_->finish(id);
    // A file still being finished keeps its kind, so that a discard meanwhile reaches the sink.
    if (finished.status != SinkStatus::Pending) kinds_.erase(it);
    return finished;
}

void TransferRouter::discard(std::uint32_t id) {
    const auto it = kinds_.find(id);
    if (it == kinds_.end()) {
        // Already finished: only a finished in-memory item can still be held here (the
        // download store keeps nothing of a finished file to discard).
        memory_.discard(id);
        return;
    }
    const TransferKind kind = it->second.kind;
    kinds_.erase(it);
    if (kind == TransferKind::File)
        sink_->discard(id);
    else
        memory_.discard(id);
}

void TransferRouter::take_outcomes(std::vector<SinkOutcome>& out) {
    const std::size_t from = out.size();
    sink_->take_outcomes(out);
    for (std::size_t i = from; i < out.size(); ++i)
        if (out[i].step == SinkOutcome::Step::Finish || (out[i].step == SinkOutcome::Step::Begin && !out[i].ok))
            kinds_.erase(out[i].transfer_id);
}

}  // namespace sv::host
