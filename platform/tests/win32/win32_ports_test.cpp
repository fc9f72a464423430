// The Windows side of the ports, run under Wine: DPAPI, the HKCU registry, the named mutex
// seen from a second process, known folders, free space, thread names and the Winsock
// behaviour the host relies on.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sv-platform/data_protection.hpp"
#include "sv-platform/disk.hpp"
#include "sv-platform/known_folders.hpp"
#include "sv-platform/registry.hpp"
#include "sv-platform/single_instance.hpp"
#include "sv-platform/thread_name.hpp"
#include "sv-platform/udp.hpp"

namespace sv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the characters without a terminator, so the sizes and comparisons below cover the text
// alone.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// ---------------------------------------------------------------- data protection

TEST(Win32DataProtection, SealsForTheUserAndRefusesAnotherEntropyOrAChangedBlob) {
    const UserDataProtection dpapi = UserDataProtection::for_current_user();
    const auto plain = bytes_of("identity secret and paired devices");
    const auto entropy = bytes_of("Sorvala.Host");
    // The entropy is not stored for the caller: the same bytes have to be given again to open the
    // blob.
    const DataBlobResult sealed = dpapi.protect(plain, entropy);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
    EXPECT_NE(*sealed, plain);

    const DataBlobResult opened = dpapi.unprotect(*sealed, entropy);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(*opened, plain);

    // Wrong entropy: ERROR_INVALID_DATA (13), with the system's text.
    ::SetLastError(0);
    // The last error was set to 0 just before, so the 13 read below comes from this call and not
    // from an earlier one.
    const DataBlobResult wrong = dpapi.unprotect(*sealed, bytes_of("another"));
    EXPECT_FALSE(wrong.has_value());
    EXPECT_EQ(::GetLastError(), 13u);
    EXPECT_FALSE(wrong.error().text.empty());

    auto changed = *sealed;
    // Flipping one bit changes the byte whatever its value was, so the blob is sure to differ from
    // the sealed one.
    changed[changed.size() - 1] ^= 0x40;  // in the signature
    EXPECT_FALSE(dpapi.unprotect(changed, entropy).has_value());
}

// Empty entropy has to work in both directions, and a blob sealed without any must not open when
// some is given.
TEST(Win32DataProtection, NoEntropyIsNotSomeEntropy) {
    const UserDataProtection dpapi = UserDataProtection::for_current_user();
    const auto plain = bytes_of("x");
    const DataBlobResult sealed = dpapi.protect(plain, {});
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
    const DataBlobResult opened = dpapi.unprotect(*sealed, {});
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(*opened, plain);
    EXPECT_FALSE(dpapi.unprotect(*sealed, bytes_of("Sorvala.Host")).has_value());
}

// ---------------------------------------------------------------- registry

constexpr std::u16string_view TEST_KEY = u"Software\\Sorvala\\PortTest";

// The steps build on each other: the values written first are read, misread on purpose and then
// deleted, so their order matters.
TEST(Win32Registry, CreateSetGetDeleteAndMissingValues) {
    UserRegistry& reg = UserRegistry::current_user();
    RegKey key;
    RegDisposition how{};
    // The handle is opened for writing and querying values only. The reads and deletions further
    // down name the key by its path and need no open handle.
    ASSERT_EQ(reg.create_key(TEST_KEY, kRegOptionNonVolatile, kKeySetValue | kKeyQueryValue, &key, &how),
              kErrorSuccess);
    const std::u16string text = u"\"C:\\Program Files\\Sorvala\\sorvala-host.exe\" --background";
    // The size is in bytes and includes the terminator: the text has 56 characters, so (56 + 1) *
    // 2 = 114.
    ASSERT_EQ(reg.set_value(key, u"Sorvala Host", RegType::Sz, text.c_str(),
                            static_cast<std::uint32_t>((text.size() + 1) * sizeof(char16_t))),
              kErrorSuccess);
    const std::uint8_t approved[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(reg.set_value(key, u"Approved", RegType::Binary, approved, sizeof approved), kErrorSuccess);
    EXPECT_EQ(reg.close_key(key), kErrorSuccess);

    // Size query, then the value, NUL-terminated.
    std::uint32_t size = 0;
    RegType type{};
    // With no buffer the call succeeds and only reports the size, 114 bytes.
    ASSERT_EQ(reg.get_value(TEST_KEY, u"Sorvala Host", kRrfRtRegSz, &type, nullptr, &size), kErrorSuccess);
    EXPECT_EQ(size, (text.size() + 1) * sizeof(char16_t));
    // Room for 57 characters, the terminator among them, which is why the comparison below adds a
    // NUL to the text.
    std::u16string back(size / sizeof(char16_t), u'\0');
    ASSERT_EQ(reg.get_value(TEST_KEY, u"Sorvala Host", kRrfRtRegSz, &type, back.data(), &size), kErrorSuccess);
    EXPECT_EQ(type, RegType::Sz);
    EXPECT_EQ(back, text + u'\0');

    // A buffer too small, and a type outside the filter.
    std::uint32_t small = 4;
    // Two char16_t are the 4 bytes that small announces, far below the 114 needed.
    char16_t tiny[2];
    EXPECT_EQ(reg.get_value(TEST_KEY, u"Sorvala Host", kRrfRtRegSz, nullptr, tiny, &small), kErrorMoreData);
    std::uint32_t bsize = sizeof approved;
    std::uint8_t bin[12];
    // The buffer is large enough for the 12 bytes, so the type filter alone is what makes this
    // fail.
    EXPECT_EQ(reg.get_value(TEST_KEY, u"Approved", kRrfRtRegSz, nullptr, bin, &bsize), kErrorUnsupportedType);
    // The size is both input and output, so it is set again before the next read and does not rely
    // on what the failed call left there.
    bsize = sizeof bin;
    ASSERT_EQ(reg.get_value(TEST_KEY, u"Approved", kRrfRtRegBinary, &type, bin, &bsize), kErrorSuccess);
    EXPECT_EQ(bsize, sizeof approved);
    EXPECT_EQ(bin[0], 2);

    // Deleting: done once; after that (and for a key that never was) "not found", which the
    // sign-in code counts as done.
    EXPECT_EQ(reg.delete_key_value(TEST_KEY, u"Sorvala Host"), kErrorSuccess);
    EXPECT_EQ(reg.delete_key_value(TEST_KEY, u"Sorvala Host"), kErrorFileNotFound);
    // Reading a deleted value gives the same code as deleting it again, even with no type filter.
    EXPECT_EQ(reg.get_value(TEST_KEY, u"Sorvala Host", kRrfRtAny, nullptr, nullptr, &size), kErrorFileNotFound);
    EXPECT_EQ(reg.delete_key_value(u"Software\\Sorvala\\NoSuchKey", u"x"), kErrorFileNotFound);
    EXPECT_EQ(reg.delete_key_value(TEST_KEY, u"Approved"), kErrorSuccess);
    EXPECT_FALSE(reg_error_message(kErrorFileNotFound).empty());
}

// ---------------------------------------------------------------- single instance

// A second process of this test program takes the mutex and answers with its outcome as
// the exit code (see main below).
constexpr const char* MUTEX_NAME = "Local\\Sorvala.Host.PortTest";

// Starts this same executable with the switch that main looks for, waits up to a minute and
// returns its exit code.
DWORD run_second_instance() {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The quotes keep a path with spaces in one piece. The string is not const because
    // CreateProcessW may write to the command line it is given.
    std::wstring command = L"\"" + std::wstring(self) + L"\" --second-instance";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 1000;
    ::WaitForSingleObject(process.hProcess, 60000);
    // Stays if the exit code cannot be read, while 1000 above means that the process did not
    // start, so a failed comparison shows which step went wrong.
    DWORD code = 1001;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return code;
}

TEST(Win32SingleInstance, ASecondProcessSeesTheMutexUntilTheFirstClosesIt) {
    CreateMutexResult first = create_named_mutex(MUTEX_NAME);
    ASSERT_EQ(first.outcome, CreateMutexResult::Outcome::Created) << first.error;
    ASSERT_TRUE(first.handle.valid());
    // The first handle is still open at this point, so the child finds the name in use.
    EXPECT_EQ(run_second_instance(), static_cast<DWORD>(CreateMutexResult::Outcome::AlreadyExists));
    // A named mutex lives as long as some handle to it is open. The child's handle went with its
    // process, so closing this one frees the name and the next child creates it anew.
    first.handle.close();
    EXPECT_FALSE(first.handle.valid());
    EXPECT_EQ(run_second_instance(), static_cast<DWORD>(CreateMutexResult::Outcome::Created));
}

// ---------------------------------------------------------------- known folders and disk

TEST(Win32KnownFolders, EnvironmentDownloadsTempAndLanguage) {
    // The value is set as UTF-16 and expected back as UTF-8: U+00E8 becomes C3 A8 and U+20AC
    // becomes E2 82 AC.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"SORVALA_PORT_TEST", L"\u00e8 \u20ac"));
    EXPECT_EQ(environment_variable("SORVALA_PORT_TEST"), std::optional<std::string>("\xc3\xa8 \xe2\x82\xac"));
    // Windows returns length 0 for an empty variable and for a missing one, so the two have to be
    // told apart: an empty string here, nullopt after the removal below.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"SORVALA_PORT_TEST", L""));
    EXPECT_EQ(environment_variable("SORVALA_PORT_TEST"), std::optional<std::string>(""));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"SORVALA_PORT_TEST", nullptr));
    EXPECT_EQ(environment_variable("SORVALA_PORT_TEST"), std::nullopt);
    // Long enough to show that a value is not cut at a short fixed buffer such as MAX_PATH.
    const std::string long_value(3000, 'x');
    ASSERT_TRUE(::SetEnvironmentVariableA("SORVALA_PORT_TEST", long_value.c_str()));
    EXPECT_EQ(environment_variable("SORVALA_PORT_TEST"), std::optional<std::string>(long_value));
    ::SetEnvironmentVariableW(L"SORVALA_PORT_TEST", nullptr);

    const auto downloads = downloads_known_folder();
    ASSERT_TRUE(downloads.has_value());
    EXPECT_TRUE(downloads->is_absolute()) << downloads->string();
    EXPECT_EQ(downloads->filename(), "Downloads");

    const fs::path temp = temp_folder();
    EXPECT_TRUE(fs::is_directory(temp)) << temp.string();

    const auto locale = user_ui_locale_name();
    ASSERT_TRUE(locale.has_value());
    // A locale name begins with a language code of at least two letters, as in "en-US".
    EXPECT_GE(locale->size(), 2u);
}

TEST(Win32Disk, FreeSpaceAndAttributes) {
    const fs::path folder = temp_folder() / "sv-disk-test";
    fs::create_directories(folder);
    // The stream is a temporary, so the file is written and closed by the end of this statement
    // and does not stand in the way of remove_all.
    std::ofstream(folder / "file.txt") << "x";

    const auto free = disk_free_bytes_available(folder);
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    // A folder that does not exist gives no value, not a size of zero.
    EXPECT_FALSE(disk_free_bytes_available(folder / "missing" / "deeper").has_value());

    const auto dir = file_attributes(folder);
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->directory);
    // The tag is for reparse points such as junctions and symbolic links, so an ordinary folder
    // has none.
    EXPECT_FALSE(dir->reparse_tag.has_value());
    const auto file = file_attributes(folder / "file.txt");
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->directory);
    EXPECT_FALSE(file_attributes(folder / "missing").has_value());
    fs::remove_all(folder);
}

// ---------------------------------------------------------------- threads and sockets

TEST(Win32ThreadName, TheDescriptionIsSetWhereTheSystemHasIt) {
    using GetFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, so the test program still loads where kernel32 does not export it.
    // The step through void* keeps compilers from warning about a cast between unlike function
    // types.
    const auto get = reinterpret_cast<GetFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    // Called before the skip, so setting a name is exercised even on a system where it cannot be
    // read back.
    set_current_thread_name("sv-host-udp6");
    if (get == nullptr) GTEST_SKIP() << "this system has no thread descriptions";
    PWSTR name = nullptr;
    ASSERT_TRUE(SUCCEEDED(get(::GetCurrentThread(), &name)));
    EXPECT_EQ(std::wstring(name), L"sv-host-udp6");
    ::LocalFree(name);
}

// WSAEACCES is the port itself refused (a range Hyper-V, WSL or Docker reserve, a socket of
// another program's with SO_EXCLUSIVEADDRUSE), named apart from a port another program holds;
// Wine has no reserved ranges, so the codes are what is checked here.
TEST(Win32Udp, AccessDeniedIsARefusedPortAndAddressInUseATakenOne) {
    struct Case {
        int code;
        bool in_use;
        bool not_allowed;
    };
    // Each predicate has one code to accept, and the last two rows belong to neither, so other
    // bind failures are not mistaken for a port problem.
    for (const Case c : {Case{WSAEADDRINUSE, true, false}, Case{WSAEACCES, false, true},
                         Case{WSAEAFNOSUPPORT, false, false}, Case{WSAEADDRNOTAVAIL, false, false}}) {
        const std::error_code error(c.code, std::system_category());
        EXPECT_EQ(address_in_use(error), c.in_use) << c.code;
        EXPECT_EQ(address_not_allowed(error), c.not_allowed) << c.code;
    }
    // The same meaning in the generic category does not count: only the Winsock code says that the
    // port was refused.
    EXPECT_FALSE(address_not_allowed(std::make_error_code(std::errc::permission_denied)));
}

TEST(Win32Udp, TheIpv6AnyAddressIsIpv6OnlyByDefault) {
    auto v6 = UdpSocket::open(IpFamily::V6);
    ASSERT_TRUE(v6.has_value());
    IpEndpoint any6;
    any6.family = IpFamily::V6;
    // bind returns an error code, so false means success.
    ASSERT_FALSE(v6->bind(any6));
    auto v4 = UdpSocket::open(IpFamily::V4);
    ASSERT_TRUE(v4.has_value());
    IpEndpoint any4;
    // The IPv4 socket asks for the very port the IPv6 one was given. If the IPv6 socket also took
    // IPv4 traffic, this second bind would collide with it.
    any4.port = v6->local_endpoint()->port;
    EXPECT_FALSE(v4->bind(any4)) << "both sockets are bound, as the host expects";
}

}  // namespace
}  // namespace sv::platform

int main(int argc, char** argv) {
    // Checked before GoogleTest starts, so the child process runs no tests and cannot start
    // children of its own.
    if (argc == 2 && std::string(argv[1]) == "--second-instance") {
        auto r = sv::platform::create_named_mutex(sv::platform::MUTEX_NAME);
        // The handle in r stays open until main returns, and the outcome's number becomes the exit
        // code that run_second_instance reads.
        return static_cast<int>(r.outcome);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
