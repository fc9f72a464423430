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
    CouldNotRead = 8,
};

struct TransferError {
    TransferErrorKind kind = TransferErrorKind::FreeText;
    std::string text;  // FreeText only

    static TransferError free_text(std::string text) { return {TransferErrorKind::FreeText, std::move(text)}; }
    friend bool operator==(const TransferError&, const TransferError&) = default;
};

// What the user reads: "declined by the device", ..., or the free text itself.
std::string transfer_error_text(const TransferError& error);

// A count of bytes as a person reads it: "1 byte", "912 bytes", "4.9 KiB", "100 MiB", "4.5 GiB"
// (one decimal, left out when the count is a whole number of the unit).
std::string size_text(std::uint64_t bytes);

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
    // Received, of a file whose sink ended it later: where it was stored (UTF-8).
    std::optional<std::string> path = {};

    friend bool operator==(const TransferEvent&, const TransferEvent&) = default;
};

// An offer the engine declined (FileEnd), for the log: the cleaned name, the offered size and
// why ("larger than 4 GiB", "too little room: 300 MiB free", ...).
struct DeclinedOffer {
    std::uint32_t transfer_id = 0;
    TransferKind kind = TransferKind::File;
    std::string name;
    std::uint64_t size = 0;
    std::string reason;
    friend bool operator==(const DeclinedOffer&, const DeclinedOffer&) = default;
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
    // Why read_at failed: FileChanged, or CouldNotRead for a read that failed or never came
    // back from the disk.
    virtual TransferErrorKind failure() const { return TransferErrorKind::FileChanged; }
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

// How a begin or a finish that was Pending ended, or (Fail) that the sink gave up an item
// whose chunks are still arriving: a write failed on the disk or never came back from it.
struct SinkOutcome {
    enum class Step : std::uint8_t { Begin, Finish, Fail };
    std::uint32_t transfer_id = 0;
    Step step = Step::Begin;
    bool ok = false;
    std::uint64_t size = 0;                                   // a finish: the bytes the item holds
    TransferErrorKind error = TransferErrorKind::Incomplete;  // a failed finish or a Fail: why
    std::string path = {};    // a finish that succeeded: where the item was stored (UTF-8), if anywhere
    std::string reason = {};  // a failed begin: why, for the log ("too little room: 300 MiB free")
    friend bool operator==(const SinkOutcome&, const SinkOutcome&) = default;
};

// Where the engine stores incoming transfers (the host server's router). Every operation
// answers at once: what needs a disk is done later, and its outcome is collected. Whether an
// item fits is the sink's to say in its begin (the download store asks its volume's free
// space for each file, on its disk thread).
class TransferSink {
public:
    virtual ~TransferSink() = default;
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
