// The tray's icon over the simulated shell: the size from the window's DPI, the theme from
// the registry, the cache, the silent give-up when the icon cannot be made, the tooltip and
// the entry's add, retried while the shell refuses it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "sv-platform/notify_icon_sim.hpp"
#include "sv-platform/registry.hpp"
#include "sv-platform/tray_window_sim.hpp"
#include "text_utf.hpp"
#include "tray_fakes.hpp"
#include "ui/icon.hpp"
#include "ui/tray_icon.hpp"

namespace sorvala {
namespace {

namespace pf = sv::platform;
namespace shell = sv::platform::notify_icon_sim;
using pf::test_support::ScopedEnv;
using pf::test_support::TempFolder;

// The simulated shell and window keep their entries and DPI under this handle, so each call in a
// test must pass the same one.
constexpr pf::WindowHandle WINDOW = 0x5150;
constexpr std::u16string_view PERSONALIZE = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// The forms the registry value can take: a DWORD of 1, 0 or 2, no value, or a string. Only the
// DWORD 1 is expected to count as light.
enum class Theme { Light, Dark, Two, Missing, WrongType };

// Gives each test a registry file of its own, a reset shell and window, and an entry not yet
// shown. Tests that loop over cases call SetUp again themselves. It touches neither the entry nor
// the controller, so those tests also put back whatever the previous case changed there.
class TrayIconUpdate : public ::testing::Test {
public:
    // Declared before registry_file, whose initialiser uses it. Members are destroyed in reverse,
    // so the variable is restored before the folder goes.
    TempFolder home;
    ScopedEnv registry_file{"SORVALA_REGISTRY_FILE", (home / "registry.txt").string()};
    test::TrayFakeController controller;
    TrayIconEntry entry;

    void SetUp() override {
        shell::reset();
        pf::tray_window_sim::reset();
        // 96 DPI is the unscaled case, with an icon of 16 pixels.
        pf::tray_window_sim::set_window_dpi(WINDOW, 96);
    }
    void TearDown() override {
        // The cache holds the one icon allowed to be alive here, so it must be dropped before the
        // counts are taken.
        drop_tray_icon_cache(entry.cache);
        EXPECT_EQ(shell::live_icons(), 0u) << "an icon outlived its cache";
        EXPECT_EQ(shell::live_bitmaps(), 0u) << "a bitmap was never deleted";
    }

    // Rewrites the value in the file that registry_file names. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void set_theme(Theme theme) {
        pf::UserRegistry registry(home / "registry.txt");
        pf::RegKey key;
        ASSERT_EQ(registry.create_key(PERSONALIZE, 0, pf::kKeySetValue, &key, nullptr), pf::kErrorSuccess);
        // Each case starts without the value, so "missing" is missing.
        const pf::RegStatus deleted = registry.delete_key_value(PERSONALIZE, u"SystemUsesLightTheme");
        ASSERT_TRUE(deleted == pf::kErrorSuccess || deleted == pf::kErrorFileNotFound) << deleted;
        if (theme == Theme::WrongType) {
            // With its terminator the string takes 4 bytes, as many as a DWORD, so only the type
            // tells the two apart.
            const char16_t text[] = u"1";
            ASSERT_EQ(registry.set_value(key, u"SystemUsesLightTheme", pf::RegType::Sz, text, sizeof text),
                      pf::kErrorSuccess);
        } else if (theme != Theme::Missing) {
            const std::uint32_t value = theme == Theme::Light ? 1 : theme == Theme::Dark ? 0 : 2;
            ASSERT_EQ(registry.set_value(key, u"SystemUsesLightTheme", pf::RegType::Dword, &value, sizeof value),
                      pf::kErrorSuccess);
        }
        registry.close_key(key);
    }

    void connect(std::string label) { controller.state.connected = ConnectedDevice{std::move(label), {}}; }
};

// What the shell must show for a state, size and theme: the rendered picture as B, G, R, A,
// and a mask that is transparent exactly where alpha is 0.
void expect_picture(const shell::Picture& picture, IconState state, std::uint32_t size, bool light) {
    ASSERT_EQ(picture.width, static_cast<std::int32_t>(size));
    ASSERT_EQ(picture.height, static_cast<std::int32_t>(size));
    const auto rgba = render_tray_icon(state, size, light);
    ASSERT_EQ(picture.bgra.size(), rgba.size());
    for (std::size_t p = 0; p < rgba.size(); p += 4) {
        // Red and blue change places, and the colour isn't multiplied by alpha: a white pixel of
        // alpha 15 stays 255 in all three channels.
        ASSERT_EQ(picture.bgra[p], rgba[p + 2]) << p;
        ASSERT_EQ(picture.bgra[p + 1], rgba[p + 1]) << p;
        ASSERT_EQ(picture.bgra[p + 2], rgba[p]) << p;
        ASSERT_EQ(picture.bgra[p + 3], rgba[p + 3]) << p;
        const auto x = static_cast<std::int32_t>((p / 4) % size);
        const auto y = static_cast<std::int32_t>((p / 4) / size);
        // The mask has one bit a pixel, so even the faintest alpha, 15, must count as opaque.
        ASSERT_EQ(picture.mask_bit(x, y), rgba[p + 3] == 0) << x << "," << y;
    }
}

// The expected size is 16 * DPI / 96 held within 16 and 64: 144 gives 24, 240 gives 40, and 480
// would give 80 and is cut to 64.
TEST_F(TrayIconUpdate, SizeFollowsTheDpiAndColourTheTheme) {
    struct Case {
        const char* name;
        std::uint32_t dpi;
        std::optional<int> metric;  // the system's answer when not the scaled 16
        Theme theme;
        std::uint32_t size;
        bool light;
    };
    const Case cases[] = {
        {"failed DPI (0) counts as 96, light theme", 0, {}, Theme::Light, 16, true},
        {"96 DPI, theme value 0", 96, {}, Theme::Dark, 16, false},
        {"144 DPI, theme value 2 is not light", 144, {}, Theme::Two, 24, false},
        {"240 DPI, no theme value", 240, {}, Theme::Missing, 40, false},
        {"480 DPI clamped to 64, theme value of the wrong type", 480, {}, Theme::WrongType, 64, false},
        {"a failed metric clamped to 16", 120, 0, Theme::Light, 16, true},
        {"a metric of 20 at 120 DPI", 120, {}, Theme::Light, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        drop_tray_icon_cache(entry.cache);
        // A fresh entry also clears in_shell, so that each case starts with an add.
        entry = {};
        pf::tray_window_sim::set_window_dpi(WINDOW, c.dpi);
        // Set in every case, as an empty metric brings back the scaled answer after a case that
        // forced one.
        pf::tray_window_sim::set_small_icon_metric(c.metric);
        set_theme(c.theme);
        EXPECT_EQ(tray_icon_size(WINDOW), c.size);
        EXPECT_EQ(light_theme_in_use(), c.light);

        update_tray_icon(entry, WINDOW, controller, true);
        const auto shown = shell::entry(WINDOW, TRAY_ICON_ID);
        ASSERT_TRUE(shown.has_value());
        ASSERT_TRUE(shown->picture.has_value());
        expect_picture(*shown->picture, IconState::Waiting, c.size, c.light);
        EXPECT_EQ(shown->version, pf::kNotifyIconVersion4);
        EXPECT_EQ(shown->callback_message, 0x8001u);
        // From version 4 on, Windows hides the standard tooltip unless the show-tip flag is sent.
        EXPECT_TRUE(shown->show_tip);
        EXPECT_EQ(shown->tip, u"Sorvala Host \u2014 Waiting for a device");
        EXPECT_EQ(shell::live_icons(), 1u);
        // Windows copies the bitmaps when it makes an icon, so the colour and mask bitmaps must be
        // deleted straight afterwards.
        EXPECT_EQ(shell::live_bitmaps(), 0u);
    }
}

// The cache is keyed by state, size and theme. Each step changes one of them and then updates
// twice: the first update must make an icon, the second must reuse it.
TEST_F(TrayIconUpdate, AnUnchangedKeyReusesTheIconAndAChangeLeavesOneLive) {
    set_theme(Theme::Dark);
    update_tray_icon(entry, WINDOW, controller, true);
    update_tray_icon(entry, WINDOW, controller, false);
    EXPECT_EQ(shell::icons_created(), 1u);

    struct Step {
        const char* name;
        // A plain function pointer can't capture, so the fixture comes in as a parameter.
        void (*change)(TrayIconUpdate&);
        IconState state;
        std::uint32_t size;
        bool light;
    };
    // The steps add up: the last one still has the light theme and the 144 DPI of those before it,
    // hence size 24 and light.
    const Step steps[] = {
        {"connected", [](TrayIconUpdate& t) { t.connect("Phone"); }, IconState::Connected, 16, false},
        {"light theme", [](TrayIconUpdate& t) { t.set_theme(Theme::Light); }, IconState::Connected, 16, true},
        {"144 DPI", [](TrayIconUpdate&) { pf::tray_window_sim::set_window_dpi(WINDOW, 144); }, IconState::Connected, 24,
         true},
        {"sharing off", [](TrayIconUpdate& t) { t.controller.state.sharing_active = false; }, IconState::SharingOff, 24,
         true},
    };
    // Counts the icon from before the loop. The four steps take it to 5.
    std::uint64_t created = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(*this);
        update_tray_icon(entry, WINDOW, controller, false);
        update_tray_icon(entry, WINDOW, controller, false);
        EXPECT_EQ(shell::icons_created(), ++created) << "one new icon per change, none for the repeat";
        EXPECT_EQ(shell::live_icons(), 1u) << "the replaced icon is destroyed";
        const auto shown = shell::entry(WINDOW, TRAY_ICON_ID);
        ASSERT_TRUE(shown && shown->picture);
        expect_picture(*shown->picture, step.state, step.size, step.light);
        // The handle in the cache must be the live icon, not the one just destroyed.
        EXPECT_TRUE(shell::icon_picture(entry.cache.icon).has_value());
    }
    drop_tray_icon_cache(entry.cache);
    EXPECT_EQ(shell::live_icons(), 0u);
    // Dropping also resets the key, so a later update can't match it and use a destroyed icon.
    EXPECT_EQ(entry.cache.theme, ICON_CACHE_EMPTY);
}

// Making an icon takes a colour section, a mask bitmap and the icon itself. Each is made to fail
// in turn, and whatever was created before the failure must be released.
TEST_F(TrayIconUpdate, AnIconThatCannotBeMadeSendsNothingAndLeaksNothing) {
    struct Case {
        const char* name;
        void (*fail)();
    };
    const Case cases[] = {
        {"colour section", shell::fail_next_dib_section},
        {"mask bitmap", shell::fail_next_bitmap},
        {"icon", shell::fail_next_icon},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        drop_tray_icon_cache(entry.cache);
        entry = {};
        // The previous case ended with a connected device, and this one must start out waiting.
        controller.state.connected.reset();

        // Nothing drawn yet: no entry at all.
        c.fail();
        update_tray_icon(entry, WINDOW, controller, true);
        // Although an add was asked for, the shell must get no call at all without an icon.
        EXPECT_TRUE(shell::calls().empty());
        EXPECT_EQ(entry.cache.theme, ICON_CACHE_EMPTY);
        EXPECT_EQ(shell::live_icons(), 0u);
        EXPECT_EQ(shell::live_bitmaps(), 0u);

        // Drawn once; the next change fails: the previous icon, cache and tip stay.
        update_tray_icon(entry, WINDOW, controller, true);
        const std::size_t sent = shell::calls().size();
        // A copy of the handle and key for comparison only. The icon still belongs to entry.cache,
        // so this copy must not be dropped.
        const TrayIconCache before = entry.cache;
        connect("Phone");
        c.fail();
        update_tray_icon(entry, WINDOW, controller, false);
        // Icon and tip travel together: with no icon for the new state its tip is held back too,
        // and the shell goes on showing a matching pair.
        EXPECT_EQ(shell::calls().size(), sent);
        EXPECT_EQ(entry.cache.icon, before.icon);
        EXPECT_EQ(entry.cache.state, before.state);
        EXPECT_EQ(shell::live_icons(), 1u);
        EXPECT_EQ(shell::live_bitmaps(), 0u);
        const auto shown = shell::entry(WINDOW, TRAY_ICON_ID);
        ASSERT_TRUE(shown && shown->picture);
        expect_picture(*shown->picture, IconState::Waiting, 16, false);
        EXPECT_EQ(shown->tip, u"Sorvala Host \u2014 Waiting for a device");

        // And the next update draws it.
        update_tray_icon(entry, WINDOW, controller, false);
        // Each failure hits one call only. The cache still has the key of the old state, so this
        // update tries again without being told to.
        expect_picture(*shell::entry(WINDOW, TRAY_ICON_ID)->picture, IconState::Connected, 16, false);
        EXPECT_EQ(shell::entry(WINDOW, TRAY_ICON_ID)->tip, u"Sorvala Host \u2014 Connected: Phone");
    }
}

TEST_F(TrayIconUpdate, TheTooltipFollowsTheStatusInUtf16) {
    const std::string a126(126, 'a');
    struct Case {
        const char* name;
        // The long text comes in as a parameter, because a function pointer can't capture it.
        void (*set)(UiState&, const std::string&);
        std::u16string tip;
    };
    const Case cases[] = {
        {"sharing off", [](UiState& s, const std::string&) { s.sharing_active = false; },
         u"Sorvala Host \u2014 Sharing Off"},
        {"waiting", [](UiState&, const std::string&) {}, u"Sorvala Host \u2014 Waiting for a device"},
        {"connected, Italian",
         [](UiState& s, const std::string&) {
             s.language = UiLanguage::Italian;
             s.connected = ConnectedDevice{"Pixel", {}};
         },
         u"Sorvala Host \u2014 " +
             utf8_to_utf16_lossy(tr_format(UiLanguage::Italian, MessageId::StatusConnected, "Pixel"))},
        {"statistics on a second line",
         [](UiState& s, const std::string&) {
             s.connected = ConnectedDevice{"Pixel", {}};
             s.stats_line_1 = "60 fps · 12.0 Mbit/s";
         },
         u"Sorvala Host \u2014 Connected: Pixel\n60 fps \u00b7 12.0 Mbit/s"},
        // The title and dash take 15 units, "Connected: " 11: 101 more make 127, and the
        // emoji would need units 128 and 129.
        {"a character outside the BMP at unit 127",
         [](UiState& s, const std::string& a) {
             // 15 + 11 + 100 letters end at unit 126. The emoji needs two more, one past the limit
             // of 127, so it goes whole and the ellipsis takes unit 127.
             s.connected = ConnectedDevice{a.substr(0, 100) + "\U0001F600", {}};
         },
         u"Sorvala Host \u2014 Connected: " + std::u16string(100, u'a') + u"\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller's state, so that a language, device or statistics line from one case
        // can't reach the next.
        controller.state = test::TrayFakeController{}.state;
        c.set(controller.state, a126);
        // The first case adds the entry and the later ones modify it, so the tip is checked on
        // both routes.
        update_tray_icon(entry, WINDOW, controller, !entry.in_shell);
        const auto shown = shell::entry(WINDOW, TRAY_ICON_ID);
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(shown->tip, c.tip);
        // The tip field of the Windows structure has 128 units, the last of them for the
        // terminator.
        EXPECT_LE(shown->tip.size(), 127u);
    }
}

// The field size counts the terminator, so 4 units hold 3 of text. "ab" and an emoji would need 4,
// so the emoji is left out whole; "a" and an emoji need exactly 3 and fit.
TEST(TrayWideField, FillsWholeCharactersAndEndsWithNul) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t field;
        std::u16string expected;
    };
    const Case cases[] = {
        {"fits", "abc", 4, u"abc"},
        {"cut to the field less one", "abcd", 4, u"abc"},
        {"a pair is not split", "ab\U0001F600", 4, u"ab"},
        {"a pair that fits", "a\U0001F600", 4, u"a\U0001F600"},
        {"ill-formed bytes as U+FFFD", "a\xff", 4, u"a\uFFFD"},
        {"empty", "", 4, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with x, so that a unit the copy leaves untouched shows up.
        std::vector<char16_t> field(c.field, u'x');
        copy_to_wide_field(field, c.text);
        EXPECT_EQ(std::u16string(field.data()), c.expected);
        // The whole rest of the field must be zero, not just one terminator: "ab" in a field of 4
        // leaves units 2 and 3 to clear.
        for (std::size_t i = c.expected.size(); i < field.size(); ++i) {
            EXPECT_EQ(field[i], u'\0') << i;
        }
    }
}

// A refused add must be remembered in in_shell. The next update then adds the entry even though
// its caller passes false.
TEST_F(TrayIconUpdate, AnAddTheShellRefusedIsTriedAgainAtTheNextUpdate) {
    for (const shell::Shell state : {shell::Shell::Absent, shell::Shell::Busy}) {
        SCOPED_TRACE(state == shell::Shell::Absent ? "absent" : "busy");
        SetUp();
        drop_tray_icon_cache(entry.cache);
        entry = {};
        controller.state.connected.reset();
        // Must follow SetUp, which resets the shell.
        shell::set_shell(state);
        update_tray_icon(entry, WINDOW, controller, true);
        EXPECT_FALSE(entry.in_shell);
        EXPECT_TRUE(shell::entries().empty());

        shell::set_shell(shell::Shell::Running);
        connect("Phone");
        update_tray_icon(entry, WINDOW, controller, false);
        EXPECT_TRUE(entry.in_shell);
        const auto shown = shell::entry(WINDOW, TRAY_ICON_ID);
        ASSERT_TRUE(shown && shown->picture);
        // Windows wants the version sent after every add, so the late add has to send it as well.
        EXPECT_EQ(shown->version, pf::kNotifyIconVersion4);
        EXPECT_EQ(shown->tip, u"Sorvala Host \u2014 Connected: Phone");
        expect_picture(*shown->picture, IconState::Connected, 16, false);

        // Once in, updates modify it.
        const auto before = shell::calls().size();
        update_tray_icon(entry, WINDOW, controller, false);
        // An update of an existing entry is a single modify, with no second add and no version
        // call.
        ASSERT_EQ(shell::calls().size(), before + 1);
        EXPECT_EQ(shell::calls().back().message, pf::kNimModify);
        EXPECT_TRUE(shell::calls().back().succeeded);
    }
}

// A restarted shell has lost its entries, but entry.in_shell still dates from the first add. The
// caller must therefore pass true to have the icon added again.
TEST_F(TrayIconUpdate, AfterAShellRestartTheIconComesBackWithItsState) {
    update_tray_icon(entry, WINDOW, controller, true);
    shell::restart_shell();
    EXPECT_TRUE(shell::entries().empty());
    connect("Phone");
    // The restart's broadcast: the cache dropped and the entry added again.
    drop_tray_icon_cache(entry.cache);
    update_tray_icon(entry, WINDOW, controller, true);
    const auto shown = shell::entry(WINDOW, TRAY_ICON_ID);
    ASSERT_TRUE(shown && shown->picture);
    EXPECT_EQ(shown->version, pf::kNotifyIconVersion4);
    EXPECT_EQ(shown->tip, u"Sorvala Host \u2014 Connected: Phone");
    expect_picture(*shown->picture, IconState::Connected, 16, false);
    // The old icon went with the dropped cache, so only its replacement is alive.
    EXPECT_EQ(shell::live_icons(), 1u);
}

// A balloon is sent as a change to the entry already in the shell, so the icon has to be added
// first. show_balloon overwrites target on each call, which leaves a click with the latest
// balloon's file or with none.
TEST_F(TrayIconUpdate, BalloonsCutTheirTextsAndKeepOnlyTheLatestClickTarget) {
    update_tray_icon(entry, WINDOW, controller, true);
    std::optional<std::filesystem::path> target;
    show_balloon(target, WINDOW, "File received", "photo.jpg", std::filesystem::path("/downloads/photo.jpg"));
    ASSERT_EQ(target, std::filesystem::path("/downloads/photo.jpg"));

    // Title and text at their limits: 63 and 255 units with "…", a pair never split.
    const std::string long_title = std::string(61, 't') + "\U0001F600";  // 63 units: kept whole
    const std::string long_text = std::string(254, 'x') + "\U0001F600";  // 256 units: cut
    show_balloon(target, WINDOW, long_title, long_text, std::nullopt);
    EXPECT_FALSE(target.has_value()) << "a balloon without a target clears the earlier one";

    const auto balloons = shell::balloons();
    ASSERT_EQ(balloons.size(), 2u);
    EXPECT_EQ(balloons[0].title, u"File received");
    EXPECT_EQ(balloons[0].text, u"photo.jpg");
    EXPECT_EQ(balloons[0].info_flags, 0x81u);
    EXPECT_EQ(balloons[0].timeout, 0u);
    EXPECT_EQ(balloons[0].window, WINDOW);
    EXPECT_EQ(balloons[1].title, std::u16string(61, u't') + u"\U0001F600");
    // The emoji would end at unit 256, so it is dropped whole and the ellipsis becomes unit 255.
    EXPECT_EQ(balloons[1].text, std::u16string(254, u'x') + u"\u2026");
    EXPECT_EQ(shell::calls().back().message, pf::kNimModify);
    // The balloon changes neither the icon nor the tip.
    EXPECT_EQ(shell::entry(WINDOW, TRAY_ICON_ID)->tip, u"Sorvala Host \u2014 Waiting for a device");
    EXPECT_EQ(shell::icons_created(), 1u);
}

}  // namespace
}  // namespace sorvala
