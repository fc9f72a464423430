// The paired-device store: the host's identity secret and the devices the user has
// allowed, each by its 32-byte X25519 public key and a name, kept in one file sealed for
// the signed-in user ("host.dpapi" in the data folder). Every change is written back
// through a temporary file that then replaces the store; while the host runs, that happens
// on the store's own thread (LockedStore).
//
// A store that exists but cannot be read or unsealed is never overwritten: it is first set
// aside under the name "host.broken-{Unix seconds}", and when even that fails, loading
// fails, so that start-up stops before anything is saved over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "saver.hpp"
#include "sv-crypto/secret.hpp"
#include "sv-platform/data_protection.hpp"
#include "sv-proto/bytes.hpp"

namespace sorvala {

using DeviceKey = sv::proto::Array32;
using SealedBytes = std::vector<std::uint8_t>;

struct PairedDevice {
    std::string name;
    DeviceKey key{};

    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// Seals and unseals the store's contents.
class StoreProtector {
public:
    virtual ~StoreProtector() = default;
    virtual std::expected<SealedBytes, Error> protect(std::span<const std::uint8_t> plain) const = 0;
    virtual std::expected<SealedBytes, Error> unprotect(std::span<const std::uint8_t> sealed) const = 0;
    virtual std::string file_name() const = 0;
};

// The store sealed for the current user, with the program's fixed 21-byte entropy: a file
// sealed with another entropy cannot be unsealed.
class DpapiProtector final : public StoreProtector {
public:
    static constexpr std::string_view ENTROPY = "Sorvala.Host.Store.v1";
    static constexpr std::string_view FILE_NAME = "host.dpapi";

    explicit DpapiProtector(sv::platform::UserDataProtection protection);
    // The current user's key (see UserDataProtection::default_key_file).
    DpapiProtector();

    std::expected<SealedBytes, Error> protect(std::span<const std::uint8_t> plain) const override;
    std::expected<SealedBytes, Error> unprotect(std::span<const std::uint8_t> sealed) const override;
    std::string file_name() const override;

private:
    sv::platform::UserDataProtection protection_;
};

struct PairedDeviceStore {
    std::filesystem::path path;                            // data folder / protector's file name
    std::vector<PairedDevice> devices;                     // in the order they were added
    std::optional<sv::crypto::SecretKey> identity_secret;  // as drawn; clamped where used
    std::shared_ptr<const StoreProtector> protector;
    std::optional<std::string> load_warning;  // set when the file had to be set aside
};

// The most characters a stored device name keeps.
inline constexpr std::size_t DEVICE_NAME_MAX_CHARS = 64;

// A device name as the store keeps it: every control character (U+0000 to U+001F and
// U+007F to U+009F) replaced by a blank, white space trimmed from both ends, then cut to
// its first 64 characters. Ill-formed UTF-8 becomes U+FFFD.
std::string clean_device_name(std::string_view name);

// The plain text inside the seal: "sorvala-host-store 1", the "identity" line when there is
// a secret, one "trusted {key} {name}" line per device (names cleaned, keys in lower-case
// hexadecimal). The text holds the secret: callers wipe it after use.
std::string store_plain_text(const PairedDeviceStore& store);

struct StoreContents {
    std::vector<PairedDevice> devices;
    std::optional<sv::crypto::SecretKey> identity_secret;
};
// The devices and secret of a plain text, or none when the text is not a store of version 1
// (the file is then broken).
std::optional<StoreContents> parse_store_text(std::string_view text);

using UnixClock = std::uint64_t (*)();

// Loads data_folder / the protector's file name. No file: an empty store. A file that cannot
// be read, unsealed or parsed is renamed to "{stem}.broken-{Unix seconds of `clock`}" and an
// empty store with `load_warning` is returned. The error, fatal for start-up, comes only
// when such a file cannot be set aside.
std::expected<PairedDeviceStore, Error> load_host_store(const std::filesystem::path& data_folder,
                                                        std::shared_ptr<const StoreProtector> protector,
                                                        UnixClock clock = nullptr);

// Seals and writes the store: the parent folder is created (mode 0700) when needed, the
// sealed bytes go to "host.tmp" (mode 0600), are flushed to the disk, and the file then
// replaces the store. The first failure is returned.
std::expected<void, Error> save_host_store(const PairedDeviceStore& store);

// The changes in memory only: adds the device (name cleaned) unless a device with this key is
// known already; removes every device with this key. Each says whether the list changed.
bool add_device_to_list(PairedDeviceStore& store, const DeviceKey& key, std::string_view name);
bool remove_device_from_list(PairedDeviceStore& store, const DeviceKey& key);

// The same, and a change is saved at once on the calling thread (start-up, tools and tests).
std::expected<void, Error> add_trusted_device(PairedDeviceStore& store, const DeviceKey& key, std::string_view name);
std::expected<void, Error> remove_trusted_device(PairedDeviceStore& store, const DeviceKey& key);

// The store behind the one lock that the application and the server's registry share. The
// lock guards the list in memory only and is never held across a seal or a file call: a
// handshake takes it to ask whether a device is paired, under the server lock. A change is
// saved from a snapshot on the store's own thread ("sv-store"), the last snapshot winning; a
// snapshot whose save failed is tried again until it lands (LatestSaver), and the saver's
// watch tells the user meanwhile.
struct LockedStore {
    std::mutex lock;
    PairedDeviceStore store;

    // Hands a snapshot of `store` to the store's thread; called with `lock` held, so that the
    // snapshots follow the order of the changes.
    void save_later();
    // Waits until the last snapshot handed over has landed, or one more attempt at it has
    // failed, or until `deadline`; true when it landed.
    bool flush_saves(std::chrono::steady_clock::time_point deadline) { return saver.flush(deadline); }

    LatestSaver saver{"sv-store"};
};

// The server's view of the store. Each operation holds the store lock only for the list in
// memory: a device added or removed counts at once, for the session, while its save runs on
// the store's own thread.
class StoreRegistry {
public:
    explicit StoreRegistry(std::shared_ptr<LockedStore> store);

    bool is_paired(const DeviceKey& key) const;
    std::optional<std::string> name_of(const DeviceKey& key) const;
    void add(const DeviceKey& key, std::string_view name);
    void remove(const DeviceKey& key);

private:
    std::shared_ptr<LockedStore> store_;
};

}  // namespace sorvala
