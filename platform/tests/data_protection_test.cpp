/*
 * Checks that per-user sealing of data gives back what was put in and refuses everything else. The
 * fixture points a UserDataProtection at a key file in a temporary folder where nothing exists
 * yet; the first protect call makes the key and its folders, and later calls and other objects
 * with the same path read it. unprotect needs the same key and the same entropy, and it never
 * makes a key. The last tests cover how the default key path is chosen from the environment, and
 * an empty path.
 */
#include "sv-platform/data_protection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sim_test_support.hpp"

namespace sv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::file_mode;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempFolder;
using test_support::write_file;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Passed to both protect and unprotect; it isn't stored for the caller, who must give the same
// bytes again.
const Bytes ENTROPY = bytes_of("twenty-one byte value");
const Bytes SECRET = bytes_of("sorvala-host-store 1\nidentity 00112233\n");

class DataProtectionTest : public ::testing::Test {
protected:
    // The order of these members matters: each is built from the one before it, and the folder is
    // removed only after protection is gone.
    TempFolder home;
    fs::path key_file = home / "config" / "sorvala" / "data-protection.key";
    UserDataProtection protection{key_file};

    // Returns empty bytes after recording a failure, since ASSERT can't be used in a function with
    // a result.
    Bytes seal(const Bytes& plain) {
        auto sealed = protection.protect(plain, ENTROPY);
        EXPECT_TRUE(sealed.has_value()) << sealed.error().text;
        return sealed.has_value() ? *sealed : Bytes{};
    }
};

TEST_F(DataProtectionTest, RoundTripsAndHidesThePlainText) {
    const Bytes sealed = seal(SECRET);
    EXPECT_GE(sealed.size(), SECRET.size() + 16);
    // The first 18 bytes are the words sorvala-host-store; finding them in the sealed bytes would
    // mean that the text was stored readable.
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), SECRET.begin(), SECRET.begin() + 18), sealed.end());
    auto plain = protection.unprotect(sealed, ENTROPY);
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    EXPECT_EQ(*plain, SECRET);
    // A fresh nonce each time: the same plain text never seals the same twice.
    EXPECT_NE(seal(SECRET), sealed);
}

TEST_F(DataProtectionTest, EmptyDataRoundTrips) {
    const Bytes sealed = seal({});
    auto plain = protection.unprotect(sealed, ENTROPY);
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    EXPECT_TRUE(plain->empty());
}

TEST_F(DataProtectionTest, TheKeyIsMadeOnceForTheUserAlone) {
    EXPECT_FALSE(fs::exists(key_file));
    const Bytes sealed = seal(SECRET);
    // Only the owner may read or write the key, and only the owner may enter the two folders that
    // were made for it.
    EXPECT_EQ(file_mode(key_file), 0600u);
    EXPECT_EQ(file_mode(key_file.parent_path()), 0700u);
    EXPECT_EQ(file_mode(key_file.parent_path().parent_path()), 0700u);
    EXPECT_EQ(fs::file_size(key_file), 32u);
    const std::string key = read_file(key_file);
    // The second call has to load the key made by the first. A new key here would make the data
    // sealed before impossible to open.
    seal(SECRET);
    EXPECT_EQ(read_file(key_file), key);  // kept, not replaced
    // Another object for the same user opens what the first sealed.
    auto plain = UserDataProtection(key_file).unprotect(sealed, ENTROPY);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, SECRET);
    // Nothing but the key is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DataProtectionTest, EveryChangedByteIsRefused) {
    const Bytes sealed = seal(SECRET);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes tampered = sealed;
        // Flips one bit at each position in turn, so no part of the sealed form can be changed
        // unnoticed. The error text is the same wherever the change is.
        tampered[i] ^= 0x40;
        auto result = protection.unprotect(tampered, ENTROPY);
        ASSERT_FALSE(result.has_value()) << "byte " << i;
        EXPECT_EQ(result.error().text, "The data is invalid.");
    }
    // Covers nothing at all, two short beginnings and a loss of just the last byte. Each must give
    // an error and not a read past the end.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{29}, sealed.size() - 1}) {
        auto result = protection.unprotect(Bytes(sealed.begin(), sealed.begin() + static_cast<long>(cut)), ENTROPY);
        EXPECT_FALSE(result.has_value()) << "cut at " << cut;
    }
    Bytes longer = sealed;
    // Bytes added at the end must be refused too and not ignored.
    longer.push_back(0);
    EXPECT_FALSE(protection.unprotect(longer, ENTROPY).has_value());
}

TEST_F(DataProtectionTest, WrongEntropyFails) {
    const Bytes sealed = seal(SECRET);
    Bytes other = ENTROPY;
    // One changed bit in the last byte is enough, so the entropy counts over its full length.
    other.back() ^= 1;
    auto result = protection.unprotect(sealed, other);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "The data is invalid.");
    EXPECT_FALSE(protection.unprotect(sealed, {}).has_value());
}

TEST_F(DataProtectionTest, AnotherUsersKeyFails) {
    const Bytes sealed = seal(SECRET);
    UserDataProtection other(home / "other" / "key");
    ASSERT_TRUE(other.protect(SECRET, ENTROPY).has_value());  // gives the other user a key of their own
    // As the other user has a key by now, the failure comes from the key not matching. With no key
    // file the error would be a different one, as UnsealingNeverMakesAKey shows.
    auto result = other.unprotect(sealed, ENTROPY);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "The data is invalid.");
}

TEST_F(DataProtectionTest, UnsealingNeverMakesAKey) {
    UserDataProtection first(home / "first.key");
    auto sealed = first.protect(SECRET, ENTROPY);
    ASSERT_TRUE(sealed.has_value());
    // The sealed bytes are good, but key_file was never made. A new key couldn't open them, so the
    // call reports the missing key and leaves the disk as it was.
    auto result = protection.unprotect(*sealed, ENTROPY);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "Key not valid for use in specified state.");
    EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(DataProtectionTest, ADamagedKeyIsAnErrorAndIsNotReplaced) {
    fs::create_directories(key_file.parent_path());
    // 5 bytes where a key has 32. Writing a fresh key over it would lose all hope of opening
    // earlier data, so the file must stay as it is.
    write_file(key_file, "short");
    auto sealed = protection.protect(SECRET, ENTROPY);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_NE(sealed.error().text.find("damaged"), std::string::npos) << sealed.error().text;
    EXPECT_EQ(read_file(key_file), "short");
}

TEST_F(DataProtectionTest, AKeyFolderThatIsAFileIsAnError) {
    // A file now stands where the key's folder has to go, so the folders can't be created and
    // protect has to report that.
    write_file(home / "config", "not a folder");
    auto sealed = protection.protect(SECRET, ENTROPY);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_FALSE(sealed.error().text.empty());
}

TEST(DataProtectionKeyFile, OverrideThenXdgConfigThenHome) {
    ScopedEnv over("SORVALA_DATA_PROTECTION_KEY", "/elsewhere/k");
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(UserDataProtection::default_key_file(), fs::path("/elsewhere/k"));
    {
        // An empty override counts as not set, so the choice falls to XDG_CONFIG_HOME. Each
        // ScopedEnv below hides the value set before it.
        ScopedEnv empty("SORVALA_DATA_PROTECTION_KEY", "");
        EXPECT_EQ(UserDataProtection::default_key_file(), fs::path("/cfg/sorvala/data-protection.key"));
        // A relative XDG_CONFIG_HOME is passed over in favour of .config under HOME, as the XDG
        // rules ask; an unset one leads to the same path.
        ScopedEnv relative("XDG_CONFIG_HOME", "relative/cfg");
        EXPECT_EQ(UserDataProtection::default_key_file(), fs::path("/home/u/.config/sorvala/data-protection.key"));
        ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(UserDataProtection::for_current_user().key_file(),
                  fs::path("/home/u/.config/sorvala/data-protection.key"));
    }
}

TEST(DataProtectionKeyFile, NoKnownKeyFails) {
    // An empty path means there is nowhere to keep a key, so sealing has to fail and not use a key
    // that couldn't be found again.
    UserDataProtection nowhere{fs::path()};
    auto sealed = nowhere.protect(SECRET, ENTROPY);
    EXPECT_FALSE(sealed.has_value());
}

}  // namespace
}  // namespace sv::platform
