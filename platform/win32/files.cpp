// CreateFileW and friends for the transfer path; paths go to the wide calls as UTF-16, in
// their long form (absolute, "\\?\"), so that a long name in a long folder is reached too.
#include "sv-platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "long_path.hpp"
#include "win32_text.hpp"

namespace sv::platform {

namespace {

// Does positional file I/O, exclusive creation, moves that never replace, and folder creation and
// listing over Win32, answering failed system calls with a FileError instead of throwing. A File
// keeps its handle as an integer, which handle_of turns back for each call. Reads and writes carry
// their own offset, so no call depends on where an earlier one left the file pointer. Failures go
// through error_of, which joins the system's text with the code in hex and sets the two flags
// callers branch on: name taken and name not found.
FileError error_of(DWORD code) {
    const std::string message = win32::system_message(code);
    char text[64];
    std::snprintf(text, sizeof text, " (0x%08lX)", static_cast<unsigned long>(code));
    FileError e{static_cast<std::uint32_t>(code), message + text};
    e.already_exists = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
    e.not_found = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return e;
}

// Has to run straight after the failed call, since another Win32 call may overwrite the thread's
// code. Where the code must be looked at first, it is saved and given to error_of directly.
sv::unexpected<FileError> last_error() { return sv::unexpected(error_of(::GetLastError())); }

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

// Splits a 64-bit offset into the two halves Win32 wants: 0x180000000 (6 GiB) becomes Offset
// 0x80000000 and OffsetHigh 1.
OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// Sharing delete as well lets a file be renamed or deleted by its path while a handle to it is
// still open.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

void File::close() noexcept {
    // The member becomes INVALID before the handle is closed, so a second close does nothing.
    if (native_ != INVALID) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, INVALID)));
}

// A folder or a link opens successfully here; open_file_facts on the result tells whether it is a
// regular file.
FileResult<File> open_file_for_reading(const std::filesystem::path& path) {
    // Backup semantics open a folder too (so that it can be told "not a file"); a reparse
    // point is opened as itself.
    const HANDLE h = ::CreateFileW(win32::long_path(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    return File(reinterpret_cast<std::intptr_t>(h));
}

// CREATE_NEW tests for the name and takes it in one step, so of two creators only one succeeds and
// the other gets already_exists. DELETE access allows a later rename or deletion through the
// handle itself.
FileResult<File> create_new_file(const std::filesystem::path& path) {
    const HANDLE h = ::CreateFileW(win32::long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, SHARE_ALL,
                                   nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    return File(reinterpret_cast<std::intptr_t>(h));
}

// Returns less than out.size() only when the file ends first, and 0 for an offset at or past the
// end. An error after some chunks drops their count.
FileResult<std::size_t> read_file_at(File& file, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        OVERLAPPED o = at_offset(offset + done);
        // ReadFile counts in 32 bits, so the request is capped before the cast: 2.5 GiB is read as
        // 1, 1 and 0.5 GiB.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle_of(file), out.data() + done, want, &got, &o)) {
            const DWORD code = ::GetLastError();
            // A read at an explicit offset past the end fails with this code instead of succeeding
            // with zero bytes; both mean the end.
            if (code == ERROR_HANDLE_EOF) break;
            return sv::unexpected(error_of(code));
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

// Writes all the bytes or fails; after a failure, earlier chunks may already be in the file.
FileResult<void> write_file_at(File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED o = at_offset(offset + done);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(handle_of(file), bytes.data() + done, want, &wrote, &o)) return last_error();
        // A success that wrote nothing would loop forever and leaves no error code, so one is
        // supplied.
        if (wrote == 0) return sv::unexpected(error_of(ERROR_DISK_FULL));
        done += wrote;
    }
    return {};
}

// Asks the handle, not the path, so the answers stay with the opened file even if its name has
// since changed hands.
FileResult<OpenFileFacts> open_file_facts(File& file) {
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(handle_of(file), FileStandardInfo, &standard, sizeof standard))
        return last_error();
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle_of(file), FileAttributeTagInfo, &tag, sizeof tag)) return last_error();
    OpenFileFacts facts;
    facts.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    facts.directory = standard.Directory != FALSE;
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) facts.reparse_tag = tag.ReparseTag;
    // Name surrogates, such as symbolic links and junctions, stand for another path and are not
    // regular. Files with other reparse tags still count, while pipes and consoles fail the disk
    // test.
    facts.regular = !facts.directory && !(facts.reparse_tag && (*facts.reparse_tag & REPARSE_TAG_NAME_SURROGATE)) &&
                    ::GetFileType(handle_of(file)) == FILE_TYPE_DISK;
    return facts;
}

// Needs a handle with write access, so one from open_file_for_reading is refused.
FileResult<void> flush_file(File& file) {
    if (!::FlushFileBuffers(handle_of(file))) return last_error();
    return {};
}

// Without the replace flag a taken target fails with already_exists; without the copy flag a move
// to another volume fails.
FileResult<void> move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Written through: the move is on the disk when the call returns. A scanner's sharing
    // violation for a moment is the caller's to try again.
    if (!::MoveFileExW(win32::long_path(from).c_str(), win32::long_path(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return last_error();
    return {};
}

FileResult<void> flush_folder(const std::filesystem::path&) {
    // Every move was written through; nothing of the folder waits.
    return {};
}

// A missing file is a failure with not_found set, for callers to whom gone is good enough.
FileResult<void> delete_file(const std::filesystem::path& path) {
    if (!::DeleteFileW(win32::long_path(path).c_str())) return last_error();
    return {};
}

FileResult<void> create_folders(const std::filesystem::path& path) {
    if (path.empty()) return sv::unexpected(error_of(ERROR_PATH_NOT_FOUND));
    // The missing folders from the nearest one that exists (a drive or share root always
    // does) down to the path itself.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = path;;) {
        if (::GetFileAttributesW(win32::long_path(at).c_str()) != INVALID_FILE_ATTRIBUTES) break;
        missing.push_back(at);
        std::filesystem::path parent = at.parent_path();
        // The parent of a root is the root itself and that of a bare relative name is empty;
        // either ends the climb.
        if (parent.empty() || parent == at) break;
        at = std::move(parent);
    }
    // Outermost first: if only C:\a exists, C:\a\b\c was collected as c, b and is created as b, c.
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (::CreateDirectoryW(win32::long_path(*folder).c_str(), nullptr)) continue;
        const DWORD code = ::GetLastError();
        // Another process may have made the folder in the meantime. A plain file of that name
        // gives the same code, which is why the attributes are checked below.
        if (code != ERROR_ALREADY_EXISTS) return sv::unexpected(error_of(code));
    }
    const DWORD attributes = ::GetFileAttributesW(win32::long_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return sv::unexpected(error_of(ERROR_DIRECTORY));
    return {};
}

// Gives bare names, files and folders alike, in the order the file system lists them. An error
// midway discards the names collected so far.
FileResult<std::vector<std::string>> list_folder(const std::filesystem::path& path) {
    WIN32_FIND_DATAW data{};
    const HANDLE find = ::FindFirstFileW((win32::long_folder_path(path) + L'*').c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return last_error();
    std::vector<std::string> names;
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(win32::narrow(name));
    } while (::FindNextFileW(find, &data));
    // Taken before FindClose, which could overwrite it; only "no more files" means the listing is
    // complete.
    const DWORD code = ::GetLastError();
    ::FindClose(find);
    if (code != ERROR_NO_MORE_FILES) return sv::unexpected(error_of(code));
    return names;
}

}  // namespace sv::platform
