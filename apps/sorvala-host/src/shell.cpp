/*
 * Puts the platform layer's file, folder and shell calls into the forms the host uses, adding the
 * fallbacks, path walks and error texts. A typical rewrite of a file first calls
 * create_private_folders, then replace_file, which touches the target only in its last step;
 * read_whole_file is the matching reader. Failures of the two writing functions come back as an
 * Error built by system_error, while the reader reports an outcome and an error number. Nothing is
 * kept between calls.
 */
#include "shell.hpp"

#include <chrono>

#include "sv-platform/disk.hpp"
#include "sv-platform/file_io.hpp"
#include "sv-platform/known_folders.hpp"
#include "sv-platform/path_text.hpp"
#include "sv-platform/shell.hpp"
#include "text_utf.hpp"

namespace sorvala {
namespace {

namespace fs = std::filesystem;
namespace platform = sv::platform;

Error system_error(std::string_view what, const fs::path& path, const std::error_code& err) {
    return Error{std::string(what) + " " + platform::path_to_utf8(path) + ": " + platform::file_error_text(err)};
}

// A view of the same memory, not a copy, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

fs::path data_folder() {
    const auto appdata = platform::environment_variable("APPDATA");
    const fs::path base = appdata && !appdata->empty() ? platform::utf8_to_path(*appdata) : platform::temp_folder();
    return base / "Sorvala";
}

fs::path downloads_folder() {
    if (auto known = platform::downloads_known_folder()) return *known;
    const auto profile = platform::environment_variable("USERPROFILE");
    if (!profile) return platform::temp_folder() / "Downloads";
    return platform::utf8_to_path(*profile) / "Downloads";
}

std::optional<std::uint64_t> disk_free_bytes(const fs::path& path) {
    fs::path at = path;
    // Climbs towards the root until something exists: for C:\a\b\c with only C:\a present, the
    // third round asks about C:\a. A relative path with no existing part ends as an empty path and
    // gives none.
    while (!at.empty()) {
        // The first existing ancestor decides; if its query fails, no higher folder is tried.
        if (platform::file_attributes(at)) return platform::disk_free_bytes_available(at);
        fs::path parent = at.parent_path();
        // A root is its own parent, so without this test a missing drive would loop forever.
        if (parent == at) break;
        at = std::move(parent);
    }
    return std::nullopt;
}

void shell_open(const fs::path& path) { platform::shell_execute_open(path); }

std::string explorer_argument(const fs::path& path) {
    const auto attributes = platform::file_attributes(path);
    // Name surrogates are reparse points that stand for another place, such as symbolic links and
    // junctions. They get "/select," like a file, so the link itself is shown rather than its
    // target's contents. Other reparse points that are folders still open as folders.
    const bool link_like =
        attributes && attributes->reparse_tag && (*attributes->reparse_tag & platform::REPARSE_TAG_NAME_SURROGATE) != 0;
    if (attributes && attributes->directory && !link_like) return platform::path_to_utf8(path);
    return "/select," + platform::path_to_utf8(path);
}

void reveal_in_explorer(const fs::path& path) { platform::start_explorer(explorer_argument(path)); }

// Splits the buffer into strings first, since only their number tells whether the first is a file
// or a folder. "C:\d", "a.txt", "b.txt" gives C:\d\a.txt and C:\d\b.txt, while "C:\d\a.txt" alone
// is returned as it is.
std::vector<fs::path> parse_open_file_multiselect(std::span<const char16_t> buffer) {
    std::vector<std::string> strings;
    std::size_t start = 0;
    while (start < buffer.size()) {
        std::size_t end = start;
        while (end < buffer.size() && buffer[end] != u'\0') ++end;
        if (end == start) break;  // two zeros in a row end the list
        strings.push_back(utf16_to_utf8_lossy(std::u16string_view(buffer.data() + start, end - start)));
        // Skips the zero unit. If the buffer ended without one, start lands one past its size, and
        // the loop condition still ends the scan.
        start = end + 1;
    }
    std::vector<fs::path> paths;
    if (strings.size() == 1) {
        paths.push_back(platform::utf8_to_path(strings.front()));
    } else if (strings.size() > 1) {
        const fs::path folder = platform::utf8_to_path(strings.front());
        for (std::size_t i = 1; i < strings.size(); ++i) paths.push_back(folder / platform::utf8_to_path(strings[i]));
    }
    return paths;
}

bool attach_parent_console() { return platform::attach_parent_console(); }

void message_box(const std::string& caption, const std::string& body) { platform::message_box_warning(caption, body); }

std::expected<void, Error> create_private_folders(const fs::path& folder) {
    // Success here ends the recursion for a relative path, whose topmost parent is empty.
    if (folder.empty()) return {};
    if (const auto attributes = platform::file_attributes(folder)) {
        if (attributes->directory) return {};
        return std::unexpected(system_error("Can't create folder", folder, platform::not_a_folder_error()));
    }
    const fs::path parent = folder.parent_path();
    // Parents are made before the folder itself. A missing root equals its own parent, so it skips
    // the recursion and lets create_folder report the error.
    if (parent != folder) {
        if (auto made = create_private_folders(parent); !made) return made;
    }
    // Another thread or process may create the folder after the check above, so "already exists"
    // counts as success.
    if (const auto err = platform::create_folder(folder, true); err && !platform::is_already_exists(err))
        return std::unexpected(system_error("Can't create folder", folder, err));
    return {};
}

FileContents read_whole_file(const fs::path& path) {
    FileContents result;
    auto file = platform::LocalFile::open_for_reading(path);
    if (!file) {
        result.error = file.error().value();
        result.outcome =
            platform::is_not_found(file.error()) ? FileContents::Outcome::Missing : FileContents::Outcome::Failed;
        return result;
    }
    std::uint8_t chunk[16384];
    for (;;) {
        const auto n = file->read(chunk);
        if (!n) {
            // The outcome is still its initial Failed, and the bytes read so far are dropped so
            // that no caller takes part of a file for the whole. An empty file, by contrast, ends
            // the loop at once and is Read with no bytes.
            result.error = n.error().value();
            result.bytes.clear();
            return result;
        }
        if (*n == 0) break;
        result.bytes.append(reinterpret_cast<const char*>(chunk), *n);
    }
    result.outcome = FileContents::Outcome::Read;
    return result;
}

std::expected<void, Error> replace_file(const fs::path& target, const fs::path& temp, std::string_view bytes,
                                        FileAccess access, bool flush) {
    // Until the final rename only the temporary file changes, so a failure in writing, flushing or
    // closing leaves the target's old content whole.
    auto file = platform::LocalFile::open_for_writing(temp, platform::LocalFile::Write::Truncate,
                                                      access == FileAccess::OwnerOnly);
    if (!file) return std::unexpected(system_error("Can't write", temp, file.error()));
    if (const auto err = file->write_all(as_bytes(bytes)))
        return std::unexpected(system_error("Can't write", temp, err));
    if (flush) {
        if (const auto err = file->flush_to_disk()) return std::unexpected(system_error("Can't flush", temp, err));
    }
    // Closing is checked as well, since a write error may surface only here; the rename must not
    // follow it.
    if (const auto err = file->close()) return std::unexpected(system_error("Can't write", temp, err));
    if (const auto err = platform::replace_file(temp, target))
        return std::unexpected(system_error("Can't replace", target, err));
    return {};
}

std::uint64_t unix_time_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // number.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace sorvala
