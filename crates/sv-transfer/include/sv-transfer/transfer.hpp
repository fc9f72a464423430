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
    // Fills `out` with exactly out.size() bytes from `offset`; false on any failure
    // (beyond the size recorded when opened, a changed size, a read error, closed).
    virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    // Releases the underlying file; nothing is read afterwards.
    virtual void close() = 0;
};

// Where the engine stores incoming transfers (the host server's router).
class TransferSink {
public:
    virtual ~TransferSink() = default;
    // Whether `bytes` more bytes fit (the downloads folder's free space).
    virtual bool has_room(std::uint64_t bytes) = 0;
    virtual bool begin(std::uint32_t transfer_id, const std::string& name, TransferKind kind,
                       std::uint64_t declared_size) = 0;
    virtual bool write_at(std::uint32_t transfer_id, std::uint64_t offset, ByteView bytes) = 0;
    // The number of bytes the finished item holds, or none when it could not be finished.
    virtual std::optional<std::uint64_t> finish(std::uint32_t transfer_id) = 0;
    virtual void discard(std::uint32_t transfer_id) = 0;
};

}  // namespace sv::transfer
