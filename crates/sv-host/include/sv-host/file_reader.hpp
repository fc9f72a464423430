// The FileReader of a file the user chose to send, and how the file is opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "sv-platform/expected.hpp"
#include "sv-platform/files.hpp"
#include "sv-transfer/engine.hpp"
#include "sv-transfer/transfer.hpp"

namespace sv::host {

// A file is read ahead in blocks of this size, a few of them kept: enough to cover a sending
// window and the chunks it sends again.
inline constexpr std::size_t READ_AHEAD_BLOCK = 512 * 1024;
inline constexpr std::size_t READ_AHEAD_BLOCKS_KEPT = 6;
// A block read still under way after this long fails the file ("couldn't read"): as long as a
// transfer waits for a chunk before it gives up.
inline constexpr std::chrono::milliseconds READ_STUCK_AFTER{transfer::RECEIVE_GIVE_UP / transfer::NS_PER_MS};

// Reads an opened file while its size stays what it was when opened. The engine reads under
// the server's lock, so the reads run on a thread of the file's own ("sv-host-read", started
// at the first read ahead and ended with the reader), a block at a time and one block ahead:
// ready() says whether a range is read yet, and asks for the blocks it needs when not; a read
// that does not come back holds this file alone. Each block read first checks the file's size;
// a range whose block failed that check or the read, or whose read has been under way longer
// than `stuck_after`, fails in read_at. read_at of a range not read ahead reads it there.
class OpenFileReader final : public transfer::FileReader {
public:
    OpenFileReader(platform::File file, std::uint64_t size, std::chrono::milliseconds stuck_after = READ_STUCK_AFTER);
    ~OpenFileReader() override;
    OpenFileReader(const OpenFileReader&) = delete;
    OpenFileReader& operator=(const OpenFileReader&) = delete;

    bool ready(std::uint64_t offset, std::size_t length) override;
    // Fails when closed, when the range passes the recorded size, when the file's size is
    // no longer the recorded one, on a read error, and when the file ends early.
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    // FileChanged for a size no longer the recorded one or an early end, CouldNotRead for a
    // read error or a read that did not come back in time.
    transfer::TransferErrorKind failure() const override;
    // Nothing is read afterwards; the file closes as soon as no read of it is under way.
    void close() override;

    std::uint64_t size() const noexcept { return size_; }

    struct State;  // shared with the reading thread

private:
    std::shared_ptr<State> state_;
    std::uint64_t size_;
};

// A file chosen to send: its reader, its size when opened and its display name.
struct FileToSend {
    std::unique_ptr<OpenFileReader> reader;
    std::uint64_t size = 0;
    std::string name;
};

// Opens the file for reading: the system's error text when it cannot be opened or read,
// "not a file" for a folder, a link or anything else without data of its own. The name is
// the path's last component (ill-formed parts as U+FFFD), "File" when there is none.
sv::expected<FileToSend, platform::FileError> open_file_for_sending(const std::filesystem::path& path);

}  // namespace sv::host
