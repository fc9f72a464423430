/*
 * Exercises the sealed file that holds the host's identity and its paired devices, from parsing
 * and saving to setting aside what cannot be read. The fixture gives each test its own folders and
 * a protector that really seals while counting, so an unchanged count shows that nothing was
 * written. Tests plant a store or change one through the functions under test, then load it
 * afresh, so that the file is judged and not the copy in memory. Parsing and name cleaning run
 * from tables without files. The registry tests add the thread that saves in the background, which
 * the protector can hold up or make fail.
 */
#include "store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base_test_support.hpp"
#include "identity.hpp"
#include "log.hpp"
#include "save_news.hpp"
#include "settings.hpp"
#include "sv-platform/file_io_sim.hpp"
#include "sv-crypto/keys.hpp"

namespace sorvala {
namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::read_file;
using testing_support::SaveNews;
using testing_support::TempFolder;
using testing_support::write_file;

// Seeds give distinct keys because 31 is odd, so no two seeds share a first byte modulo 256. Seed
// 1 starts at 0x1f and counts up; seed 9 starts at 279 - 256 = 0x17.
DeviceKey key_of(std::uint8_t seed) {
    DeviceKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return key;
}

// High half first, so 0x1f becomes "1f", or "1F" with upper set.
std::string hex(const DeviceKey& key, bool upper = false) {
    static const char* lower_digits = "0123456789abcdef";
    static const char* upper_digits = "0123456789ABCDEF";
    const char* d = upper ? upper_digits : lower_digits;
    std::string out;
    for (auto b : key) {
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}

// The real sealing, counting how often the store is sealed (that is, written), and able to
// refuse on request.
class CountingProtector final : public StoreProtector {
public:
    explicit CountingProtector(const fs::path& key_file) : inner_(sv::platform::UserDataProtection(key_file)) {}

    // The count goes up before the gate, so held and refused seals are counted as well. The
    // refusal is looked at after the gate, so a test may still change it while a seal waits. The
    // gate's lock is dropped before the real sealing starts.
    std::expected<SealedBytes, Error> protect(std::span<const std::uint8_t> plain) const override {
        ++seals;
        {
            // A held seal waits as DPAPI does on a PC that cannot reach its domain controller.
            std::unique_lock lock(gate_);
            ++inside_;
            // wait_inside and the held seals share one condition variable, so all are woken and
            // each checks its own condition again.
            opened_.notify_all();
            opened_.wait(lock, [&] { return !held_; });
            --inside_;
        }
        if (refuse) return std::unexpected(Error{"sealing refused"});
        return inner_.protect(plain);
    }
    // Stops seals that reach the gate from now on; one that has already passed it goes through.
    void hold() {
        std::lock_guard lock(gate_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(gate_);
        held_ = false;
        opened_.notify_all();
    }
    // Whether a seal waits at the held gate within `timeout`.
    bool wait_inside(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(gate_);
        return opened_.wait_for(lock, timeout, [&] { return inside_ > 0; });
    }
    // Neither counted, held nor refused, so a test can load the file while sealing is blocked or
    // failing.
    std::expected<SealedBytes, Error> unprotect(std::span<const std::uint8_t> sealed) const override {
        return inner_.unprotect(sealed);
    }
    std::string file_name() const override { return inner_.file_name(); }

    // Atomic, as is refuse, because the store's thread seals while the test's thread reads and
    // sets them.
    mutable std::atomic<int> seals{0};
    std::atomic<bool> refuse{false};

private:
    DpapiProtector inner_;
    mutable std::mutex gate_;
    mutable std::condition_variable opened_;
    // Number of seals now waiting at the gate. Like held_, it is touched only under gate_.
    mutable int inside_ = 0;
    bool held_ = false;
};

class StoreTest : public ::testing::Test {
protected:
    // Has to stay the first member: data and protector are built from it, in the order of
    // declaration.
    TempFolder home;
    fs::path data = home / "data";
    // The key file lies outside the data folder, so a test can tell whether the store's code
    // created that folder.
    std::shared_ptr<CountingProtector> protector = std::make_shared<CountingProtector>(home / "keys" / "user.key");

    fs::path store_file() const { return data / "host.dpapi"; }

    // A store file holding exactly this plain text, sealed as the host seals it.
    void write_sealed(const std::string& plain) {
        fs::create_directories(data);
        // This seal counts too, so tests that plant a store note the count afterwards and compare
        // with that.
        auto sealed = protector->protect({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
        ASSERT_TRUE(sealed);
        write_file(store_file(), std::string(sealed.value().begin(), sealed.value().end()));
    }

    // Goes round the loader and its parser, so tests see the exact text that was saved, with its
    // line order and blanks.
    std::string unsealed_file() {
        const std::string bytes = read_file(store_file());
        auto plain = protector->unprotect({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        EXPECT_TRUE(plain) << (plain ? "" : plain.error().text);
        if (!plain) return {};
        return std::string(plain.value().begin(), plain.value().end());
    }

    // A failed load is recorded and an empty store returned, so the caller has something to go on
    // with. The clock supplies the number in the name of a store set aside: 1234 gives
    // host.broken-1234.
    PairedDeviceStore load(UnixClock clock = nullptr) {
        auto store = load_host_store(data, protector, clock);
        EXPECT_TRUE(store) << (store ? "" : store.error().text);
        return store ? std::move(store).value() : PairedDeviceStore{};
    }

    // The server's registry over the store as loaded.
    struct Registered {
        std::shared_ptr<LockedStore> shared;
        StoreRegistry registry;
    };
    // Hands back the shared store beside the registry built over it, so a test can change devices
    // through one and watch the saver through the other.
    Registered registry_over_store() {
        auto shared = std::make_shared<LockedStore>();
        shared->store = load();
        return Registered{shared, StoreRegistry(shared)};
    }
};

std::uint64_t clock_1234() { return 1234; }

TEST_F(StoreTest, MissingFileIsAnEmptyStoreWithoutWarning) {
    const PairedDeviceStore store = load();
    EXPECT_EQ(store.path, store_file());
    EXPECT_TRUE(store.devices.empty());
    EXPECT_FALSE(store.identity_secret);
    EXPECT_FALSE(store.load_warning);
    EXPECT_FALSE(fs::exists(data));  // loading writes nothing
}

TEST_F(StoreTest, SavesSealedPrivateAndReadsBack) {
    PairedDeviceStore store = load();
    store.identity_secret.emplace(key_of(9));
    // An empty name and runs of blanks show that saving writes names as they stand; cleaning
    // belongs to add_trusted_device.
    store.devices = {{"Phone of Ada", key_of(1)}, {"", key_of(2)}, {"Tab  with   blanks", key_of(3)}};
    ASSERT_TRUE(save_host_store(store));

    EXPECT_EQ(file_mode(data), 0700u);
    EXPECT_EQ(file_mode(store_file()), 0600u);
    // The temporary file must not stay behind once the store is in place.
    EXPECT_FALSE(fs::exists(data / "host.tmp"));
    const std::string on_disk = read_file(store_file());
    // The header, the secret's digits and a device name must not show in the raw bytes, or the
    // text was stored unsealed.
    EXPECT_EQ(on_disk.find("sorvala-host-store"), std::string::npos);
    EXPECT_EQ(on_disk.find(hex(key_of(9))), std::string::npos);
    EXPECT_EQ(on_disk.find("Phone of Ada"), std::string::npos);

    // A device without a name keeps the blank after its key. The parser accepts the line with that
    // blank or without it.
    EXPECT_EQ(unsealed_file(), "sorvala-host-store 1\nidentity " + hex(key_of(9)) + "\ntrusted " + hex(key_of(1)) +
                                   " Phone of Ada\ntrusted " + hex(key_of(2)) + " \ntrusted " + hex(key_of(3)) +
                                   " Tab  with   blanks\n");

    const PairedDeviceStore again = load();
    EXPECT_EQ(again.devices, store.devices);
    ASSERT_TRUE(again.identity_secret);
    EXPECT_EQ(again.identity_secret->bytes(), key_of(9));
    EXPECT_FALSE(again.load_warning);
}

// A data folder on a volume that keeps no permissions (FAT32, exFAT, some shares): the store
// is saved and read back there, and so are the settings; the log says once that the folder
// cannot be made private.
TEST_F(StoreTest, AVolumeWithoutPermissionsTakesTheStoreAndTheLogSaysSoOnce) {
    // The simulated volumes outlive the test, so they are reset from a destructor, which also runs
    // when an ASSERT returns early.
    struct VolumesReset {
        ~VolumesReset() { sv::platform::file_io_sim::reset(); }
    } reset;
    fs::create_directories(data);
    sv::platform::file_io_sim::add_volume_without_permissions(data);
    HostLog log(data, false);
    PairedDeviceStore store = load();
    store.identity_secret.emplace(key_of(9));
    store.devices = {{"Phone of Ada", key_of(1)}};
    ASSERT_TRUE(save_host_store(store));
    ASSERT_TRUE(add_trusted_device(store, key_of(2), "Tablet"));
    HostSettings settings;
    settings.clipboard_sync = false;
    ASSERT_TRUE(save_host_settings(settings, data));
    log.note_not_private();  // as the start does for the files it found there
    ASSERT_TRUE(log.flush());

    const PairedDeviceStore again = load();
    EXPECT_EQ(again.devices, store.devices);
    ASSERT_TRUE(again.identity_secret);
    EXPECT_EQ(again.identity_secret->bytes(), key_of(9));
    EXPECT_FALSE(load_host_settings(data).clipboard_sync);

    const std::string text = read_file(data / "host.log");
    const std::string line = "The data folder " + data.string() + " cannot be made private to this user";
    // Equal first and last positions mean at most one occurrence, but they are equal too when the
    // line is missing altogether. The check below rules that out.
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_NE(text.find(line), std::string::npos) << text;
}

TEST_F(StoreTest, WithoutIdentityNoIdentityLineIsWritten) {
    PairedDeviceStore store = load();
    ASSERT_TRUE(save_host_store(store));
    EXPECT_EQ(unsealed_file(), "sorvala-host-store 1\n");
}

TEST_F(StoreTest, ALeftoverTemporaryIsOverwrittenAndMadePrivate) {
    fs::create_directories(data);
    // Longer than the store about to be written, so overwriting without truncating would leave a
    // tail of x's and the load at the end would not match.
    write_file(data / "host.tmp", std::string(5000, 'x'));
    // Readable by others, so the final 0600 cannot come from simply keeping the leftover's mode.
    fs::permissions(data / "host.tmp", fs::perms(0644));
    PairedDeviceStore store = load();
    store.devices = {{"d", key_of(1)}};
    ASSERT_TRUE(save_host_store(store));
    EXPECT_FALSE(fs::exists(data / "host.tmp"));
    EXPECT_EQ(file_mode(store_file()), 0600u);
    EXPECT_EQ(load().devices, store.devices);
}

// One text for the parser. For a broken text, devices and identity are not looked at.
struct TextCase {
    const char* what;
    std::string text;
    bool broken;
    std::vector<PairedDevice> devices;
    std::optional<DeviceKey> identity;
};

class StoreText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StoreText, ParsesOrRejectsWhole) {
    const TextCase& c = GetParam();
    const auto parsed = parse_store_text(c.text);
    // Fatal, because a wrong outcome would leave the lines below reading a result that is not
    // there.
    ASSERT_EQ(!parsed.has_value(), c.broken) << c.what;
    if (!parsed) return;
    EXPECT_EQ(parsed->devices, c.devices) << c.what;
    ASSERT_EQ(parsed->identity_secret.has_value(), c.identity.has_value()) << c.what;
    if (c.identity) {
        EXPECT_EQ(parsed->identity_secret->bytes(), *c.identity) << c.what;
    }
}

const std::string H = "sorvala-host-store 1\n";

// Unknown words and empty lines are skipped, and words are matched by case, so "Trusted" is
// skipped too. A known word with a bad value rejects the whole text. Keys need exactly 64 digits:
// substr(1) leaves 63, and the "g" case fills that up to 64 again, so that only the digit is
// wrong. A name is all that follows the one blank after the key. Of two identities the later
// counts, while devices with the same key both stay.
INSTANTIATE_TEST_SUITE_P(
    Lines, StoreText,
    ::testing::Values(
        TextCase{"header only", H, false, {}, std::nullopt},
        TextCase{"header without line feed", "sorvala-host-store 1", false, {}, std::nullopt},
        TextCase{"empty text", "", true, {}, std::nullopt},
        TextCase{"other version", "sorvala-host-store 2\n", true, {}, std::nullopt},
        TextCase{"header with trailing blank", "sorvala-host-store 1 \n", true, {}, std::nullopt},
        TextCase{"device without name", H + "trusted " + hex(key_of(1)) + "\n", false, {{"", key_of(1)}}, std::nullopt},
        TextCase{"name with blanks stays whole",
                 H + "trusted " + hex(key_of(1)) + " My  phone 2 \n",
                 false,
                 {{"My  phone 2 ", key_of(1)}},
                 std::nullopt},
        TextCase{"63 digits", H + "trusted " + hex(key_of(1)).substr(1) + " x\n", true, {}, std::nullopt},
        TextCase{"65 digits", H + "trusted " + hex(key_of(1)) + "0 x\n", true, {}, std::nullopt},
        TextCase{"non-hexadecimal digit", H + "trusted " + hex(key_of(1)).substr(1) + "g x\n", true, {}, std::nullopt},
        TextCase{
            "one bad line breaks all", H + "trusted " + hex(key_of(1)) + " ok\ntrusted zz\n", true, {}, std::nullopt},
        TextCase{"duplicate keys both load",
                 H + "trusted " + hex(key_of(1)) + " a\ntrusted " + hex(key_of(1)) + " b\n",
                 false,
                 {{"a", key_of(1)}, {"b", key_of(1)}},
                 std::nullopt},
        TextCase{"second identity counts",
                 H + "identity " + hex(key_of(5)) + "\nidentity " + hex(key_of(6)) + "\n",
                 false,
                 {},
                 key_of(6)},
        TextCase{"bad identity", H + "identity " + hex(key_of(5)) + "x\n", true, {}, std::nullopt},
        TextCase{"identity without value", H + "identity\n", true, {}, std::nullopt},
        TextCase{
            "other words and empty lines skipped",
            H + "\nfuture-line abc\nTrusted " + hex(key_of(2)) + " skipped\n\ntrusted " + hex(key_of(1)) + " kept\n",
            false,
            {{"kept", key_of(1)}},
            std::nullopt},
        TextCase{"upper-case digits",
                 H + "identity " + hex(key_of(7), true) + "\ntrusted " + hex(key_of(1), true) + " U\n",
                 false,
                 {{"U", key_of(1)}},
                 key_of(7)},
        TextCase{"CRLF lines",
                 "sorvala-host-store 1\r\ntrusted " + hex(key_of(1)) + " crlf\r\n",
                 false,
                 {{"crlf", key_of(1)}},
                 std::nullopt}));

TEST_F(StoreTest, UpperCaseDigitsAreWrittenBackInLowerCase) {
    // Keys are held as bytes, so the case of the digits is lost on loading: seed 7 starts with
    // 0xd9, read here as "D9" and written back as "d9".
    write_sealed(H + "identity " + hex(key_of(7), true) + "\ntrusted " + hex(key_of(1), true) + " U\n");
    PairedDeviceStore store = load();
    ASSERT_FALSE(store.load_warning);
    ASSERT_TRUE(save_host_store(store));
    EXPECT_EQ(unsealed_file(), H + "identity " + hex(key_of(7)) + "\ntrusted " + hex(key_of(1)) + " U\n");
}

TEST_F(StoreTest, TextThatIsNotUtf8IsBroken) {
    // The header and the key are good and the byte 0xff occurs in no UTF-8 text, so the name alone
    // breaks the store.
    write_sealed(H + "trusted " + hex(key_of(1)) + " bad \xff name\n");
    const PairedDeviceStore store = load(&clock_1234);
    EXPECT_TRUE(store.load_warning);
    EXPECT_TRUE(store.devices.empty());
}

TEST_F(StoreTest, BrokenStoreIsSetAsideAndANewIdentityIsSavedFresh) {
    // This unseals without trouble and fails only at the header's version. The outcome has to be
    // the same as for a file that cannot be unsealed.
    write_sealed("sorvala-host-store 2\ntrusted " + hex(key_of(1)) + " old\n");
    const std::string broken_bytes = read_file(store_file());

    PairedDeviceStore store = load(&clock_1234);
    const fs::path aside = data / "host.broken-1234";
    ASSERT_TRUE(store.load_warning);
    EXPECT_EQ(*store.load_warning, "The host store " + store_file().string() + " couldn't be read; set aside as " +
                                       aside.string() + " (devices will pair again)");
    EXPECT_TRUE(store.devices.empty());
    EXPECT_FALSE(store.identity_secret);
    // The file is moved, not copied: its bytes stand under the new name and the old name is free
    // for a fresh store.
    EXPECT_EQ(read_file(aside), broken_bytes);
    EXPECT_FALSE(fs::exists(store_file()));

    // Makes and saves a new identity. The set-aside file is compared again afterwards, because
    // this is the first write since it was moved.
    auto identity = host_identity(store);
    ASSERT_TRUE(identity) << identity.error().text;
    EXPECT_EQ(read_file(aside), broken_bytes);
    const PairedDeviceStore reloaded = load();
    EXPECT_FALSE(reloaded.load_warning);
    ASSERT_TRUE(reloaded.identity_secret);
    EXPECT_EQ(reloaded.identity_secret->bytes(), identity->secret.bytes());
}

TEST_F(StoreTest, StoreSealedForAnotherUserIsSetAsideNotOverwritten) {
    // Sealed with a different user's key: unsealing fails here.
    auto other = std::make_shared<CountingProtector>(home / "other-user.key");
    fs::create_directories(data);
    const std::string plain = H + "identity " + hex(key_of(3)) + "\n";
    auto sealed = other->protect({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    ASSERT_TRUE(sealed);
    const std::string bytes(sealed.value().begin(), sealed.value().end());
    write_file(store_file(), bytes);

    PairedDeviceStore store = load(&clock_1234);
    EXPECT_TRUE(store.load_warning);
    EXPECT_FALSE(store.identity_secret);
    ASSERT_TRUE(host_identity(store));
    EXPECT_EQ(read_file(data / "host.broken-1234"), bytes);
    // The other user can still read what was theirs.
    const std::string kept = read_file(data / "host.broken-1234");
    auto reopened = other->unprotect({reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()});
    ASSERT_TRUE(reopened);
    EXPECT_EQ(std::string(reopened.value().begin(), reopened.value().end()), plain);
}

TEST_F(StoreTest, TamperedFileIsSetAside) {
    write_sealed(H + "trusted " + hex(key_of(1)) + " x\n");
    std::string bytes = read_file(store_file());
    // One flipped bit, with the length unchanged, has to be enough for the store to count as
    // broken.
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(store_file(), bytes);
    const PairedDeviceStore store = load(&clock_1234);
    EXPECT_TRUE(store.load_warning);
    EXPECT_EQ(read_file(data / "host.broken-1234"), bytes);
}

TEST_F(StoreTest, UnreadableStoreIsSetAsideNotOverwritten) {
    // A store that exists but cannot be read (here: a folder stands at its name).
    fs::create_directories(store_file());
    write_file(store_file() / "inside", "keep me");
    PairedDeviceStore store = load(&clock_1234);
    ASSERT_TRUE(store.load_warning);
    ASSERT_TRUE(host_identity(store));
    // The folder was moved with its contents, and host_identity then wrote a regular file at the
    // freed name.
    EXPECT_EQ(read_file(data / "host.broken-1234" / "inside"), "keep me");
    EXPECT_TRUE(fs::is_regular_file(store_file()));
}

// When the broken store cannot be moved away, loading gives an error instead of an empty store.
// With an empty one, the next save would overwrite the only copy of the old data.
TEST_F(StoreTest, FailingToSetAsideIsFatalAndWritesNothing) {
    write_sealed("garbage\n");
    const std::string bytes = read_file(store_file());
    // The name to set it aside under is taken by a folder that cannot be replaced.
    fs::create_directories(data / "host.broken-1234" / "full");
    const int seals_before = protector->seals;

    // Called directly, since the fixture's load() would record the expected error as a failure.
    auto store = load_host_store(data, protector, &clock_1234);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().text.find("couldn't be set aside"), std::string::npos) << store.error().text;
    EXPECT_NE(store.error().text.find(store_file().string()), std::string::npos);
    EXPECT_EQ(read_file(store_file()), bytes);
    EXPECT_EQ(protector->seals, seals_before);
    EXPECT_FALSE(fs::exists(data / "host.tmp"));
}

struct NameCase {
    std::string given;
    std::string stored;
};

class DeviceName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceName, IsCleanedForTheStore) { EXPECT_EQ(clean_device_name(GetParam().given), GetParam().stored); }

// Control characters become blanks, the ends are trimmed, and only then is the name cut to 64
// characters. The case of three blanks, 64 k's and "zz" pins that order: cutting first would leave
// 61 k's. A no-break space inside a name stays, and a byte that is not UTF-8 becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(Names, DeviceName,
                         ::testing::Values(NameCase{"Pixel 8", "Pixel 8"}, NameCase{"a\tb\nc\rd", "a b c d"},
                                           NameCase{"\n  padded \x7f", "padded"},
                                           NameCase{"c1\xc2\x85"
                                                    "x\xc2\x9f"
                                                    "y",
                                                    "c1 x y"},
                                           NameCase{"keeps\xc2\xa0nbsp inside", "keeps\xc2\xa0nbsp inside"},
                                           NameCase{"\xe2\x80\x83 em spaces \xe2\x80\x83", "em spaces"},
                                           NameCase{std::string(70, 'n'), std::string(64, 'n')},
                                           // 64 characters, not bytes: 70 two-byte letters keep 64 of them.
                                           NameCase{[] {
                                                        std::string s;
                                                        for (int i = 0; i < 70; ++i) s += "\xc3\xa8";
                                                        return s;
                                                    }(),
                                                    [] {
                                                        std::string s;
                                                        for (int i = 0; i < 64; ++i) s += "\xc3\xa8";
                                                        return s;
                                                    }()},
                                           NameCase{"   " + std::string(64, 'k') + "zz", std::string(64, 'k')},
                                           NameCase{"bad\xff", "bad\xef\xbf\xbd"}, NameCase{"", ""}));

TEST_F(StoreTest, AddingCleansSavesAndIgnoresAKnownKey) {
    PairedDeviceStore store = load();
    ASSERT_TRUE(add_trusted_device(store, key_of(1), "  Phone\twith tab  "));
    EXPECT_EQ(protector->seals, 1);
    ASSERT_EQ(store.devices.size(), 1u);
    EXPECT_EQ(store.devices[0].name, "Phone with tab");

    // Adding a known key succeeds but does not rename the device; the first name stays.
    ASSERT_TRUE(add_trusted_device(store, key_of(1), "another name"));
    EXPECT_EQ(protector->seals, 1);  // nothing written
    EXPECT_EQ(store.devices.size(), 1u);
    EXPECT_EQ(load().devices, store.devices);
}

TEST_F(StoreTest, RemovingTakesEveryDeviceWithTheKeyAndIgnoresAnUnknownOne) {
    // Planted as text, because add_trusted_device ignores a key it already has and could not make
    // this duplicate.
    write_sealed(H + "trusted " + hex(key_of(1)) + " a\ntrusted " + hex(key_of(2)) + " b\ntrusted " + hex(key_of(1)) +
                 " c\n");
    PairedDeviceStore store = load();
    const int before = protector->seals;
    ASSERT_TRUE(remove_trusted_device(store, key_of(3)));
    EXPECT_EQ(protector->seals, before);
    ASSERT_TRUE(remove_trusted_device(store, key_of(1)));
    // Both devices with the key go in a single save.
    EXPECT_EQ(protector->seals, before + 1);
    const std::vector<PairedDevice> left{{"b", key_of(2)}};
    EXPECT_EQ(store.devices, left);
    EXPECT_EQ(load().devices, left);
}

// The registry answers from the list in memory; a save that fails leaves the store unsaved,
// told once, and the store's own thread tries it again (a newer change at once) until it
// lands, with nothing else changing.
TEST_F(StoreTest, RegistryAnswersAndAFailedSaveIsTriedUntilItLands) {
    using namespace std::chrono_literals;
    auto [shared, registry] = registry_over_store();
    SaveNews news;
    // Watching starts before the first change, so that no news can be missed.
    shared->saver.watch(news.watch());

    EXPECT_FALSE(registry.is_paired(key_of(1)));
    EXPECT_FALSE(registry.name_of(key_of(1)));
    registry.add(key_of(1), "Phone\nName");
    EXPECT_TRUE(registry.is_paired(key_of(1)));
    EXPECT_EQ(registry.name_of(key_of(1)), "Phone Name");
    // add() only hands the change to the store's thread, so the test waits until that save has
    // landed.
    ASSERT_TRUE(shared->flush_saves(std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(shared->saver.unsaved());

    protector->refuse = true;
    registry.add(key_of(2), "Tablet");
    // The change counts at once; its save fails and is told.
    EXPECT_TRUE(registry.is_paired(key_of(2)));
    // The first news is this failure: the save that landed before it, with nothing unsaved from
    // earlier, told nothing.
    ASSERT_TRUE(news.wait_count(1, 10s));
    EXPECT_TRUE(shared->saver.unsaved());
    EXPECT_EQ(shared->saver.failure(), std::optional<std::string>("sealing refused"));
    // A newer change is tried at once and fails too: still told only once.
    const int seals = protector->seals.load();
    registry.remove(key_of(1));
    EXPECT_FALSE(registry.is_paired(key_of(1)));
    const auto until = std::chrono::steady_clock::now() + 10s;
    // A repeated failure brings no news to wait for, so the count of seals is polled to see that
    // the new snapshot was tried.
    while (protector->seals.load() == seals && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(protector->seals.load(), seals);
    registry.remove(key_of(9));  // not stored: no save
    // The file still holds the first snapshot, with the phone alone, while the list in memory now
    // holds only the tablet.
    EXPECT_EQ(load().devices, (std::vector<PairedDevice>{{"Phone Name", key_of(1)}}));

    // The obstacle goes and nothing else changes: the retry lands the last snapshot.
    protector->refuse = false;
    ASSERT_TRUE(news.wait_count(2, 20s));
    // One entry for the failure and one empty entry for the recovery, however many tries lay
    // between them.
    EXPECT_EQ(news.all(), (std::vector<std::optional<std::string>>{std::string("sealing refused"), std::nullopt}));
    EXPECT_FALSE(shared->saver.unsaved());
    EXPECT_FALSE(shared->saver.failure());
    EXPECT_EQ(load().devices, (std::vector<PairedDevice>{{"Tablet", key_of(2)}}));
}

// A seal that does not come back (DPAPI waiting for LSASS, a data folder on a share that stopped
// answering) holds back no registry call: every change counts at once, while the snapshots are
// saved in order on the store's thread and the last one lands once the seal comes back.
TEST_F(StoreTest, AHeldSealHoldsBackNoRegistryCallAndTheLastSnapshotLands) {
    using namespace std::chrono_literals;
    auto [shared, registry] = registry_over_store();
    protector->hold();
    // Opens the gate even when an ASSERT returns early. Being declared after shared and registry,
    // it is destroyed before them, so no seal is still held when they go.
    struct Release {
        CountingProtector& p;
        ~Release() { p.release(); }
    } release_at_end{*protector};

    // Each change on a thread of its own, so that one that waits for the seal fails the test
    // rather than hanging it.
    const auto promptly = [&](const std::function<void()>& change) {
        auto done = std::async(std::launch::async, change);
        if (done.wait_for(2s) == std::future_status::ready) return true;
        protector->release();
        return false;
    };
    ASSERT_TRUE(promptly([&] { registry.add(key_of(1), "Phone"); })) << "the add waited for the seal";
    // The first snapshot has to be inside the seal before more changes follow. Otherwise they
    // could be folded into it and the count of seals at the end would differ.
    ASSERT_TRUE(protector->wait_inside(10s));
    ASSERT_TRUE(promptly([&] { EXPECT_TRUE(registry.is_paired(key_of(1))); })) << "the paired check waited";
    EXPECT_EQ(registry.name_of(key_of(1)), "Phone");
    ASSERT_TRUE(promptly([&] { registry.add(key_of(2), "Tablet"); }));
    ASSERT_TRUE(promptly([&] { registry.remove(key_of(1)); }));
    EXPECT_FALSE(registry.is_paired(key_of(1)));
    EXPECT_TRUE(registry.is_paired(key_of(2)));
    // The short deadline has to run out with false, since the seal is still held.
    EXPECT_FALSE(shared->flush_saves(std::chrono::steady_clock::now() + 50ms)) << "nothing has landed yet";
    EXPECT_FALSE(fs::exists(store_file()));

    protector->release();
    ASSERT_TRUE(shared->flush_saves(std::chrono::steady_clock::now() + 10s));
    const std::vector<PairedDevice> last{{"Tablet", key_of(2)}};
    EXPECT_EQ(load().devices, last);
    // The snapshot of both devices was overtaken by the last one before it was sealed.
    EXPECT_EQ(protector->seals.load(), 2);
    EXPECT_FALSE(shared->saver.failure());
}

// Plays a random source that fails and leaves the buffer as it was.
bool failing_random(std::span<std::uint8_t>) noexcept { return false; }

TEST_F(StoreTest, IdentityIsMadeOnceAndKept) {
    PairedDeviceStore store = load();
    auto first = host_identity(store);
    ASSERT_TRUE(first) << first.error().text;
    // The public key has to follow from the secret, which is the part the store keeps.
    EXPECT_EQ(first->public_key, sv::crypto::x25519_public_key(first->secret));
    EXPECT_NE(first->public_key, DeviceKey{});
    EXPECT_EQ(protector->seals, 1);

    auto second = host_identity(store);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->secret, first->secret);
    EXPECT_EQ(second->public_key, first->public_key);
    EXPECT_EQ(protector->seals, 1);  // an existing identity is not saved again

    // A fresh load shows that the identity came from the file and not from the store object used
    // so far.
    PairedDeviceStore reloaded = load();
    auto third = host_identity(reloaded);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->public_key, first->public_key);
}

TEST_F(StoreTest, IdentityWithoutRandomnessFailsAndWritesNothing) {
    PairedDeviceStore store = load();
    auto identity = host_identity(store, &failing_random);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().text, "no randomness");
    // Without random bytes the secret must not be set at all, or a later call would take it for an
    // existing identity.
    EXPECT_FALSE(store.identity_secret);
    EXPECT_EQ(protector->seals, 0);
    EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(StoreTest, IdentityThatCannotBeSavedIsAnErrorButStaysInTheStore) {
    TempFolder root;
    // With a regular file in the middle of the path, the data folder cannot be made. Loading still
    // succeeds, as for a store that does not exist yet, and the error comes only with the first
    // save.
    write_file(root / "file", "x");
    auto store = load_host_store(root / "file" / "data", protector);
    ASSERT_TRUE(store);
    auto identity = host_identity(store.value());
    ASSERT_FALSE(identity);
    EXPECT_NE(identity.error().text.find("Not a directory"), std::string::npos) << identity.error().text;
    // Unlike the failure for want of randomness, the identity was made and stays in memory, so an
    // error from host_identity does not mean that the store is unchanged.
    EXPECT_TRUE(store->identity_secret);
}

}  // namespace
}  // namespace sorvala
