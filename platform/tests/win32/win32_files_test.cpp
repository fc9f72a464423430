// The files port over CreateFileW and its neighbours, on the system's own temporary folder:
// what the download store and the file reader rely on (exclusive create, offsets, the facts
// of an open file, a move that never replaces, sharing while open), paths beyond MAX_PATH,
// the long form that every path is given to the calls in, and the private descriptor of what
// the program keeps "owner only", read back with GetSecurityInfo.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "long_path.hpp"
#include "replace_retry.hpp"
#include "sv-platform/disk.hpp"
#include "sv-platform/file_io.hpp"
#include "sv-platform/files.hpp"
#include "sv-platform/path_text.hpp"

namespace sv::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> span_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class Scratch {
public:
    Scratch() {
        path_ = fs::temp_directory_path() /
                ("sv-files-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64()));
        fs::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }
    // A new file that holds its own name.
    void write(const std::string& name) const {
        auto f = create_new_file(path_ / name);
        ASSERT_TRUE(f);
        ASSERT_TRUE(write_file_at(*f, 0, span_of(name)));
    }

private:
    fs::path path_;
};

TEST(Win32Files, CreateIsExclusiveAndWritesAndReadsAtOffsets) {
    Scratch dir;
    auto file = create_new_file(dir / "part");
    ASSERT_TRUE(file) << file.error().text;
    auto again = create_new_file(dir / "part");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().already_exists);
    EXPECT_EQ(again.error().code, static_cast<std::uint32_t>(ERROR_FILE_EXISTS));
    EXPECT_NE(again.error().text.find("(0x00000050)"), std::string::npos) << again.error().text;

    // Chunks out of order, as a transfer writes them; the gap reads as zeros.
    ASSERT_TRUE(write_file_at(*file, 6, span_of("world")));
    ASSERT_TRUE(write_file_at(*file, 0, span_of("hello")));
    ASSERT_TRUE(flush_file(*file));
    auto facts = open_file_facts(*file);
    ASSERT_TRUE(facts) << facts.error().text;
    EXPECT_EQ(facts->size, 11u);
    EXPECT_TRUE(facts->regular);
    EXPECT_FALSE(facts->directory);
    EXPECT_FALSE(facts->reparse_tag);

    std::array<std::uint8_t, 16> out{};
    auto got = read_file_at(*file, 0, out);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(*got, 11u);  // fewer only at the end of the file
    EXPECT_EQ(std::string(out.begin(), out.begin() + 11), std::string("hello\0world", 11));
    auto tail = read_file_at(*file, 9, std::span(out).first(4));
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, 2u);
    auto past = read_file_at(*file, 40, out);
    ASSERT_TRUE(past);
    EXPECT_EQ(*past, 0u);
}

TEST(Win32Files, AFileBeingWrittenCanBeReadAndDeletedByOthers) {
    Scratch dir;
    auto writing = create_new_file(dir / "shared");
    ASSERT_TRUE(writing) << writing.error().text;
    ASSERT_TRUE(write_file_at(*writing, 0, span_of("abc")));
    auto reading = open_file_for_reading(dir / "shared");
    ASSERT_TRUE(reading) << reading.error().text;
    std::array<std::uint8_t, 3> out{};
    auto got = read_file_at(*reading, 0, out);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
    reading->close();
    // Shared for deletion: a discarded transfer's file goes while its handle is still open.
    EXPECT_TRUE(delete_file(dir / "shared"));
    writing->close();
    EXPECT_FALSE(fs::exists(dir / "shared"));

    auto missing = open_file_for_reading(dir / "never");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found);
    auto gone = delete_file(dir / "never");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().not_found);
}

TEST(Win32Files, MoveNeverReplacesAndFoldersOpenAsFolders) {
    Scratch dir;
    for (const char* name : {"a", "b"}) ASSERT_NO_FATAL_FAILURE(dir.write(name));
    auto onto = move_file_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(onto);
    EXPECT_TRUE(onto.error().already_exists);
    EXPECT_TRUE(fs::exists(dir / "a"));
    EXPECT_EQ(fs::file_size(dir / "b"), 1u);
    ASSERT_TRUE(move_file_no_replace(dir / "a", dir / "c"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_TRUE(fs::exists(dir / "c"));

    ASSERT_TRUE(create_folders(dir / "x" / "y" / "z"));
    EXPECT_TRUE(create_folders(dir / "x" / "y"));  // an existing folder is success
    auto names = list_folder(dir.path());
    ASSERT_TRUE(names) << names.error().text;
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "c", "x"}));
    // A file where a folder must go is refused.
    EXPECT_FALSE(create_folders(dir / "b" / "inner"));

    auto folder = open_file_for_reading(dir / "x");
    ASSERT_TRUE(folder) << folder.error().text;
    auto facts = open_file_facts(*folder);
    ASSERT_TRUE(facts) << facts.error().text;
    EXPECT_TRUE(facts->directory);
    EXPECT_FALSE(facts->regular);
}

// A replacement held up by a reader is tried again after each pause while it fails with a
// sharing violation or access denied, and no longer once it moves or fails otherwise.
TEST(Win32Files, AReplacementIsTriedAgainWhileAReaderHoldsTheFile) {
    struct Case {
        const char* name;
        std::vector<DWORD> results;  // what each try gives; past the end, the last again
        DWORD expected;
        std::vector<DWORD> pauses;
    };
    const std::vector<Case> cases{
        {"moves at once", {0}, 0, {}},
        {"let go after two tries", {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, 0}, 0, {10, 20}},
        {"held throughout", {ERROR_SHARING_VIOLATION}, ERROR_SHARING_VIOLATION, {10, 20, 40, 60, 70}},
        {"another error stands at once", {ERROR_PATH_NOT_FOUND}, ERROR_PATH_NOT_FOUND, {}},
        {"another error after a held try", {ERROR_ACCESS_DENIED, ERROR_DISK_FULL}, ERROR_DISK_FULL, {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t tries = 0;
        std::vector<DWORD> pauses;
        const DWORD error =
            win32::move_despite_readers([&] { return c.results[std::min(tries++, c.results.size() - 1)]; },
                                        [&](DWORD ms) { pauses.push_back(ms); });
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(tries, c.pauses.size() + 1);
    }
}

// The real call, with the file being replaced held open without FILE_SHARE_DELETE: the
// replacement waits the pauses out and then gives the reader's error, leaving both files as
// they were; once the reader lets go, it lands.
TEST(Win32Files, AReplacementHeldThroughoutGivesTheReadersErrorAfterThePauses) {
    Scratch dir;
    for (const char* name : {"store", "store.tmp"}) ASSERT_NO_FATAL_FAILURE(dir.write(name));
    HANDLE reader = ::CreateFileW(win32::long_path(dir / "store").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const auto started = std::chrono::steady_clock::now();
    const std::error_code held = replace_file(dir / "store.tmp", dir / "store");
    const auto took = std::chrono::steady_clock::now() - started;
    ::CloseHandle(reader);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held.value() == ERROR_SHARING_VIOLATION || held.value() == ERROR_ACCESS_DENIED) << held.value();
    // The pauses are 200 ms; Sleep may cut one short by the clock's granularity.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_EQ(fs::file_size(dir / "store"), 5u);
    EXPECT_TRUE(fs::exists(dir / "store.tmp"));

    EXPECT_FALSE(replace_file(dir / "store.tmp", dir / "store"));
    EXPECT_EQ(fs::file_size(dir / "store"), 9u);
    EXPECT_FALSE(fs::exists(dir / "store.tmp"));
}

// The current folder for the life of the object.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) {
        wchar_t buffer[MAX_PATH * 4] = {};
        const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(std::size(buffer)), buffer);
        before_.assign(buffer, n);
        EXPECT_TRUE(::SetCurrentDirectoryW(folder.c_str()));
    }
    ~InFolder() { ::SetCurrentDirectoryW(before_.c_str()); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

    // The current folder as the system gives it.
    static std::wstring current() {
        wchar_t buffer[MAX_PATH * 4] = {};
        const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(std::size(buffer)), buffer);
        return std::wstring(buffer, n);
    }

private:
    std::wstring before_;
};

TEST(Win32LongPath, EveryPathBecomesAbsoluteAndPrefixed) {
    Scratch dir;
    const InFolder in(dir.path());
    const std::wstring here = InFolder::current();
    ASSERT_GE(here.size(), 3u);
    ASSERT_EQ(here[1], L':');
    const std::wstring drive = here.substr(0, 2);
    const std::wstring long_name(300, L'n');
    struct Case {
        const char* what;
        std::wstring path;
        std::wstring expected;
        bool folder = false;  // long_folder_path: ends in one backslash, whatever it had
    };
    constexpr bool FOLDER = true;
    const Case cases[] = {
        {"drive", L"C:\\Users\\Jos\u00e9\\Downloads\\a.txt", L"\\\\?\\C:\\Users\\Jos\u00e9\\Downloads\\a.txt"},
        {"forward slashes", L"C:/Users/x/Downloads/a.txt", L"\\\\?\\C:\\Users\\x\\Downloads\\a.txt"},
        {"mixed slashes", L"C:\\Users/x\\a.txt", L"\\\\?\\C:\\Users\\x\\a.txt"},
        {"dot-dot and dot parts", L"C:\\a\\b\\..\\c\\.\\d.txt", L"\\\\?\\C:\\a\\c\\d.txt"},
        {"dot-dot above the root", L"C:\\..\\..\\e.txt", L"\\\\?\\C:\\e.txt"},
        {"share", L"\\\\server\\share\\dir\\f.txt", L"\\\\?\\UNC\\server\\share\\dir\\f.txt"},
        {"share with forward slashes", L"//server/share/f.txt", L"\\\\?\\UNC\\server\\share\\f.txt"},
        {"share with dot-dot", L"\\\\server\\share\\a\\..\\g.txt", L"\\\\?\\UNC\\server\\share\\g.txt"},
        {"already prefixed", L"\\\\?\\C:\\a\\..\\b.txt", L"\\\\?\\C:\\a\\..\\b.txt"},
        {"already prefixed share", L"\\\\?\\UNC\\s\\sh\\f.txt", L"\\\\?\\UNC\\s\\sh\\f.txt"},
        {"device", L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
        {"relative", L"sub\\f.txt", L"\\\\?\\" + here + L"\\sub\\f.txt"},
        {"relative with dot-dot", L"sub\\..\\g.txt", L"\\\\?\\" + here + L"\\g.txt"},
        {"relative to the drive's root", L"\\top\\h.txt", L"\\\\?\\" + drive + L"\\top\\h.txt"},
        {"beyond MAX_PATH", L"C:\\d\\" + long_name + L"\\" + long_name,
         L"\\\\?\\C:\\d\\" + long_name + L"\\" + long_name},
        {"empty", L"", L""},
        {"folder", L"C:\\Users\\x\\Downloads", L"\\\\?\\C:\\Users\\x\\Downloads\\", FOLDER},
        {"folder with its backslash", L"C:\\Users\\x\\", L"\\\\?\\C:\\Users\\x\\", FOLDER},
        {"folder: drive root", L"C:\\", L"\\\\?\\C:\\", FOLDER},
        {"folder: share root", L"\\\\server\\share", L"\\\\?\\UNC\\server\\share\\", FOLDER},
        {"folder: share with forward slashes", L"//server/share/dir/", L"\\\\?\\UNC\\server\\share\\dir\\", FOLDER},
        {"folder: already prefixed", L"\\\\?\\C:\\d", L"\\\\?\\C:\\d\\", FOLDER},
        {"folder: empty", L"", L"", FOLDER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path(c.path);
        EXPECT_EQ(c.folder ? win32::long_folder_path(path) : win32::long_path(path), c.expected);
    }
}

// A folder of 120 characters and names of 200: the whole path is past MAX_PATH, and every
// call of the files port, of the files the program keeps, and of the attributes reaches it.
TEST(Win32Files, EveryCallReachesPathsPastMaxPath) {
    Scratch dir;
    const fs::path folder = dir.path() / std::string(60, 'f') / std::string(60, 'g');
    const std::string name = std::string(196, 'n') + ".txt";
    const std::string moved = std::string(196, 'm') + ".txt";
    ASSERT_GT((folder / name).native().size(), 300u);

    ASSERT_TRUE(create_folders(folder));
    EXPECT_TRUE(file_attributes(folder).value_or(FileAttributes{}).directory);
    EXPECT_TRUE(disk_free_bytes_available(folder).has_value());
    auto file = create_new_file(folder / name);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(write_file_at(*file, 0, span_of("long way")));
    ASSERT_TRUE(flush_file(*file));
    file->close();
    ASSERT_TRUE(move_file_no_replace(folder / name, folder / moved));
    auto names = list_folder(folder);
    ASSERT_TRUE(names) << names.error().text;
    EXPECT_EQ(*names, std::vector<std::string>{moved});
    auto reading = open_file_for_reading(folder / moved);
    ASSERT_TRUE(reading) << reading.error().text;
    std::array<std::uint8_t, 16> out{};
    auto got = read_file_at(*reading, 0, out);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(out.begin(), out.begin() + *got), "long way");
    reading->close();
    const auto attributes = file_attributes(folder / moved);
    ASSERT_TRUE(attributes);
    EXPECT_FALSE(attributes->directory);
    ASSERT_TRUE(delete_file(folder / moved));
    EXPECT_FALSE(file_attributes(folder / moved));

    // The files the program rewrites: a temporary file replacing the kept one.
    const fs::path kept = folder / (std::string(190, 'k') + ".txt"),
                   temporary = folder / (std::string(190, 't') + ".tmp");
    EXPECT_FALSE(create_folder(folder / std::string(150, 'h'), false));
    {
        auto writing = LocalFile::open_for_writing(temporary, LocalFile::Write::Truncate, false);
        ASSERT_TRUE(writing) << writing.error().message();
        EXPECT_FALSE(writing->write_all(span_of("kept")));
    }
    EXPECT_FALSE(replace_file(temporary, kept));
    auto again = LocalFile::open_for_reading(kept);
    ASSERT_TRUE(again) << again.error().message();
    const auto facts = again->facts();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->size, 4u);
    again->close();

    // The scratch folder's own removal does not reach this far.
    EXPECT_TRUE(delete_file(kept));
    for (const fs::path& made : {folder / std::string(150, 'h'), folder, folder.parent_path()})
        EXPECT_TRUE(::RemoveDirectoryW(win32::long_path(made).c_str())) << ::GetLastError();
}

// What GetSecurityInfo reads back of a file or folder: the DACL's protection and its entries.
struct ReadDacl {
    bool read = false;
    bool protected_from_inheritance = false;
    struct Entry {
        BYTE type = 0;
        BYTE flags = 0;
        ACCESS_MASK mask = 0;
        std::string sid;  // S-1-5-...
    };
    std::vector<Entry> entries;
};

ReadDacl read_dacl(const fs::path& path) {
    ReadDacl out;
    const HANDLE h = ::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD r =
        ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
    ::CloseHandle(h);
    if (r != ERROR_SUCCESS) return out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    out.read = ::GetSecurityDescriptorControl(sd, &control, &revision) != FALSE && dacl != nullptr;
    out.protected_from_inheritance = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        ReadDacl::Entry e{header->AceType, header->AceFlags, 0, {}};
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            e.mask = allowed->Mask;
            LPSTR text = nullptr;
            if (::ConvertSidToStringSidA(const_cast<DWORD*>(&allowed->SidStart), &text)) {
                e.sid = text;
                ::LocalFree(text);
            }
        }
        out.entries.push_back(e);
    }
    ::LocalFree(sd);
    return out;
}

std::string current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::vector<std::uint8_t> buffer(512);
    DWORD size = 0;
    std::string sid;
    if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        LPSTR text = nullptr;
        if (::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            sid = text;
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return sid;
}

// Wine keeps of a descriptor only what the file's Unix mode can carry (it reads back the
// owner's and SYSTEM's entries, and Everyone's for what others may read), not the
// protection flag nor the Administrators' entry; Windows keeps it whole.
bool system_keeps_whole_descriptors() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

// Full control for the user, SYSTEM (S-1-5-18) and the Administrators (S-1-5-32-544) alone,
// each with the inheritance flags given, and protected from the entries of the folders above;
// under Wine, what it keeps of that: the user's full control and no entry for anyone else.
void expect_private(const fs::path& path, BYTE flags) {
    SCOPED_TRACE(path_to_utf8(path));
    const ReadDacl dacl = read_dacl(path);
    ASSERT_TRUE(dacl.read);
    const std::string user = current_user_sid();
    ASSERT_FALSE(user.empty());
    std::vector<std::string> expected{user, "S-1-5-18", "S-1-5-32-544"};
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> sids;
    bool user_has_full_control = false;
    for (const ReadDacl::Entry& e : dacl.entries) {
        EXPECT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE) << e.sid;
        EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), e.sid)) << e.sid << " may reach it";
        if (e.sid == user && (e.mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) user_has_full_control = true;
        sids.push_back(e.sid);
    }
    EXPECT_TRUE(user_has_full_control);
    if (!system_keeps_whole_descriptors()) return;
    EXPECT_TRUE(dacl.protected_from_inheritance);
    for (const ReadDacl::Entry& e : dacl.entries) {
        EXPECT_EQ(e.flags, flags) << e.sid;
        EXPECT_EQ(e.mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << e.sid;
    }
    std::sort(sids.begin(), sids.end());
    EXPECT_EQ(sids, expected);
}

// What tells a file or folder open to others from a private one, as the system keeps it.
bool open_to_others(const fs::path& path) {
    const ReadDacl dacl = read_dacl(path);
    if (system_keeps_whole_descriptors()) return !dacl.protected_from_inheritance;
    return std::any_of(dacl.entries.begin(), dacl.entries.end(),
                       [](const ReadDacl::Entry& e) { return e.sid == "S-1-1-0"; });
}

TEST(Win32LocalFiles, OwnerOnlyFoldersAndFilesAreTheUsersSystemsAndAdministratorsAlone) {
    Scratch dir;
    const fs::path folder = dir / "data";
    ASSERT_FALSE(create_folder(folder, true));
    expect_private(folder, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);

    // New files of each kind the program writes: the log (appended) and the store (rewritten).
    for (const auto how : {LocalFile::Write::Append, LocalFile::Write::Truncate}) {
        const fs::path file = folder / (how == LocalFile::Write::Append ? "host.log" : "host.tmp");
        auto opened = LocalFile::open_for_writing(file, how, true);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_FALSE(opened->write_all(span_of("x")));
        opened->close();
        expect_private(file, 0);
    }

    // A file that was there before, open to everyone, is made private again when it is
    // emptied to be written afresh.
    const fs::path shared_folder = dir / "shared";
    ASSERT_FALSE(create_folder(shared_folder, false));
    const fs::path before = shared_folder / "host.tmp";
    {
        auto plain = LocalFile::open_for_writing(before, LocalFile::Write::Truncate, false);
        ASSERT_TRUE(plain) << plain.error().message();
    }
    EXPECT_TRUE(open_to_others(before));
    EXPECT_TRUE(open_to_others(shared_folder));
    {
        auto again = LocalFile::open_for_writing(before, LocalFile::Write::Truncate, true);
        ASSERT_TRUE(again) << again.error().message();
    }
    expect_private(before, 0);
}

// What an earlier build left open to everyone is made private by each way the program opens
// its files: appended to (the log), or made private where it lies (the settings, the store);
// a link is refused. The folder itself is only looked at.
TEST(Win32LocalFiles, FilesThatWereThereBeforeAreMadePrivateAndAnOpenFolderIsSeen) {
    Scratch dir;
    const fs::path shared_folder = dir / "shared";
    ASSERT_FALSE(create_folder(shared_folder, false));
    const auto plain_file = [&](const char* name) {
        const fs::path file = shared_folder / name;
        auto made = LocalFile::open_for_writing(file, LocalFile::Write::Truncate, false);
        EXPECT_TRUE(made) << made.error().message();
        if (made) {
            EXPECT_EQ(made->privacy(), Privacy::NotAsked);
        }
        EXPECT_TRUE(open_to_others(file));
        return file;
    };
    const fs::path log = plain_file("host.log");
    {
        auto appended = LocalFile::open_for_writing(log, LocalFile::Write::Append, true);
        ASSERT_TRUE(appended) << appended.error().message();
        EXPECT_EQ(appended->privacy(), Privacy::Private);
        EXPECT_FALSE(appended->write_all(span_of("line\n")));
    }
    expect_private(log, 0);
    const fs::path settings = plain_file("host-settings.txt");
    EXPECT_EQ(make_file_private(settings), Privacy::Private);
    expect_private(settings, 0);
    const auto missing = make_file_private(shared_folder / "host.dpapi");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));

    EXPECT_TRUE(folder_open_to_others(shared_folder));
    const fs::path own = dir / "own";
    ASSERT_FALSE(create_folder(own, true));
    EXPECT_FALSE(folder_open_to_others(own));
    EXPECT_FALSE(folder_open_to_others(dir / "missing"));
}

}  // namespace
}  // namespace sv::platform
