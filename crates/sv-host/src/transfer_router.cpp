#include "sv-host/transfer_router.hpp"

namespace sv::host {

using transfer::TransferKind;

bool TransferRouter::begin(std::uint32_t id, const std::string& name, TransferKind kind, std::uint64_t declared_size) {
    // A transfer of the same id that was still open is ended first, wherever it went.
    if (kinds_.contains(id)) discard(id);
    if (kind == TransferKind::File) {
        if (!sink_->begin(id, name, static_cast<std::uint8_t>(kind), declared_size)) return false;
    } else {
        memory_.begin(id);
    }
    kinds_[id] = Entry{kind, declared_size};
    return true;
}

bool TransferRouter::write_at(std::uint32_t id, std::uint64_t offset, ByteView bytes) {
    const auto it = kinds_.find(id);
    if (it == kinds_.end()) return false;
    if (it->second.kind == TransferKind::File) return sink_->write_at(id, offset, bytes);
    return memory_.write_at(id, offset, bytes, it->second.declared_size);
}

std::optional<std::uint64_t> TransferRouter::finish(std::uint32_t id) {
    const auto it = kinds_.find(id);
    if (it == kinds_.end()) return std::nullopt;
    const TransferKind kind = it->second.kind;
    kinds_.erase(it);
    if (kind != TransferKind::File) return memory_.finish(id);
    const auto [ok, size] = sink_->finish(id);
    if (!ok) return std::nullopt;
    return size;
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

}  // namespace sv::host
