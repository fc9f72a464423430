/*
 * Checks the English and Italian message texts and the functions that fill them with values, pick
 * the language and shorten text to a length. A sweep over the ids holds every text against the
 * PLACES table, so a text that gains or loses a "{}" fails until its entry follows. Other tests
 * pin exact wording, filling with too few or too many values, and the language chosen from the
 * environment or an explicit setting. Language parsing and truncation run as parameterised tests,
 * one row per case. Only the environment test changes process-wide state, through ScopedEnv
 * objects that live as long as their block.
 */
#include "strings.hpp"

#include <gtest/gtest.h>

#include "base_test_support.hpp"
#include "text_utf.hpp"

namespace sorvala {
namespace {

using testing_support::ScopedEnv;

constexpr UiLanguage EN = UiLanguage::English;
constexpr UiLanguage IT = UiLanguage::Italian;

// Counts the "{}" pairs without overlap: the search resumes two characters on, past the pair just
// found. For example, "{}x{}" has pairs at 0 and 3 and gives 2, while "{{}}" has one, at 1.
std::size_t places(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++n;
    return n;
}

// How many values each text takes, by id.
constexpr std::array<std::size_t, MESSAGE_COUNT> PLACES{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 2, 2, 5, 4,
                                                        2, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 1, 1};

// PLACES is indexed by the numeric id, so a message inserted in the middle needs its count at the
// same position in the table.
TEST(MessageTable, EveryIdHasWellFormedTextsInBothLanguages) {
    for (std::size_t i = 0; i < MESSAGE_COUNT; ++i) {
        const auto id = static_cast<MessageId>(i);
        for (const UiLanguage lang : {EN, IT}) {
            const std::string_view text = message_text(lang, id);
            EXPECT_FALSE(text.empty()) << i;
            // The limit is in bytes of UTF-8, not characters: an ellipsis uses up three of the
            // 255.
            EXPECT_LE(text.size(), 255u) << i;
            EXPECT_TRUE(is_valid_utf8(text)) << i;
            // Braces appear only as places.
            std::string without(text);
            for (std::size_t at = without.find("{}"); at != std::string::npos; at = without.find("{}"))
                without.erase(at, 2);
            // find_first_of looks for either brace, not for the pair. A text with "{0}" keeps both
            // braces through the loop above and fails here.
            EXPECT_EQ(without.find_first_of("{}"), std::string::npos) << i;
            EXPECT_EQ(places(text), PLACES[i]) << i << " " << text;
        }
        EXPECT_EQ(places(message_text(EN, id)), places(message_text(IT, id))) << i;
        EXPECT_EQ(tr(EN, id), message_text(EN, id));
        // With no places to fill, formatting must give back the plain text, and a surplus value
        // must be dropped rather than appended.
        if (PLACES[i] == 0) {
            EXPECT_EQ(tr(IT, id), tr_format(IT, id));
            EXPECT_EQ(tr(EN, id), tr_format(EN, id, "unused"));
        }
    }
}

TEST(MessageTable, LanguagesDifferExceptTheProgramNameAndFirstStatisticsLine) {
    for (std::size_t i = 0; i < MESSAGE_COUNT; ++i) {
        const auto id = static_cast<MessageId>(i);
        // The comparison below works both ways: a text left untranslated fails, and so does a
        // translation that makes one of these two differ.
        const bool same = id == MessageId::ProgramTitle || id == MessageId::StatsLine1;
        EXPECT_EQ(message_text(EN, id) == message_text(IT, id), same) << i;
    }
}

TEST(MessageTable, SpecialCharactersAreTheRightCodePoints) {
    EXPECT_EQ(message_text(EN, MessageId::MenuSendFiles), "Send Files to Device\u2026");
    EXPECT_EQ(message_text(IT, MessageId::MenuSendFiles), "Invia file al dispositivo\u2026");
    EXPECT_EQ(message_text(EN, MessageId::MenuCommandKey), "Command Key (\u2318)");
    EXPECT_EQ(message_text(IT, MessageId::MenuCommandKeyAutomatic),
              "Automatico (\u2318 = Ctrl, tasto Windows a parte)");
    EXPECT_EQ(message_text(EN, MessageId::PairingBody),
              "Code: {}\n\nAllow only if your device shows the same code and you tapped \u201CThey Match\u201D there. "
              "Once paired, it can see and control this PC.");
    EXPECT_EQ(message_text(IT, MessageId::PairingBody),
              "Codice: {}\n\nConsenti solo se sul dispositivo compare lo stesso codice e l\u00EC hai premuto "
              "\"\u00C8 uguale\". Dopo l'abbinamento potr\u00E0 vedere e controllare questo PC.");
    EXPECT_EQ(message_text(EN, MessageId::NoticePaired), "Paired \u201C{}\u201D");
    EXPECT_EQ(message_text(IT, MessageId::NoticePaired), "Abbinato \"{}\"");
    EXPECT_EQ(message_text(EN, MessageId::StatsLine1), "{} fps \u00B7 {} Mbit/s \u00B7 {}\u00D7{} HEVC {}");
    EXPECT_EQ(message_text(IT, MessageId::StatsLine2), "{} ({}) \u00B7 codifica {} ms \u00B7 da cattura a invio {} ms");
    EXPECT_EQ(message_text(EN, MessageId::MenuWorksWhileSignedIn),
              "Works while you're signed in and this PC is unlocked");
    EXPECT_EQ(message_text(IT, MessageId::MenuOpenAtSignIn), "Apri all'accesso a Windows");
    EXPECT_EQ(message_text(EN, MessageId::ErrorOpenPort), "Can't open port {}: {}");
    EXPECT_EQ(message_text(IT, MessageId::AlreadyRunning),
              "Sorvala Host \u00E8 gi\u00E0 aperto: cerca la sua icona nell'area di notifica.");
    EXPECT_EQ(
        message_text(IT, MessageId::ErrorNoVideoEncoder),
        "Sorvala Host non riesce ad avviare alcun codificatore video HEVC su questo PC, nemmeno quello software "
        "(memoria esaurita?). Le schede video NVIDIA, Intel o AMD con driver aggiornati codificano in hardware.\n\n{}");
    EXPECT_EQ(message_text(EN, MessageId::StatusWaiting), "Waiting for a device");
    EXPECT_EQ(message_text(IT, MessageId::WarningOpenAtSignIn), "Avvio automatico non modificato: {}");
    EXPECT_EQ(message_text(IT, MessageId::AlreadyRunningConsole),
              "Sorvala Host \u00E8 gi\u00E0 aperto: cercalo nel terminale da cui \u00E8 stato avviato.");
    // MESSAGE_COUNT is one past the last id; looking it up must give an empty text rather than
    // read beyond the table.
    EXPECT_EQ(message_text(EN, static_cast<MessageId>(MESSAGE_COUNT)), "");
}

TEST(TrFormat, FillsPlacesInOrder) {
    // A place without a value becomes nothing, and the text around it stays, here with its
    // trailing space.
    EXPECT_EQ(tr_format(EN, MessageId::StatusConnected), "Connected: ");
    EXPECT_EQ(tr_format(IT, MessageId::StatusConnected), "Collegato: ");
    EXPECT_EQ(tr_format(EN, MessageId::StatusConnected, "Pixel", "ignored"), "Connected: Pixel");
    EXPECT_EQ(tr_format(EN, MessageId::StatsLine1, "59.9", "12.5", 2560, 1440, "4:4:4"),
              "59.9 fps \u00B7 12.5 Mbit/s \u00B7 2560\u00D71440 HEVC 4:4:4");
    // Values are not searched for places themselves. The two "{}" values appear literally, and the
    // three places left over become empty, which leaves the bare multiplication sign.
    EXPECT_EQ(tr_format(EN, MessageId::StatsLine1, "{}", "{}"), "{} fps \u00B7 {} Mbit/s \u00B7 \u00D7 HEVC ");
    EXPECT_EQ(tr_format(EN, MessageId::MenuAllowConnections, "x", 3), "Allow Connections");
    EXPECT_EQ(tr_format(IT, MessageId::TransferSending, std::string("a.txt"), 42u), "Invio di a.txt (42%)");
    EXPECT_EQ(tr_format(EN, MessageId::ErrorOpenPort, std::uint16_t{5960}, "in use"), "Can't open port 5960: in use");
    EXPECT_EQ(tr_format(EN, MessageId::MenuVersion, std::string_view("1.0.1")), "Version 1.0.1");
    // Integers of different widths and signs are accepted; an int -0 is simply 0, so no sign is
    // printed.
    EXPECT_EQ(tr_format(EN, MessageId::TransferReceiving, -0, std::int64_t{-5}), "Receiving 0 (-5%)");
    const std::vector<std::string> values{"Ada"};
    // A span is taken as the whole list of values, not as a single one.
    EXPECT_EQ(tr_format(IT, MessageId::NoticePaired, std::span<const std::string>(values)), "Abbinato \"Ada\"");
}

TEST(FillPlaces, KeepsEmptyPiecesAndEdges) {
    const std::vector<std::string> v{"1", "2", "3"};
    EXPECT_EQ(fill_places("{}{}", v), "12");
    EXPECT_EQ(fill_places("{}", {}), "");
    EXPECT_EQ(fill_places("a{}b{}c{}d{}e", v), "a1b2c3de");
    // Doubled braces are no escape: the pair in the middle is the place, and the outer braces stay
    // as text.
    EXPECT_EQ(fill_places("{{}}", v), "{1}");
    EXPECT_EQ(fill_places("no places", v), "no places");
}

struct LanguageCase {
    std::string text;
    UiLanguage expected;
};

class ParseLanguage : public ::testing::TestWithParam<LanguageCase> {};

// Case and surrounding white space don't matter, and a region or encoding may follow after "-",
// "_" or ".". A longer word such as "ita" is not Italian, and unknown languages fall back to
// English.
TEST_P(ParseLanguage, ItalianOnlyForIt) {
    EXPECT_EQ(parse_language(GetParam().text), GetParam().expected) << GetParam().text;
}

// The row with byte escapes puts an em space before the code and a no-break space after it, so
// trimming has to cover more than ASCII white space.
INSTANTIATE_TEST_SUITE_P(Texts, ParseLanguage,
                         ::testing::Values(LanguageCase{"it", IT}, LanguageCase{"IT", IT}, LanguageCase{"  it \t", IT},
                                           LanguageCase{"\xe2\x80\x83it\xc2\xa0", IT}, LanguageCase{"it-IT", IT},
                                           LanguageCase{"it_CH", IT}, LanguageCase{"it.UTF-8", IT},
                                           LanguageCase{"It-", IT}, LanguageCase{"ita", EN},
                                           LanguageCase{"italian", EN}, LanguageCase{"en", EN},
                                           LanguageCase{"fr-FR", EN}, LanguageCase{"", EN}, LanguageCase{"i", EN},
                                           LanguageCase{"xx", EN}, LanguageCase{"i t", EN}, LanguageCase{"it it", EN}));

// LANG stays Italian through the first four blocks, so an English result there can only come from
// SORVALA_LANG. The other locale variables get no value, to keep the machine's own settings out of
// the result.
TEST(DetectLanguage, SorvalaLangDecidesEvenWhenEmpty) {
    ScopedEnv lang("LANG", "it_IT.UTF-8");
    ScopedEnv all("LC_ALL", std::nullopt);
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    ScopedEnv language("LANGUAGE", std::nullopt);
    {
        ScopedEnv unset("SORVALA_LANG", std::nullopt);
        EXPECT_EQ(detect_language(), IT);  // the user's UI language
    }
    {
        ScopedEnv empty("SORVALA_LANG", "");
        EXPECT_EQ(detect_language(), EN);
    }
    {
        ScopedEnv en("SORVALA_LANG", "en");
        EXPECT_EQ(detect_language(), EN);
        EXPECT_EQ(choose_language(IT), IT);  // --lang it wins
        EXPECT_EQ(choose_language(parse_language("xx")), EN);
        // Without an explicit choice the environment decides, and SORVALA_LANG=en beats the
        // Italian LANG.
        EXPECT_EQ(choose_language(std::nullopt), EN);
    }
    {
        // Not valid Unicode: the UI language decides.
        ScopedEnv bad("SORVALA_LANG", "it\xff");
        EXPECT_EQ(detect_language(), IT);
    }
    {
        ScopedEnv unset("SORVALA_LANG", std::nullopt);
        // Hides the outer LANG for this block only, to show that the fallback really follows it.
        ScopedEnv c("LANG", "C");
        EXPECT_EQ(detect_language(), EN);
    }
}

// The counts differ from the UTF-8 sizes: the third text has five bytes but two units, and the
// emoji has four bytes and needs a surrogate pair.
TEST(Utf16Length, CountsCodeUnits) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("abc"), 3u);
    EXPECT_EQ(utf16_length("\u00E8\u2026"), 2u);
    EXPECT_EQ(utf16_length("\U0001F600"), 2u);
}

// The limit counts UTF-16 units and includes the ellipsis; "what" names the case in a failure
// message.
struct TruncateCase {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string expected;
};

class TruncateChars : public ::testing::TestWithParam<TruncateCase> {};

// Besides the exact result, checks the two general rules: never over the limit, and no UTF-8
// sequence cut in half.
TEST_P(TruncateChars, CutsToTheLimitWithAnEllipsis) {
    const auto& c = GetParam();
    const std::string got = truncate_chars(c.text, c.limit);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_LE(utf16_length(got), c.limit) << c.what;
    EXPECT_TRUE(is_valid_utf8(got)) << c.what;
}

// Needed for characters of several bytes, since std::string's count constructor repeats only a
// single char.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A text over the limit keeps at most limit - 1 units, leaving one for the ellipsis. With 127,
// that is 126: after 125 letters an emoji would reach 127, so it is dropped whole and the result
// has 126 units; after 124 letters it ends at 126 and stays. Forty emoji are 80 units; with limit
// 63, 31 of them fill 62 and the ellipsis makes 63.
INSTANTIATE_TEST_SUITE_P(
    Limits, TruncateChars,
    ::testing::Values(TruncateCase{"127 units fit", std::string(127, 'a'), 127, std::string(127, 'a')},
                      TruncateCase{"128 ASCII", std::string(128, 'a'), 127, std::string(126, 'a') + "\u2026"},
                      TruncateCase{"astral at the cut ends one shorter", std::string(125, 'a') + "\U0001F600" + "bb",
                                   127, std::string(125, 'a') + "\u2026"},
                      TruncateCase{"astral just before the cut", std::string(124, 'a') + "\U0001F600" + "bb", 127,
                                   std::string(124, 'a') + "\U0001F600" + "\u2026"},
                      TruncateCase{"all astral", repeat("\U0001F600", 40), 63, repeat("\U0001F600", 31) + "\u2026"},
                      TruncateCase{"two-byte letters count one unit", repeat("\u00E8", 64), 63,
                                   repeat("\u00E8", 62) + "\u2026"},
                      TruncateCase{"balloon text fits", std::string(255, 'z'), 255, std::string(255, 'z')},
                      TruncateCase{"limit one", "abc", 1, "\u2026"}, TruncateCase{"limit zero", "abc", 0, ""},
                      TruncateCase{"empty", "", 0, ""}));

}  // namespace
}  // namespace sorvala
