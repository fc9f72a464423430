// CreateFileW and friends; paths go to the wide calls as UTF-16, in their long form. What is
// made "owner only" gets a protected DACL of its own.
#include "sv-platform/file_io.hpp"

#include "long_path.hpp"
#include "replace_retry.hpp"
#include "win32_text.hpp"

#include <aclapi.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace sv::platform {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

sv::expected<LocalFile, std::error_code> opened(HANDLE h, std::intptr_t& slot, LocalFile&& f) {
    if (h == INVALID_HANDLE_VALUE) return sv::unexpected(last_error());
    slot = reinterpret_cast<std::intptr_t>(h);
    return std::move(f);
}

// Full control for the current user, SYSTEM and the Administrators alone, and nothing
// inherited from the folders above: what Windows gives a user's profile folders, so that a
// data folder elsewhere (D:\Sorvala) is not readable by the other users of the PC. A folder
// passes these entries on to the files and folders made in it.
struct PrivateDescriptor {
    std::vector<std::uint8_t> token_user;
    BYTE system[SECURITY_MAX_SID_SIZE] = {};
    BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
    std::vector<std::uint8_t> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    PACL dacl() { return reinterpret_cast<PACL>(acl.data()); }
    PSID user() { return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid; }
    // One of the three whom the descriptor lets in.
    bool is_own(PSID sid) {
        return ::EqualSid(sid, user()) || ::EqualSid(sid, system) || ::EqualSid(sid, administrators);
    }
};

sv::expected<std::unique_ptr<PrivateDescriptor>, std::error_code> private_descriptor(bool folder) {
    auto d = std::make_unique<PrivateDescriptor>();
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sv::unexpected(last_error());
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    d->token_user.resize(size);
    const bool have_user = size != 0 && ::GetTokenInformation(token, TokenUser, d->token_user.data(), size, &size);
    const std::error_code token_error = have_user ? std::error_code() : last_error();
    ::CloseHandle(token);
    if (!have_user) return sv::unexpected(token_error);
    DWORD system_size = sizeof d->system, administrators_size = sizeof d->administrators;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, d->system, &system_size) ||
        !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, d->administrators, &administrators_size))
        return sv::unexpected(last_error());
    const PSID sids[] = {reinterpret_cast<TOKEN_USER*>(d->token_user.data())->User.Sid, d->system, d->administrators};
    DWORD acl_size = sizeof(ACL);
    for (const PSID sid : sids) acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    d->acl.resize(acl_size);
    if (!::InitializeAcl(d->dacl(), acl_size, ACL_REVISION)) return sv::unexpected(last_error());
    const DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    for (const PSID sid : sids)
        if (!::AddAccessAllowedAceEx(d->dacl(), ACL_REVISION, inherit, FILE_ALL_ACCESS, sid))
            return sv::unexpected(last_error());
    if (!::InitializeSecurityDescriptor(&d->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&d->descriptor, TRUE, d->dacl(), FALSE) ||
        !::SetSecurityDescriptorControl(&d->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return sv::unexpected(last_error());
    d->attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &d->descriptor, FALSE};
    return d;
}

// Whether what was opened (with FILE_FLAG_OPEN_REPARSE_POINT) is a link or another reparse
// point rather than a plain file.
bool is_reparse_point(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether the volume of the open file keeps permissions; true when the system cannot tell, so
// that the descriptor is tried.
bool keeps_permissions(HANDLE h) {
    DWORD flags = 0;
    if (!::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return true;
    return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// The private descriptor set on an open file (which needs WRITE_DAC); left as it is where the
// volume keeps no permissions or the system refuses them.
Privacy make_private(HANDLE h, PrivateDescriptor& descriptor) {
    if (!keeps_permissions(h)) return Privacy::NotPossible;
    if (!::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   &descriptor.descriptor))
        return Privacy::NotPossible;
    return Privacy::Private;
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
                                                                     bool owner_only) {
    const bool append = how == Write::Append;
    // FILE_APPEND_DATA without FILE_WRITE_DATA puts every write at the end.
    const DWORD access = append ? (FILE_APPEND_DATA | SYNCHRONIZE) : GENERIC_WRITE;
    // Another process may read the log or the settings while the host writes them.
    const DWORD share = FILE_SHARE_READ | (append ? FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0);
    // A planted reparse point is opened as itself, not followed, and then refused.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (append ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const DWORD disposition = append ? OPEN_ALWAYS : CREATE_ALWAYS;
    const std::wstring wide = win32::long_path(path);
    std::unique_ptr<PrivateDescriptor> private_to_user;
    if (owner_only) {
        if (auto made = private_descriptor(false)) private_to_user = std::move(*made);
    }
    // A file made here takes the private descriptor at once. One that was there before keeps
    // its own on an open, so it is set again through the handle, which needs WRITE_DAC; where
    // the user may write the file but not change who may read it (some shares), the file is
    // opened without, and stays as it is.
    HANDLE h = INVALID_HANDLE_VALUE;
    bool may_set = private_to_user != nullptr;
    if (may_set) {
        h = ::CreateFileW(wide.c_str(), access | WRITE_DAC, share, &private_to_user->attributes, disposition, flags,
                          nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) may_set = false;
    }
    if (h == INVALID_HANDLE_VALUE) {
        if (may_set) return sv::unexpected(last_error());
        h = ::CreateFileW(wide.c_str(), access, share, private_to_user ? &private_to_user->attributes : nullptr,
                          disposition, flags, nullptr);
    }
    LocalFile f;
    auto result = opened(h, f.handle_, std::move(f));
    if (!result) return result;
    if (!append && is_reparse_point(as_handle(result->handle_)))
        return sv::unexpected(std::error_code(ERROR_CANT_ACCESS_FILE, std::system_category()));
    if (owner_only)
        result->privacy_ = may_set ? make_private(as_handle(result->handle_), *private_to_user) : Privacy::NotPossible;
    return result;
}

sv::expected<Privacy, std::error_code> make_file_private(const std::filesystem::path& path) {
    const HANDLE h =
        ::CreateFileW(win32::long_path(path).c_str(), READ_CONTROL | WRITE_DAC,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_ACCESS_DENIED) return Privacy::NotPossible;
        return sv::unexpected(last_error());
    }
    if (is_reparse_point(h)) {
        ::CloseHandle(h);
        return sv::unexpected(std::error_code(ERROR_CANT_ACCESS_FILE, std::system_category()));
    }
    auto descriptor = private_descriptor(false);
    const Privacy privacy = descriptor ? make_private(h, **descriptor) : Privacy::NotPossible;
    ::CloseHandle(h);
    return privacy;
}

bool folder_open_to_others(const std::filesystem::path& folder) {
    const HANDLE h = ::CreateFileW(win32::long_path(folder).c_str(), READ_CONTROL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool read = keeps_permissions(h) && ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                                nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS;
    ::CloseHandle(h);
    if (!read) return false;
    const auto own = private_descriptor(true);
    bool open = dacl == nullptr;  // no DACL at all: everyone may do everything
    for (DWORD i = 0; !open && own && dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Entries that only pass on to what is made inside do not open the folder itself.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        constexpr ACCESS_MASK READ_OR_WRITE =
            FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ | GENERIC_WRITE | GENERIC_ALL;
        if ((allowed->Mask & READ_OR_WRITE) == 0) continue;
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (!(*own)->is_own(sid)) open = true;
    }
    ::LocalFree(descriptor);
    return open;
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

std::error_code create_folder(const std::filesystem::path& folder, bool owner_only) {
    std::unique_ptr<PrivateDescriptor> private_to_user;
    if (owner_only) {
        auto made = private_descriptor(true);
        if (!made) return made.error();
        private_to_user = std::move(*made);
    }
    if (!::CreateDirectoryW(win32::long_path(folder).c_str(), private_to_user ? &private_to_user->attributes : nullptr))
        return last_error();
    return {};
}

namespace win32 {
DWORD move_despite_readers(const std::function<DWORD()>& move, const std::function<void(DWORD)>& pause) {
    DWORD error = move();
    for (const DWORD pause_ms : REPLACE_RETRY_PAUSES_MS) {
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
        pause(pause_ms);
        error = move();
    }
    return error;
}
}  // namespace win32

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::wstring source = win32::long_path(from);
    const std::wstring target = win32::long_path(to);
    const DWORD error = win32::move_despite_readers(
        [&]() -> DWORD {
            if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return 0;
            return ::GetLastError();
        },
        [](DWORD ms) { ::Sleep(ms); });
    if (error != 0) return {static_cast<int>(error), std::system_category()};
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
