/*
 * Keeps the host's identity secret and paired devices in one file, sealed by the store's
 * protector. Loading unseals, checks and parses that file into a PairedDeviceStore; saving turns
 * the store back into text, seals it and replaces the file by way of a temporary one. The list
 * helpers change only memory and report whether anything changed, and a save follows only if so.
 * StoreRegistry works under the LockedStore's lock and hands its saver a snapshot to write, while
 * add_trusted_device and remove_trusted_device take no lock, write at once and return the error. A
 * save needs path and protector set, which load_host_store does even when no file exists.
 */
#include "store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "shell.hpp"
#include "sv-platform/file_io.hpp"
#include "sv-platform/path_text.hpp"
#include "text_utf.hpp"

namespace sorvala {
namespace {

namespace fs = std::filesystem;

// Compared whole with the first line on load, so changing any character here makes existing stores
// count as broken and be set aside.
constexpr std::string_view STORE_HEADER = "sorvala-host-store 1";

// Borrows the text's memory without copying; the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes are overwritten before clear(), which on its own would only reset the length and leave
// the secret in the buffer.
void wipe_text(std::string& text) {
    sv::crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    text.clear();
}

// Two lower-case digits per byte, high nibble first, appended in place.
void append_hex_lower(std::string& out, std::span<const std::uint8_t> bytes) {
    constexpr char digits[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
}

// Returns -1 for anything that isn't a hexadecimal digit, which parse_key takes as a reason to
// refuse the whole key.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 64 hexadecimal digits, either case.
std::optional<DeviceKey> parse_key(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    DeviceKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "a7" gives hi 10 and lo 7, so 10 * 16 + 7 = 167.
        key[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return key;
}

// Splits at the first blank only, so later blanks stay in the second part: "trusted", then the
// key, then a name such as "Living room PC" comes out whole after two calls. With no blank the
// second part is empty. Both parts are views into the argument.
std::pair<std::string_view, std::string_view> split_first_blank(std::string_view text) {
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return {text, {}};
    return {text.substr(0, blank), text.substr(blank + 1)};
}

// C0 controls, DEL and the C1 range. Line feed matters most here: left in a device name, it would
// begin a new line in the store text.
bool is_store_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

DpapiProtector::DpapiProtector(sv::platform::UserDataProtection protection) : protection_(std::move(protection)) {}

DpapiProtector::DpapiProtector() : DpapiProtector(sv::platform::UserDataProtection::for_current_user()) {}

std::expected<SealedBytes, Error> DpapiProtector::protect(std::span<const std::uint8_t> plain) const {
    // The same ENTROPY has to be given to unprotect; data sealed with one value doesn't open with
    // another, so changing it makes existing stores unreadable.
    auto sealed = protection_.protect(plain, as_bytes(ENTROPY));
    if (!sealed) return std::unexpected(Error{std::move(sealed.error().text)});
    return std::move(*sealed);
}

std::expected<SealedBytes, Error> DpapiProtector::unprotect(std::span<const std::uint8_t> sealed) const {
    auto plain = protection_.unprotect(sealed, as_bytes(ENTROPY));
    if (!plain) return std::unexpected(Error{std::move(plain.error().text)});
    return std::move(*plain);
}

std::string DpapiProtector::file_name() const { return std::string(FILE_NAME); }

// Controls become blanks before trimming, so those at the ends vanish too: "\tDesk\n" becomes "
// Desk " and then "Desk". The limit counts code points, not bytes, and is applied after trimming
// so that outer blanks don't use it up. A name of nothing but blanks and controls comes back
// empty.
std::string clean_device_name(std::string_view name) {
    std::u32string chars = decode_utf8_lossy(name);
    for (char32_t& c : chars)
        if (is_store_control(c)) c = U' ';
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && is_unicode_white_space(chars[begin])) ++begin;
    while (end > begin && is_unicode_white_space(chars[end - 1])) --end;
    const std::size_t length = std::min(end - begin, DEVICE_NAME_MAX_CHARS);
    return encode_utf8(std::u32string_view(chars).substr(begin, length));
}

std::string store_plain_text(const PairedDeviceStore& store) {
    // Reserved up front so that no reallocation leaves a copy of the secret behind.
    std::size_t size = STORE_HEADER.size() + 1 + 9 + 64 + 1;
    // 8 is "trusted " with its blank, 64 the key's digits, and the ones are the separator and the
    // line feed. Three bytes per name byte leave room for a bad byte that decodes to U+FFFD, which
    // takes three bytes in UTF-8.
    for (const PairedDevice& device : store.devices) size += 8 + 64 + 1 + device.name.size() * 3 + 1;
    std::string text;
    text.reserve(size);
    text.append(STORE_HEADER).append("\n");
    if (store.identity_secret) {
        text.append("identity ");
        append_hex_lower(text, store.identity_secret->view());
        text.append("\n");
    }
    for (const PairedDevice& device : store.devices) {
        text.append("trusted ");
        append_hex_lower(text, device.key);
        text.append(" ").append(clean_device_name(device.name)).append("\n");
    }
    return text;
}

// Returns nullopt for a wrong header or a malformed key, so one bad line rejects the whole text.
// Lines with an unknown first word, blank ones included, are skipped. A header alone is valid and
// gives no identity and no devices; if identity appears twice, the last one counts.
std::optional<StoreContents> parse_store_text(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    if (lines.empty() || lines.front() != STORE_HEADER) return std::nullopt;

    StoreContents contents;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto [word, rest] = split_first_blank(lines[i]);
        if (word == "identity") {
            auto secret = parse_key(rest);
            if (!secret) return std::nullopt;
            contents.identity_secret.emplace(*secret);
            // The contents hold their own copy by now; this clears the local one.
            sv::crypto::wipe(*secret);
        } else if (word == "trusted") {
            const auto [key_text, name] = split_first_blank(rest);
            auto key = parse_key(key_text);
            if (!key) return std::nullopt;
            contents.devices.push_back(PairedDevice{std::string(name), *key});
        }
    }
    return contents;
}

// An error is returned only if an unreadable store can't be moved out of the way. A missing file
// gives an empty store without a warning, and a broken one an empty store with load_warning set.
std::expected<PairedDeviceStore, Error> load_host_store(const fs::path& data_folder,
                                                        std::shared_ptr<const StoreProtector> protector,
                                                        UnixClock clock) {
    PairedDeviceStore store;
    store.path = data_folder / sv::platform::utf8_to_path(protector->file_name());
    store.protector = std::move(protector);

    // Only a store that is not there counts as missing; everything else is kept.
    FileContents file = read_whole_file(store.path);
    if (file.outcome == FileContents::Outcome::Missing) return store;

    if (file.outcome == FileContents::Outcome::Read) {
        auto plain = store.protector->unprotect(as_bytes(file.bytes));
        if (plain) {
            std::vector<std::uint8_t>& bytes = plain.value();
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            std::optional<StoreContents> contents;
            if (is_valid_utf8(text)) contents = parse_store_text(text);
            // Has to come after parsing, since text is a view into these bytes. The parsed
            // contents own their names and keys, so they survive the wipe.
            sv::crypto::wipe(bytes);
            if (contents) {
                store.devices = std::move(contents->devices);
                store.identity_secret = std::move(contents->identity_secret);
                return store;
            }
        }
    }

    // Broken: keep the file under another name so that the next save cannot replace it.
    const std::uint64_t now = clock != nullptr ? clock() : unix_time_seconds();
    fs::path aside = store.path;
    // Swaps the extension only, so the file stays in its folder; at time 1700000000 it ends in
    // ".broken-1700000000".
    aside.replace_extension(fmt::format("broken-{}", now));
    // On failure no store is handed out, because saving it would overwrite the file that couldn't
    // be kept.
    if (const auto err = sv::platform::replace_file(store.path, aside)) {
        return std::unexpected(
            Error{fmt::format("The host store {} couldn't be read and couldn't be set aside as {}: {}",
                              sv::platform::path_to_utf8(store.path), sv::platform::path_to_utf8(aside),
                              sv::platform::file_error_text(err))});
    }
    store.load_warning = fmt::format("The host store {} couldn't be read; set aside as {} (devices will pair again)",
                                     sv::platform::path_to_utf8(store.path), sv::platform::path_to_utf8(aside));
    return store;
}

std::expected<void, Error> save_host_store(const PairedDeviceStore& store) {
    if (auto made = create_private_folders(store.path.parent_path()); !made) return made;
    std::string plain = store_plain_text(store);
    auto sealed = store.protector->protect(as_bytes(plain));
    // Wiped before the result is checked, so the plain text with the secret is cleared whether or
    // not sealing worked.
    wipe_text(plain);
    if (!sealed) return std::unexpected(sealed.error());
    fs::path temp = store.path;
    temp.replace_extension("tmp");
    const std::vector<std::uint8_t>& bytes = sealed.value();
    return replace_file(store.path, temp, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                        FileAccess::OwnerOnly, true);
}

// Keys identify devices: a known key returns false and keeps its stored name, even if the new name
// differs.
bool add_device_to_list(PairedDeviceStore& store, const DeviceKey& key, std::string_view name) {
    const bool known =
        std::any_of(store.devices.begin(), store.devices.end(), [&](const PairedDevice& d) { return d.key == key; });
    if (known) return false;
    store.devices.push_back(PairedDevice{clean_device_name(name), key});
    return true;
}

bool remove_device_from_list(PairedDeviceStore& store, const DeviceKey& key) {
    // Removes every entry with this key, should a loaded file contain duplicates, since parsing
    // doesn't filter them.
    return std::erase_if(store.devices, [&](const PairedDevice& d) { return d.key == key; }) != 0;
}

std::expected<void, Error> add_trusted_device(PairedDeviceStore& store, const DeviceKey& key, std::string_view name) {
    // A key already in the list counts as success and writes nothing.
    if (!add_device_to_list(store, key, name)) return {};
    return save_host_store(store);
}

std::expected<void, Error> remove_trusted_device(PairedDeviceStore& store, const DeviceKey& key) {
    if (!remove_device_from_list(store, key)) return {};
    return save_host_store(store);
}

// Call with the lock held, as StoreRegistry does: the store is copied here. The job then reads
// only its snapshot, so sealing and writing need no lock and later changes can't alter what is
// written.
void LockedStore::save_later() {
    // The snapshot holds a copy of the identity secret, wiped with it once it is replaced or
    // has landed.
    auto snapshot = std::make_shared<const PairedDeviceStore>(store);
    saver.submit([snapshot = std::move(snapshot)] { return save_host_store(*snapshot); });
}

StoreRegistry::StoreRegistry(std::shared_ptr<LockedStore> store) : store_(std::move(store)) {}

bool StoreRegistry::is_paired(const DeviceKey& key) const {
    const std::lock_guard guard(store_->lock);
    const auto& devices = store_->store.devices;
    return std::any_of(devices.begin(), devices.end(), [&](const PairedDevice& d) { return d.key == key; });
}

// Returns a copy of the name, which stays valid after the lock is released and the list changes.
std::optional<std::string> StoreRegistry::name_of(const DeviceKey& key) const {
    const std::lock_guard guard(store_->lock);
    for (const PairedDevice& d : store_->store.devices)
        if (d.key == key) return d.name;
    return std::nullopt;
}

void StoreRegistry::add(const DeviceKey& key, std::string_view name) {
    const std::lock_guard guard(store_->lock);
    // Change and snapshot happen under one lock, so snapshots are submitted in the order of the
    // changes. The caller doesn't learn of a failed write, which is only the job's result.
    if (add_device_to_list(store_->store, key, name)) store_->save_later();
}

void StoreRegistry::remove(const DeviceKey& key) {
    const std::lock_guard guard(store_->lock);
    if (remove_device_from_list(store_->store, key)) store_->save_later();
}

}  // namespace sorvala
