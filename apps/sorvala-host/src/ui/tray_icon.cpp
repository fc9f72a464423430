// The tray's icon: drawn on a change of DPI, theme or state, and the notification-area
// entry that shows it.
#include "ui/tray_icon.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "strings.hpp"
#include "sv-platform/registry.hpp"
#include "sv-platform/tray_window.hpp"
#include "text_utf.hpp"
#include "ui/icon.hpp"
#include "ui/labels.hpp"

namespace sorvala {

namespace pf = sv::platform;

namespace {

constexpr std::u16string_view PERSONALIZE_KEY = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
// A DWORD under the current user's key; light_theme_in_use reads it on each icon update, so a
// theme change is noticed at the next refresh.
constexpr std::u16string_view LIGHT_THEME_VALUE = u"SystemUsesLightTheme";
constexpr std::uint32_t BASE_DPI = 96;

// With version 4 behaviour the shell hides the standard tooltip unless kNifShowTip is set along
// with the tip.
constexpr std::uint32_t TRAY_ICON_FLAGS = pf::kNifMessage | pf::kNifIcon | pf::kNifTip | pf::kNifShowTip;
// Both balloon limits leave one unit of the field for the terminating null.
constexpr std::size_t BALLOON_TITLE_UNITS = pf::NOTIFY_INFO_TITLE_UNITS - 1;
constexpr std::size_t BALLOON_TEXT_UNITS = pf::NOTIFY_INFO_UNITS - 1;

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

std::uint32_t tray_icon_size(pf::WindowHandle window) {
    std::uint32_t dpi = pf::get_dpi_for_window(window);
    // Anything below 96, including the 0 of a failed query, counts as 96.
    if (dpi < BASE_DPI + 1) dpi = BASE_DPI;
    const int metric = pf::get_system_metrics_for_dpi(pf::kSmCxSmIcon, dpi);
    // The clamp also turns a metric of 0 into TRAY_ICON_MIN_SIZE, so the drawing code never gets
    // an empty size.
    return static_cast<std::uint32_t>(
        std::clamp(metric, static_cast<int>(TRAY_ICON_MIN_SIZE), static_cast<int>(TRAY_ICON_MAX_SIZE)));
}

bool light_theme_in_use() {
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    pf::RegType type = pf::RegType::None;
    const pf::RegStatus status = pf::UserRegistry::current_user().get_value(PERSONALIZE_KEY, LIGHT_THEME_VALUE,
                                                                            pf::kRrfRtRegDword, &type, &value, &size);
    // A missing value, a failed read or any number but 1 counts as the dark theme.
    return status == pf::kErrorSuccess && value == 1;
}

// Builds a 32-bit colour bitmap and a 1-bit mask and joins them into an icon, which the caller
// must destroy. Returns 0 on failure.
pf::IconHandle icon_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t size) {
    pf::BitmapInfoHeader header;
    header.width = static_cast<std::int32_t>(size);
    header.height = -static_cast<std::int32_t>(size);  // rows from the top
    header.planes = 1;
    header.bit_count = 32;
    header.compression = pf::kBiRgb;
    void* bits = nullptr;
    const pf::BitmapHandle colour = pf::create_dib_section(header, &bits);
    if (colour == 0 || bits == nullptr) {
        if (colour != 0) pf::delete_object(colour);
        return 0;
    }
    // A buffer shorter than size * size pixels is read only up to its last whole pixel.
    const std::size_t pixels = std::min(static_cast<std::size_t>(size) * size, rgba.size() / 4);
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t p = 0; p < pixels; ++p) {
        // The bitmap stores blue first: RGBA bytes FF 00 00 80 (half-transparent red) become 00 00
        // FF 80.
        out[p * 4 + 0] = rgba[p * 4 + 2];
        out[p * 4 + 1] = rgba[p * 4 + 1];
        out[p * 4 + 2] = rgba[p * 4 + 0];
        out[p * 4 + 3] = rgba[p * 4 + 3];
    }
    // CreateBitmap leaves the bits undefined when given none: the mask says "transparent"
    // exactly where the picture's alpha is 0. Monochrome rows are padded to 16 bits.
    const std::size_t row_bytes = (static_cast<std::size_t>(size) + 15) / 16 * 2;
    // For size 20 a row takes (20 + 15) / 16 * 2 = 4 bytes, so the mask has 80.
    std::vector<std::uint8_t> mask(row_bytes * size, 0);
    for (std::size_t p = 0; p < pixels; ++p) {
        if (rgba[p * 4 + 3] == 0) {
            const std::size_t x = p % size;
            // The leftmost pixel is the highest bit. With size 20, pixel 29 is row 1, x 9: byte 4
            // + 1 = 5, bit 0x40.
            mask[(p / size) * row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
    }
    // The width is passed twice because header.height is negative and the icon is square.
    const pf::BitmapHandle mask_bitmap = pf::create_bitmap(header.width, header.width, 1, 1, mask.data());

    pf::IconInfo info;
    info.is_icon = true;
    info.mask = mask_bitmap;
    info.color = colour;
    const pf::IconHandle icon = pf::create_icon_indirect(info);
    // CreateIconIndirect copies both bitmaps, so they are freed here whether or not it succeeded.
    pf::delete_object(colour);
    if (mask_bitmap != 0) pf::delete_object(mask_bitmap);
    return icon;
}

// The cache owns the returned handle: callers must not destroy it, and it is valid only until the
// next redraw or drop.
std::optional<pf::IconHandle> current_tray_icon(TrayIconCache& cache, pf::WindowHandle window, IconState state) {
    const std::uint32_t size = tray_icon_size(window);
    const std::uint8_t theme = light_theme_in_use() ? 1 : 0;
    const auto state_code = static_cast<std::uint8_t>(state);
    // Size, theme and state must all match; a difference in one of them redraws the icon.
    if (cache.theme != ICON_CACHE_EMPTY && cache.theme == theme && cache.state == state_code && cache.size == size) {
        return cache.icon;
    }
    const std::vector<std::uint8_t> rgba = render_tray_icon(state, size, theme == 1);
    const pf::IconHandle icon = icon_from_rgba(rgba, size);
    // The cache is left untouched, so the earlier icon stays usable.
    if (icon == 0) return std::nullopt;
    const pf::IconHandle old = cache.theme != ICON_CACHE_EMPTY ? cache.icon : 0;
    cache = TrayIconCache{size, theme, state_code, icon};
    // Destroyed only once the cache holds the new handle.
    if (old != 0) pf::destroy_icon(old);
    return icon;
}

void drop_tray_icon_cache(TrayIconCache& cache) {
    if (cache.theme != ICON_CACHE_EMPTY && cache.icon != 0) pf::destroy_icon(cache.icon);
    cache = TrayIconCache{};
}

void copy_to_wide_field(std::span<char16_t> field, std::string_view text) {
    if (field.empty()) return;
    const std::u16string wide = utf8_to_utf16_lossy(text);
    // One unit is kept for the null. In a field of 4, "ab" plus an emoji is 4 units: count starts
    // at 3, the last unit is a lone high surrogate, and 2 are copied.
    std::size_t count = std::min(wide.size(), field.size() - 1);
    // A pair cut by the end of the field would leave half a character.
    if (count > 0 && count < wide.size() && is_high_surrogate(wide[count - 1])) --count;
    std::copy_n(wide.begin(), count, field.begin());
    // Clears the whole tail, which ends the text and leaves no remains of a longer one.
    std::fill(field.begin() + static_cast<std::ptrdiff_t>(count), field.end(), u'\0');
}

void update_tray_icon(TrayIconEntry& entry, pf::WindowHandle window, UiController& controller, bool add) {
    const auto icon = current_tray_icon(entry.cache, window, controller.icon_state());
    // Without an icon the shell's entry, tooltip included, stays as it was.
    if (!icon) return;

    pf::NotifyIconData data;
    data.window = window;
    data.id = TRAY_ICON_ID;
    data.flags = TRAY_ICON_FLAGS;
    data.callback_message = TRAY_CALLBACK_MESSAGE;
    data.icon = *icon;
    copy_to_wide_field(data.tip, truncate_chars(controller.status_text(), TOOLTIP_MAX_UNITS));

    // The add flag is set at creation and when the taskbar was created again, where in_shell may
    // still be true from the old taskbar.
    if (add || !entry.in_shell) {
        // An add the shell refused earlier is tried again; an add that timed out while the
        // shell took the entry after all leaves the entry to be modified.
        entry.in_shell = pf::shell_notify_icon(pf::kNimAdd, data) || pf::shell_notify_icon(pf::kNimModify, data);
        // The version belongs to the added entry, so it is set after each add. tray_callback
        // relies on it: the event comes in the low word of lParam and the anchor point in wParam.
        data.timeout_or_version = pf::kNotifyIconVersion4;
        pf::shell_notify_icon(pf::kNimSetVersion, data);
    } else {
        // A refused modify means the shell lost the entry: the next update adds it again.
        entry.in_shell = pf::shell_notify_icon(pf::kNimModify, data);
    }
}

void show_balloon(std::optional<std::filesystem::path>& pending_target, pf::WindowHandle window, std::string_view title,
                  std::string_view text, std::optional<std::filesystem::path> target) {
    // Replaced even by nullopt, so that a click on this balloon cannot open the file of an earlier
    // one.
    pending_target = std::move(target);
    pf::NotifyIconData data;
    data.window = window;
    data.id = TRAY_ICON_ID;
    // Only the balloon fields are marked valid, so the icon and tooltip keep their values.
    data.flags = pf::kNifInfo;
    data.info_flags = pf::kNiifInfo | pf::kNiifRespectQuietTime;
    copy_to_wide_field(data.info_title, truncate_chars(title, BALLOON_TITLE_UNITS));
    copy_to_wide_field(data.info, truncate_chars(text, BALLOON_TEXT_UNITS));
    pf::shell_notify_icon(pf::kNimModify, data);  // a balloon the shell refuses is not shown
}

}  // namespace sorvala
