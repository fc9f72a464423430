// CreateFileW and friends; paths go to the wide calls as UTF-16, in their long form.
#include "sv-platform/file_io.hpp"

#include "long_path.hpp"
#include "win32_text.hpp"

#include <algorithm>
#include <utility>

namespace sv::platform {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

sv::expected<LocalFile, std::error_code> opened(HANDLE h, std::intptr_t& slot, LocalFile&& f) {
    if (h == INVALID_HANDLE_VALUE) return sv::unexpected(last_error());
    slot = reinterpret_cast<std::intptr_t>(h);
    return std::move(f);
}

}  // namespace

sv::expected<LocalFile, std::error_code> LocalFile::open_for_reading(const std::filesystem::path& path) {
    // Others may go on writing or even renaming the file meanwhile, as Explorer allows.
    const HANDLE h = ::CreateFileW(win32::long_path(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFile f;
    return opened(h, f.handle_, std::move(f));
}

sv::expected<LocalFile, std::error_code> LocalFile::open_for_writing(const std::filesystem::path& path, Write how,
                                                                     bool /*owner_only*/) {
    const bool append = how == Write::Append;
    // FILE_APPEND_DATA without FILE_WRITE_DATA puts every write at the end.
    const DWORD access = append ? (FILE_APPEND_DATA | SYNCHRONIZE) : GENERIC_WRITE;
    // Another process may read the log or the settings while the host writes them.
    const DWORD share = FILE_SHARE_READ | (append ? FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0);
    // A planted reparse point is opened as itself, not followed, and then refused.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (append ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE h = ::CreateFileW(win32::long_path(path).c_str(), access, share, nullptr,
                                   append ? OPEN_ALWAYS : CREATE_ALWAYS, flags, nullptr);
    LocalFile f;
    auto result = opened(h, f.handle_, std::move(f));
    if (result && !append) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (::GetFileInformationByHandleEx(as_handle(result->handle_), FileAttributeTagInfo, &tag, sizeof tag) &&
            (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return sv::unexpected(std::error_code(ERROR_CANT_ACCESS_FILE, std::system_category()));
    }
    return result;
}

sv::expected<LocalFileFacts, std::error_code> LocalFile::facts() const {
    LARGE_INTEGER size{};
    const DWORD type = ::GetFileType(as_handle(handle_));
    if (type != FILE_TYPE_DISK) return LocalFileFacts{0, false};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(as_handle(handle_), &info)) return sv::unexpected(last_error());
    if (!::GetFileSizeEx(as_handle(handle_), &size)) return sv::unexpected(last_error());
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return LocalFileFacts{static_cast<std::uint64_t>(size.QuadPart), !folder};
}

sv::expected<std::size_t, std::error_code> LocalFile::read(std::span<std::uint8_t> buffer) const {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE) return 0;
        return sv::unexpected(last_error());
    }
    return got;
}

sv::expected<std::size_t, std::error_code> LocalFile::read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(as_handle(handle_), buffer.data(), want, &got, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        return sv::unexpected(last_error());
    }
    return got;
}

std::error_code LocalFile::write_all(std::span<const std::uint8_t> bytes) const {
    while (!bytes.empty()) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(as_handle(handle_), bytes.data(), want, &wrote, nullptr)) return last_error();
        bytes = bytes.subspan(wrote);
    }
    return {};
}

std::error_code LocalFile::flush_to_disk() const {
    if (!::FlushFileBuffers(as_handle(handle_))) return last_error();
    return {};
}

std::error_code LocalFile::close() noexcept {
    if (handle_ == -1) return {};
    if (!::CloseHandle(as_handle(std::exchange(handle_, -1)))) return last_error();
    return {};
}

std::error_code create_folder(const std::filesystem::path& folder, bool /*owner_only*/) {
    if (!::CreateDirectoryW(win32::long_path(folder).c_str(), nullptr)) return last_error();
    return {};
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(win32::long_path(from).c_str(), win32::long_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_error();
    return {};
}

std::error_code not_a_folder_error() noexcept { return {ERROR_DIRECTORY, std::system_category()}; }

bool is_not_found(const std::error_code& error) noexcept {
    return error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND ||
           error.value() == ERROR_INVALID_NAME || error.value() == ERROR_BAD_NETPATH;
}

bool is_already_exists(const std::error_code& error) noexcept {
    return error.value() == ERROR_ALREADY_EXISTS || error.value() == ERROR_FILE_EXISTS;
}

std::string file_error_text(const std::error_code& error) {
    return win32::system_message(static_cast<DWORD>(error.value()));
}

}  // namespace sv::platform
