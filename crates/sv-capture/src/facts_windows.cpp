// The adapter listing and the registry lookup of Wake-on-LAN, over the IP Helper and
// registry ports.
#include <algorithm>
#include <cstddef>
#include <memory>

#include "sv-capture/facts.hpp"
#include "sv-platform/net_adapters.hpp"
#include "sv-platform/registry.hpp"
#include "utf16.hpp"

namespace sv::capture {

namespace {

// Windows keeps a subkey here for an installed network adapter, whose NetCfgInstanceId value holds
// the adapter's GUID. That value ties a subkey to an adapter name from the IP Helper.
constexpr std::u16string_view NETWORK_CLASS_KEY =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";
// Bounds the walk over the class key, so that it ends even if the enumeration keeps succeeding.
constexpr std::uint32_t MAX_SUBKEYS = 512;

// A strict check in one pass: stray continuation bytes, cut-off sequences, overlong forms,
// surrogates and code points above U+10FFFF all fail. An empty string passes.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives n, the number of continuation bytes, and the first payload bits. C0
        // and C1 are left out because they could only begin overlong forms.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else
            return false;
        // At least n bytes must follow position i, which keeps s[i + k] inside the string. E2 82
        // alone fails: 2 - 0 <= 2.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 decodes to 0xD800, a
        // surrogate.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// A REG_SZ value into a 512-byte buffer, up to its first NUL, converted lossily.
std::optional<std::string> read_sz(platform::RegKey key, std::u16string_view sub_key, std::u16string_view name) {
    char16_t buffer[256] = {};
    std::uint32_t size = sizeof buffer;
    platform::RegType type = platform::RegType::None;
    if (platform::machine_get_value(key, sub_key, name, platform::kRrfRtRegSz, &type, buffer, &size) !=
        platform::kErrorSuccess)
        return std::nullopt;
    // The size is in bytes, two to a unit. Without a NUL, find gives npos and substr keeps the
    // whole text.
    const std::size_t units = std::min<std::size_t>(size / 2, 256);
    const std::u16string_view text(buffer, units);
    return utf16_to_utf8(text.substr(0, text.find(u'\0')), true);
}

std::optional<std::uint32_t> read_dword(platform::RegKey key, std::u16string_view sub_key, std::u16string_view name) {
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    platform::RegType type = platform::RegType::None;
    if (platform::machine_get_value(key, sub_key, name, platform::kRrfRtRegDword, &type, &value, &size) !=
            platform::kErrorSuccess ||
        size != sizeof value)
        return std::nullopt;
    return value;
}

// Folds only A to Z, whatever the locale, since GUID text may differ in the case of its hex
// digits.
bool same_ascii_case_blind(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Unknown means that the class key did not open, that no subkey carries this adapter name, or
// whatever wake_on_lan_from_values makes of the two values, either of which may be absent.
WakeOnLanState read_wake_on_lan(const std::string& adapter_name) {
    platform::RegKey cls;
    if (platform::machine_open_key(NETWORK_CLASS_KEY, platform::kKeyRead, &cls) != platform::kErrorSuccess)
        return WakeOnLanState::Unknown;
    WakeOnLanState state = WakeOnLanState::Unknown;
    for (std::uint32_t index = 0; index < MAX_SUBKEYS; ++index) {
        char16_t name[64] = {};
        // Set anew each round, because the call takes the buffer's capacity here and hands back
        // the name's length.
        std::uint32_t chars = 64;
        if (platform::machine_enum_key(cls, index, name, &chars) != platform::kErrorSuccess) break;
        const std::u16string_view subkey(name, std::min<std::uint32_t>(chars, 63));
        const auto instance = read_sz(cls, subkey, u"NetCfgInstanceId");
        if (!instance || !same_ascii_case_blind(*instance, adapter_name)) continue;
        state = wake_on_lan_from_values(read_sz(cls, subkey, u"*WakeOnMagicPacket"),
                                        read_dword(cls, subkey, u"PnPCapabilities"));
        break;
    }
    platform::machine_close_key(cls);
    return state;
}

std::vector<WakeOnLanAdapter> list_network_adapters() {
    constexpr std::uint32_t flags =
        platform::kGaaFlagSkipAnycast | platform::kGaaFlagSkipMulticast | platform::kGaaFlagSkipDnsServer;
    std::uint32_t size = 16384;
    std::vector<platform::AdapterAddresses> found;
    bool listed = false;
    // The needed size can grow between two calls, so an overflow is retried with the size the call
    // reported, three calls at most.
    for (int call = 0; call < 3 && !listed; ++call) {
        // Zeroed and aligned to 8, a little larger than asked for.
        const std::size_t words = size / 8 + 1;
        auto buffer = std::make_unique<std::uint64_t[]>(words);
        std::uint32_t asked = static_cast<std::uint32_t>(std::min<std::size_t>(words * 8, 0xFFFFFFFFu));
        std::uint32_t given = size;
        const std::uint32_t result = platform::get_adapters_addresses(
            platform::kAfUnspec, flags, std::span<std::byte>(reinterpret_cast<std::byte*>(buffer.get()), asked), &given,
            &found);
        if (result == 0) {
            listed = true;
        } else if (result == platform::kErrorBufferOverflow) {
            size = given;
        } else {
            return {};
        }
    }
    if (!listed) return {};
    std::vector<WakeOnLanAdapter> out;
    for (const platform::AdapterAddresses& a : found) {
        WakeOnLanAdapter w;
        w.mac = a.physical_address;
        if (w.mac.size() > 8) w.mac.resize(8);
        // A description that does not convert becomes empty; the adapter stays in the list.
        if (a.description) w.description = utf16_to_utf8(*a.description, false).value_or(std::string());
        w.if_type = a.if_type;
        w.up = a.oper_status == platform::kIfOperStatusUp;
        // A missing or malformed name becomes empty for the lookup, and the adapter is listed all
        // the same.
        const std::string name = a.adapter_name && valid_utf8(*a.adapter_name) ? *a.adapter_name : std::string();
        w.wake_on_lan = read_wake_on_lan(name);
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace sv::capture
