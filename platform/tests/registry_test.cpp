/*
 * Checks a registry kept in a text file by driving UserRegistry through its calls and comparing
 * status codes, bytes and the files left on disk. Every test gets a new temporary folder from the
 * fixture. Values mostly go in through put, which opens, writes and closes a key, and come back
 * through get, which asks for the size before the data. The later tests bypass these calls to look
 * at persistence, permissions, unreadable content, failed writes and the choice of the default
 * path.
 */
#include "sv-platform/registry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace sv::platform;
namespace fs = std::filesystem;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    fs::path dir;
    fs::path file;

    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/sv-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Neither cfg nor sorvala exists yet: the registry has to make them on its first write. A
        // test that writes the file by hand must create them first.
        file = dir / "cfg" / "sorvala" / "registry.txt";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Encodes text as UTF-16 with the low byte first, whatever the host's byte order. With nul
    // set, two zero bytes follow, so "abc" gives 8 bytes, or 6 without them.
    static std::vector<std::uint8_t> wide(std::u16string_view s, bool nul = true) {
        std::vector<std::uint8_t> out;
        for (char16_t c : s) {
            out.push_back(static_cast<std::uint8_t>(c & 0xFF));
            out.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        if (nul) out.insert(out.end(), {0, 0});
        return out;
    }

    // The ASSERT macros need a void function, and a failure leaves put alone: the calling test
    // carries on and fails at its own later checks. The key is created when absent, so callers
    // need no setup.
    static void put(UserRegistry& r, std::u16string_view key, std::u16string_view name, RegType type,
                    const std::vector<std::uint8_t>& data) {
        RegKey k;
        ASSERT_EQ(r.create_key(key, kRegOptionNonVolatile, kKeyRead | kKeySetValue, &k, nullptr), kErrorSuccess);
        ASSERT_EQ(r.set_value(k, name, type, data.data(), static_cast<std::uint32_t>(data.size())), kErrorSuccess);
        ASSERT_EQ(r.close_key(k), kErrorSuccess);
    }

    // Reads in two calls: one with no buffer to learn the size, one to fetch the bytes. When
    // either fails the result is empty and status, if given, holds that call's code, which lets
    // tests tell a missing value from a refused type.
    static std::optional<std::vector<std::uint8_t>> get(UserRegistry& r, std::u16string_view key,
                                                        std::u16string_view name, std::uint32_t flags,
                                                        RegStatus* status = nullptr, RegType* type = nullptr) {
        std::uint32_t size = 0;
        RegStatus s = r.get_value(key, name, flags, type, nullptr, &size);
        if (status) *status = s;
        if (s != kErrorSuccess) return std::nullopt;
        std::vector<std::uint8_t> data(size);
        s = r.get_value(key, name, flags, type, data.data(), &size);
        if (status) *status = s;
        if (s != kErrorSuccess) return std::nullopt;
        // The second call reports its own size, so the buffer is cut to what was delivered.
        data.resize(size);
        return data;
    }

    std::string file_text() const {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

}  // namespace

TEST_F(RegistryTest, CreateSetGetWithSizeQueryAndMoreData) {
    UserRegistry r(file);
    RegKey k;
    RegDisposition d{};
    ASSERT_EQ(r.create_key(u"Software\\Test\\Run", kRegOptionNonVolatile, kKeyRead | kKeySetValue, &k, &d),
              kErrorSuccess);
    // The same variable receives the disposition of later calls, so it has to be checked before
    // the next create_key.
    EXPECT_EQ(d, RegDisposition::CreatedNewKey);
    const auto value = wide(u"hello");
    ASSERT_EQ(r.set_value(k, u"Name", RegType::Sz, value.data(), static_cast<std::uint32_t>(value.size())),
              kErrorSuccess);
    r.close_key(k);
    RegKey again;
    ASSERT_EQ(r.create_key(u"Software\\Test\\Run", kRegOptionNonVolatile, kKeyRead, &again, &d), kErrorSuccess);
    EXPECT_EQ(d, RegDisposition::OpenedExistingKey);
    r.close_key(again);

    std::uint32_t size = 0;
    RegType type{};
    ASSERT_EQ(r.get_value(u"Software\\Test\\Run", u"Name", kRrfRtRegSz, &type, nullptr, &size), kErrorSuccess);
    // Five letters and the NUL make 6 units of 2 bytes, hence 12.
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(type, RegType::Sz);
    std::vector<std::uint8_t> small(4);
    // Size works both ways: going in it is the buffer's capacity, 4, and coming out it is the 12
    // bytes needed, even though the call fails.
    size = 4;
    EXPECT_EQ(r.get_value(u"Software\\Test\\Run", u"Name", kRrfRtRegSz, nullptr, small.data(), &size), kErrorMoreData);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(get(r, u"Software\\Test\\Run", u"Name", kRrfRtRegSz), value);
    // Parents were created along the way.
    RegKey parent;
    ASSERT_EQ(r.create_key(u"Software\\Test", kRegOptionNonVolatile, kKeyRead, &parent, &d), kErrorSuccess);
    EXPECT_EQ(d, RegDisposition::OpenedExistingKey);
}

TEST_F(RegistryTest, ReadRulesTypeFilterTerminationAndCase) {
    UserRegistry r(file);
    // Stored as 6 bytes without a terminator; the string reads below expect 8.
    put(r, u"Software\\K", u"Str", RegType::Sz, wide(u"abc", false));
    put(r, u"Software\\K", u"Bin", RegType::Binary, {1, 2, 3});
    RegStatus s = 0;
    RegType type{};
    // A string stored without its NUL comes back with one.
    EXPECT_EQ(get(r, u"Software\\K", u"Str", kRrfRtRegSz, &s, &type), wide(u"abc"));
    EXPECT_EQ(get(r, u"SOFTWARE\\k", u"str", kRrfRtRegSz), wide(u"abc")) << "names ignore letter case";
    EXPECT_EQ(get(r, u"Software\\K", u"Bin", kRrfRtRegBinary, &s, &type), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(type, RegType::Binary);
    // The value exists but the filter admits only strings, which must give a different code from a
    // value that is absent.
    EXPECT_FALSE(get(r, u"Software\\K", u"Bin", kRrfRtRegSz, &s));
    EXPECT_EQ(s, kErrorUnsupportedType);
    EXPECT_TRUE(get(r, u"Software\\K", u"Bin", kRrfRtAny, &s));
    EXPECT_FALSE(get(r, u"Software\\K", u"Missing", kRrfRtAny, &s));
    EXPECT_EQ(s, kErrorFileNotFound);
    EXPECT_FALSE(get(r, u"Software\\Nowhere", u"Str", kRrfRtAny, &s));
    EXPECT_EQ(s, kErrorFileNotFound);
    // Two separators in a row leave an empty key name between them. That is a malformed path,
    // reported as a bad parameter and not as a key that was not found.
    EXPECT_FALSE(get(r, u"Software\\\\K", u"Str", kRrfRtAny, &s));
    EXPECT_EQ(s, kErrorInvalidParameter);
}

TEST_F(RegistryTest, DeleteValueAndNotFound) {
    UserRegistry r(file);
    EXPECT_EQ(r.delete_key_value(u"Software\\K", u"V"), kErrorFileNotFound) << "no key";
    put(r, u"Software\\K", u"V", RegType::Sz, wide(u"x"));
    // A second value in the same key shows that a delete removes one value and leaves the key in
    // place.
    put(r, u"Software\\K", u"W", RegType::Sz, wide(u"y"));
    EXPECT_EQ(r.delete_key_value(u"software\\k", u"v"), kErrorSuccess);
    EXPECT_EQ(r.delete_key_value(u"Software\\K", u"V"), kErrorFileNotFound) << "no value";
    RegStatus s = 0;
    EXPECT_FALSE(get(r, u"Software\\K", u"V", kRrfRtAny, &s));
    EXPECT_EQ(get(r, u"Software\\K", u"W", kRrfRtAny), wide(u"y")) << "the other value stays";
}

TEST_F(RegistryTest, HandlesNeedTheRightAccess) {
    UserRegistry r(file);
    RegKey k;
    ASSERT_EQ(r.create_key(u"Software\\K", kRegOptionNonVolatile, kKeyRead, &k, nullptr), kErrorSuccess);
    const std::uint8_t b = 1;
    // The handle was opened for reading only, so the write is refused although the key itself was
    // just created.
    EXPECT_EQ(r.set_value(k, u"V", RegType::Binary, &b, 1), kErrorAccessDenied);
    EXPECT_EQ(r.close_key(k), kErrorSuccess);
    // After the close the same call fails for a different reason: the handle is no longer known. A
    // second close is reported too, not ignored.
    EXPECT_EQ(r.set_value(k, u"V", RegType::Binary, &b, 1), kErrorInvalidHandle);
    EXPECT_EQ(r.close_key(k), kErrorInvalidHandle);
}

TEST_F(RegistryTest, StateSurvivesInASafelyWrittenPrivateFile) {
    {
        // The inner scope destroys the writing object first, so what is read afterwards can only
        // come from the file.
        UserRegistry r(file);
        put(r, u"Software\\Run", u"Sorvala Host", RegType::Sz, wide(u"\"C:\\x.exe\" --background"));
    }
    UserRegistry later(file);
    EXPECT_EQ(get(later, u"Software\\Run", u"Sorvala Host", kRrfRtRegSz), wide(u"\"C:\\x.exe\" --background"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: owner only, for
    // the file and for its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
    }
    // A second object on the same file (another process, in effect) sees changes at once.
    UserRegistry other(file);
    EXPECT_EQ(other.delete_key_value(u"Software\\Run", u"Sorvala Host"), kErrorSuccess);
    RegStatus s = 0;
    // This object had already read the value before the other one deleted it. Answering from a
    // copy in memory would fail here.
    EXPECT_FALSE(get(later, u"Software\\Run", u"Sorvala Host", kRrfRtAny, &s));
    EXPECT_EQ(s, kErrorFileNotFound);
}

TEST_F(RegistryTest, CorruptFileReadsEmptyAndIsSetAsideOnTheNextChange) {
    fs::create_directories(file.parent_path());
    // Order matters: the last entry is still on disk after the loop and is compared with the file
    // set aside. That entry is joined from pieces because a NUL inside a plain literal would end
    // the string there.
    const std::vector<std::string> corrupt = {
        "not a registry at all\n",
        "sorvala-registry 1\nK zz\n",
        "sorvala-registry 1\nV 4100 4100 1 00\n",                                     // a value of a key never declared
        "sorvala-registry 1\nK 4100\nV 4100 4200 99 00\n",                            // unknown type
        "sorvala-registry 1\nK 4100\nV 4100 4200 1 0g\n",                             // bad hex
        "sorvala-registry 1\nK 4100\nV 4100 4200 1 00 extra\n",                       // extra field
        std::string("sorvala-registry 1\nK 4100") + std::string(1, '\0') + "\xff\n",  // binary junk
    };
    for (const auto& text : corrupt) {
        {
            // The block closes the stream, and so flushes the text, before the registry looks at
            // the file.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << text;
        }
        UserRegistry r(file);
        RegStatus s = 0;
        EXPECT_FALSE(get(r, u"A", u"B", kRrfRtAny, &s)) << text;
        EXPECT_EQ(s, kErrorFileNotFound) << text;
        EXPECT_EQ(r.delete_key_value(u"A", u"B"), kErrorFileNotFound) << "a delete does not touch it";
        // Neither the read nor the failed delete may rewrite or move the file, since that would
        // lose content someone might still recover.
        EXPECT_EQ(file_text(), text);
    }
    UserRegistry r(file);
    // The first change that has something to store. It has to move the unreadable file away and
    // start a new one.
    put(r, u"Software\\Run", u"V", RegType::Sz, wide(u"on"));
    EXPECT_EQ(get(r, u"Software\\Run", u"V", kRrfRtRegSz), wide(u"on"));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        if (e.path().filename().string().rfind("registry.txt.broken-", 0) == 0) {
            ++aside;
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            EXPECT_EQ(ss.str(), corrupt.back()) << "the unreadable file is kept as it was";
        }
    }
    // One exactly: the seven rounds of reads and deletes set nothing aside, and put's second
    // change, set_value, already finds a valid file.
    EXPECT_EQ(aside, 1);
}

TEST_F(RegistryTest, WriteFailuresReportTheSystemMessage) {
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement. A regular file now stands where the
    // registry needs a folder, which fails even for root, unlike a folder with its permissions
    // removed.
    std::ofstream(dir / "plain-file") << "x";
    UserRegistry r(dir / "plain-file" / "registry.txt");
    RegKey k;
    const RegStatus s = r.create_key(u"Software\\Run", kRegOptionNonVolatile, kKeySetValue, &k, nullptr);
    // Only failure is required, not a particular code, as long as the code has a message.
    EXPECT_NE(s, kErrorSuccess);
    EXPECT_FALSE(reg_error_message(s).empty());
    EXPECT_EQ(reg_error_message(kErrorAccessDenied), "Access is denied.");
    EXPECT_EQ(reg_error_message(kErrorFileNotFound), "The system cannot find the file specified.");
}

TEST_F(RegistryTest, DefaultFileFollowsTheEnvironment) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    // Copies are taken because setenv may invalidate the pointers getenv returned. The optional
    // keeps an unset variable apart from one set to nothing.
    std::vector<Saved> saved;
    for (const char* n : {"SORVALA_REGISTRY_FILE", "XDG_CONFIG_HOME", "HOME"}) {
        const char* v = std::getenv(n);
        saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("SORVALA_REGISTRY_FILE", (dir / "override.txt").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    // All three variables are set here and are then taken away one at a time, which shows the
    // order: the override, then XDG_CONFIG_HOME, then HOME.
    EXPECT_EQ(UserRegistry::default_file(), dir / "override.txt");
    UserRegistry followed;
    EXPECT_EQ(followed.file(), dir / "override.txt");
    put(followed, u"Software\\Run", u"V", RegType::Sz, wide(u"x"));
    EXPECT_TRUE(fs::exists(dir / "override.txt"));
    ::unsetenv("SORVALA_REGISTRY_FILE");
    EXPECT_EQ(UserRegistry::default_file(), dir / "xdg" / "sorvala" / "registry.txt");
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
    // A relative XDG_CONFIG_HOME is passed over as if unset, so the path does not depend on the
    // working directory.
    EXPECT_EQ(UserRegistry::default_file(), dir / "home" / ".config" / "sorvala" / "registry.txt");
    // Reached even after a failed check, because the test body uses only EXPECT, and an ASSERT
    // inside put returns from put alone.
    for (const auto& s : saved) {
        if (s.value) {
            ::setenv(s.name, s.value->c_str(), 1);
        } else {
            ::unsetenv(s.name);
        }
    }
}
