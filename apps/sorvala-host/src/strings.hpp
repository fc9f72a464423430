// The texts the host shows in its own windows, in English and Italian, the choice of the
// language, the filling of "{}" places and the cutting of texts to the lengths of the
// notification-area fields.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sorvala {

enum class UiLanguage : std::uint8_t { English = 0, Italian = 1 };

// One text of the table; the comment names the values that fill its places, in order.
enum class MessageId : std::uint8_t {
    ProgramTitle = 0,
    StatusSharingOff = 1,
    StatusWaiting = 2,
    StatusConnected = 3,  // connected device label
    MenuAllowConnections = 4,
    MenuDisconnectDevice = 5,
    MenuSendFiles = 6,
    MenuSyncClipboard = 7,
    MenuPairedDevices = 8,
    MenuNoPairedDevices = 9,
    MenuRemove = 10,
    MenuCommandKey = 11,
    MenuCommandKeyAutomatic = 12,
    MenuCommandKeyAlwaysCtrl = 13,
    MenuOpenAtSignIn = 14,
    MenuShowReceivedFiles = 15,
    MenuAcknowledgements = 16,
    MenuQuit = 17,
    MenuWorksWhileSignedIn = 18,
    PairingInstruction = 19,  // cleaned device name
    PairingBody = 20,         // pairing code
    PairingAllow = 21,
    PairingDecline = 22,
    NoticePaired = 23,  // cleaned device name
    FileReceivedTitle = 24,
    NoticeReceived = 25,       // file name
    NoticeSendFailed = 26,     // file name
    NoticeReceiveFailed = 27,  // file name
    TransferSending = 28,      // file name, percent
    TransferReceiving = 29,    // file name, percent
    StatsLine1 = 30,           // frames per second, Mbit/s, width, height, chroma
    StatsLine2 = 31,           // encoder name, input kind, encode ms, capture-to-send ms
    ErrorOpenPort = 32,        // UDP port, error text
    ErrorCaptureScreen = 33,   // error text
    ErrorNoVideoEncoder = 34,  // error text
    WarningOpenAtSignIn = 35,  // error text
    ChooserTitle = 36,
    ChooserAllFiles = 37,
    MenuVersion = 38,  // version text
    BalloonRunning = 39,
    AlreadyRunning = 40,
    ConsoleNoDevice = 41,
    ConsoleSyncOff = 42,
    ConsoleNoPairedDevice = 43,  // the number typed
    ConsoleNoFileDialog = 44,
    ErrorLockFolder = 45,          // the folder and what is wrong with it
    AlreadyRunningConsole = 46,
    WarningStoreNotSaved = 47,     // why the last save failed
    WarningSettingsNotSaved = 48,  // why the last save failed
};

inline constexpr std::size_t MESSAGE_COUNT = 49;

// The template of the id in the language, unchanged (places unfilled).
std::string_view message_text(UiLanguage language, MessageId id) noexcept;

// The same as an owned text, for titles and labels without places.
std::string tr(UiLanguage language, MessageId id);

// The template with its places filled in order: a missing value leaves its place empty,
// values beyond the places are ignored, and a value is copied unchanged (a "{}" inside a
// value is not filled again).
std::string fill_places(std::string_view text, std::span<const std::string> values);
std::string tr_format(UiLanguage language, MessageId id, std::span<const std::string> values);

// The plain text form of a value: integers in decimal, texts unchanged. Other values
// (fixed decimals, floating-point numbers) are turned into text by the caller first.
template <class T>
concept TextValue = (std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                     !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                     !std::same_as<T, wchar_t>) ||
                    std::convertible_to<const T&, std::string_view>;

template <TextValue T>
std::string text_form(const T& value) {
    if constexpr (std::convertible_to<const T&, std::string_view>)
        return std::string(std::string_view(value));
    else
        return std::to_string(value);
}

template <TextValue... Values>
std::string tr_format(UiLanguage language, MessageId id, const Values&... values) {
    const std::vector<std::string> texts{text_form(values)...};
    return tr_format(language, id, std::span<const std::string>(texts));
}

// "it" alone, or followed by "-", "_" or "." and anything, gives Italian, after the text
// is trimmed of white space and its ASCII letters are put in lower case; all else English.
UiLanguage parse_language(std::string_view text);

// SORVALA_LANG when it is set and valid UTF-8 (empty gives English), else the user's UI
// language.
UiLanguage detect_language();

// The language of the run: the command line's --lang when given, else the detected one.
UiLanguage choose_language(std::optional<UiLanguage> from_command_line);

// The text's length in UTF-16 code units, the unit the Windows text fields count in.
std::size_t utf16_length(std::string_view text);

// At most `limit` UTF-16 code units of the text: unchanged when it fits, else as many whole
// characters as leave room for a closing "…" (U+2026), and that "…".
std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace sorvala
