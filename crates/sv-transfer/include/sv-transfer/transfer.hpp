// The records of a transfer as the engine and its callers share them: what is moved
// (`TransferKind`), what the engine reports (`TransferEvent` with its `TransferError`),
// where an outgoing item is read from (`FileReader`) and where an incoming one is stored
// (`TransferSink`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sv-proto/bytes.hpp"

namespace sv::transfer {

using proto::Bytes;
using proto::ByteView;

// Host-clock nanoseconds: every time the engine is given or keeps.
using TimeNs = std::uint64_t;

// The byte of an offer. 1: a file (downloads folder, or chosen by the user); 2: an
// in-memory item (a clipboard image).
enum class TransferKind : std::uint8_t { File = 1, Image = 2 };

// Why a transfer failed: a fixed reason, or the free text of the end of the session.
enum class TransferErrorKind : std::uint8_t {
    FreeText = 0,
    DeclinedByDevice = 1,
    CancelledOnDevice = 2,
    NoAnswer = 3,
    Interrupted = 4,
    CouldNotWrite = 5,
    FileChanged = 6,
    Incomplete = 7,
};

struct TransferError {
    TransferErrorKind kind = TransferErrorKind::FreeText;
    std::string text;  // FreeText only

    static TransferError free_text(std::string text) { return {TransferErrorKind::FreeText, std::move(text)}; }
    friend bool operator==(const TransferError&, const TransferError&) = default;
};

// What the user reads: "declined by the device", ..., or the free text itself.
std::string transfer_error_text(const TransferError& error);

// Progress, completion or failure of one transfer.
struct TransferEvent {
    enum class Type : std::uint8_t { Progress, Received, Sent, Failed };

    Type type = Type::Progress;
    std::uint32_t transfer_id = 0;
    TransferKind kind = TransferKind::File;
    bool incoming = false;
    std::string name;
    std::uint64_t bytes_done = 0;  // Progress
    std::uint64_t size = 0;        // Progress
    TransferError error;           // Failed

    friend bool operator==(const TransferEvent&, const TransferEvent&) = default;
};

// What an outgoing transfer reads from. Used under the server lock only.
class FileReader {
public:
    virtual ~FileReader() = default;
    // Whether read_at of that range answers now, without waiting for a disk. A reader that
    // reads ahead on a thread of its own says no while the bytes are still on their way;
    // the engine then sends other chunks, or tries again at its next tick.
    virtual bool ready(std::uint64_t offset, std::size_t length) {
        (void)offset;
        (void)length;
        return true;
    }
    // Fills `out` with exactly out.size() bytes from `offset`; false on any failure
    // (beyond the size recorded when opened, a changed size, a read error, closed).
    virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    // Releases the underlying file; nothing is read afterwards.
    virtual void close() = 0;
};

// What a sink answers to a begin or a finish: done at once, done later (its outcome comes
// through take_outcomes), or refused.
enum class SinkStatus : std::uint8_t { Done, Pending, Failed };

// What a sink answers to a write: the bytes are taken; not taken for now (the disk is behind
// and the sink holds as much as it may: the chunk counts as not received, so its sender sends
// it again later); or refused for good.
enum class WriteStatus : std::uint8_t { Written, Busy, Failed };

struct FinishResult {
    SinkStatus status = SinkStatus::Failed;
    std::uint64_t size = 0;  // Done: the bytes the finished item holds
    // Failed: CouldNotWrite when the bytes did not reach the disk, else Incomplete.
    TransferErrorKind error = TransferErrorKind::Incomplete;

    static FinishResult done(std::uint64_t size) { return {SinkStatus::Done, size, TransferErrorKind::Incomplete}; }
    static FinishResult pending() { return {SinkStatus::Pending, 0, TransferErrorKind::Incomplete}; }
    static FinishResult failed(TransferErrorKind error = TransferErrorKind::Incomplete) {
        return {SinkStatus::Failed, 0, error};
    }
    friend bool operator==(const FinishResult&, const FinishResult&) = default;
};

// How a begin or a finish that was Pending ended.
struct SinkOutcome {
    enum class Step : std::uint8_t { Begin, Finish };
    std::uint32_t transfer_id = 0;
    Step step = Step::Begin;
    bool ok = false;
    std::uint64_t size = 0;                                   // a finish: the bytes the item holds
    TransferErrorKind error = TransferErrorKind::Incomplete;  // a failed finish: why
    friend bool operator==(const SinkOutcome&, const SinkOutcome&) = default;
};

// Where the engine stores incoming transfers (the host server's router). Every operation
// answers at once: what needs a disk is done later, and its outcome is collected.
class TransferSink {
public:
    virtual ~TransferSink() = default;
    // Whether `bytes` more bytes fit (the downloads folder's free space).
    virtual bool has_room(std::uint64_t bytes) = 0;
    virtual SinkStatus begin(std::uint32_t transfer_id, const std::string& name, TransferKind kind,
                             std::uint64_t declared_size) = 0;
    virtual WriteStatus write_at(std::uint32_t transfer_id, std::uint64_t offset, ByteView bytes) = 0;
    virtual FinishResult finish(std::uint32_t transfer_id) = 0;
    // Drops the item in whatever state: open, beginning, or finishing (what the finish had
    // already put in place goes too, and its outcome is never reported).
    virtual void discard(std::uint32_t transfer_id) = 0;
    // Appends the outcomes of Pending begins and finishes that ended since the last call.
    virtual void take_outcomes(std::vector<SinkOutcome>& out) { (void)out; }
};

}  // namespace sv::transfer
