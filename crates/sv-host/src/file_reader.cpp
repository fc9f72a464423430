#include "sv-host/file_reader.hpp"

#include <limits>

#include "sv-platform/path_text.hpp"
#include "sv-proto/bytes.hpp"

namespace sv::host {

bool OpenFileReader::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (!file_.is_open()) return false;
    if (offset > std::numeric_limits<std::uint64_t>::max() - out.size() || offset + out.size() > size_) return false;
    // A file that changed size since it was chosen is not the file the client was offered.
    const auto facts = platform::open_file_facts(file_);
    if (!facts || facts->size != size_) return false;
    const auto got = platform::read_file_at(file_, offset, out);
    return got && *got == out.size();
}

sv::expected<FileToSend, platform::FileError> open_file_for_sending(const std::filesystem::path& path) {
    auto file = platform::open_file_for_reading(path);
    if (!file) return sv::unexpected(std::move(file.error()));
    const auto facts = platform::open_file_facts(*file);
    if (!facts) return sv::unexpected(facts.error());
    const bool surrogate = facts->reparse_tag && (*facts->reparse_tag & platform::REPARSE_TAG_NAME_SURROGATE) != 0;
    if (facts->directory || surrogate || !facts->regular)
        return sv::unexpected(platform::FileError{.text = "not a file"});
    FileToSend sent;
    sent.size = facts->size;
    sent.reader = std::make_unique<OpenFileReader>(std::move(*file), sent.size);
    const std::string last = platform::path_to_utf8(path.filename());
    sent.name = last.empty()
                    ? std::string("File")
                    : proto::read_lossy_string({reinterpret_cast<const std::uint8_t*>(last.data()), last.size()});
    return sent;
}

}  // namespace sv::host
