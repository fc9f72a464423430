// The FileReader of a file the user chose to send, and how the file is opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "sv-platform/expected.hpp"
#include "sv-platform/files.hpp"
#include "sv-transfer/transfer.hpp"

namespace sv::host {

// Reads an opened file while its size stays what it was when opened.
class OpenFileReader final : public transfer::FileReader {
public:
    OpenFileReader(platform::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

    // Fails when closed, when the range passes the recorded size, when the file's size is
    // no longer the recorded one, on a read error, and when the file ends early.
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    void close() override { file_.close(); }

    std::uint64_t size() const noexcept { return size_; }

private:
    platform::File file_;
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
