/*
 * Keeps the host's message texts in two arrays indexed by message number, one for each language,
 * and turns them into finished texts. A caller settles the language once through choose_language,
 * which asks detect_language only when the command line gave none. It then passes that language to
 * the lookup, whose template goes through fill_places when it has places to fill. The length
 * functions at the end work on decoded code points but count UTF-16 units, so their results differ
 * from the byte length of the UTF-8 text. Nothing here changes shared state: the tables are
 * constant and each result is a copy or a view of a literal.
 */
#include "strings.hpp"

#include <algorithm>

#include "sv-platform/known_folders.hpp"
#include "text_utf.hpp"

namespace sorvala {
namespace {

using Table = std::array<std::string_view, MESSAGE_COUNT>;

// An entry's position is its MessageId value, so both tables must follow the order of the enum. A
// missing entry still compiles: it shifts the later texts by one and leaves the last one empty.
// Literals with no comma between them form one entry, as in number 20. Places are filled by
// position, so a translation must keep its "{}" in the order of the values.
constexpr Table ENGLISH{
    "Sorvala Host",
    "Sharing Off",
    "Waiting for a device",
    "Connected: {}",
    "Allow Connections",
    "Disconnect Device",
    "Send Files to Device…",
    "Sync Clipboard",
    "Paired Devices",
    "None yet: the first time a device connects, a code to compare appears",
    "Remove",
    "Command Key (⌘)",
    "Automatic (⌘ = Ctrl, Windows key apart)",
    "Always Ctrl (older apps)",
    "Open at Sign-In",
    "Show Received Files",
    "Acknowledgements",
    "Quit Sorvala",
    "Works while you're signed in and this PC is unlocked",
    "{} wants to connect to this PC",
    "Code: {}\n\nAllow only if your device shows the same code and you tapped “They Match” there. Once paired, it can "
    "see and control this PC.",
    "Allow",
    "Decline",
    "Paired “{}”",
    "File received",
    "Received {} in Downloads",
    "Couldn't send {}",
    "Couldn't receive {}",
    "Sending {} ({}%)",
    "Receiving {} ({}%)",
    "{} fps · {} Mbit/s · {}×{} HEVC {}",
    "{} ({}) · encode {} ms · capture to send {} ms",
    "Can't open port {}: {}",
    "Can't capture the screen: {}",
    "Sorvala Host can't start any HEVC video encoder on this PC, not even the software one (out of memory?). NVIDIA, "
    "Intel or AMD graphics with up-to-date drivers encode in hardware.\n\n{}",
    "Couldn't change Open at Sign-In: {}",
    "Choose files to send",
    "All files",
    "Version {}",
    "Sorvala Host is running: its menu is in the notification area.",
    "Sorvala Host is already running: look for its icon in the notification area.",
    "No device connected",
    "Sync Clipboard is off",
    "No paired device {}",
    "Send Files has no dialog in the console: type send and a path",
    "Sorvala Host can't take the lock that keeps it to one copy: {}. The folder for its lock must be yours alone (mode "
    "0700); unset XDG_RUNTIME_DIR to use /tmp/sorvala-<uid>, or make the folder private.",
    "Sorvala Host is already running: look for it in the terminal that started it.",
    "The paired devices are not saved yet: {}; trying again",
    "The settings are not saved yet: {}; trying again",
};

// The Italian texts 20 and 23 use straight double quotes where the English ones use
// typographic ones.
constexpr Table ITALIAN{
    "Sorvala Host",
    "Condivisione disattivata",
    "In attesa di un dispositivo",
    "Collegato: {}",
    "Consenti connessioni",
    "Disconnetti dispositivo",
    "Invia file al dispositivo…",
    "Sincronizza appunti",
    "Dispositivi abbinati",
    "Nessuno: la prima volta che un dispositivo si collega compare un codice da confrontare",
    "Rimuovi",
    "Tasto Comando (⌘)",
    "Automatico (⌘ = Ctrl, tasto Windows a parte)",
    "Sempre Ctrl (app meno recenti)",
    "Apri all'accesso a Windows",
    "Mostra file ricevuti",
    "Ringraziamenti",
    "Esci da Sorvala",
    "Funziona a utente collegato e con il PC sbloccato",
    "{} vuole collegarsi a questo PC",
    "Codice: {}\n\nConsenti solo se sul dispositivo compare lo stesso codice e lì hai premuto \"È uguale\". Dopo "
    "l'abbinamento potrà vedere e controllare questo PC.",
    "Consenti",
    "Rifiuta",
    "Abbinato \"{}\"",
    "File ricevuto",
    "Ricevuto {} in Download",
    "Impossibile inviare {}",
    "Impossibile ricevere {}",
    "Invio di {} ({}%)",
    "Ricezione di {} ({}%)",
    "{} fps · {} Mbit/s · {}×{} HEVC {}",
    "{} ({}) · codifica {} ms · da cattura a invio {} ms",
    "Impossibile aprire la porta {}: {}",
    "Impossibile catturare lo schermo: {}",
    "Sorvala Host non riesce ad avviare alcun codificatore video HEVC su questo PC, nemmeno quello software (memoria "
    "esaurita?). Le schede video NVIDIA, Intel o AMD con driver aggiornati codificano in hardware.\n\n{}",
    "Avvio automatico non modificato: {}",
    "Scegli i file da inviare",
    "Tutti i file",
    "Versione {}",
    "Sorvala Host è aperto: il suo menu è nell'area di notifica.",
    "Sorvala Host è già aperto: cerca la sua icona nell'area di notifica.",
    "Nessun dispositivo collegato",
    "Sincronizza appunti è disattivato",
    "Nessun dispositivo abbinato {}",
    "Invia file non ha una finestra nella console: scrivi send e un percorso",
    "Sorvala Host non riesce a prendere il blocco che lo tiene a una sola copia: {}. La cartella del suo blocco deve essere solo tua "
    "(permessi 0700); togli XDG_RUNTIME_DIR per usare /tmp/sorvala-<uid>, oppure rendi privata la cartella.",
    "Sorvala Host è già aperto: cercalo nel terminale da cui è stato avviato.",
    "I dispositivi abbinati non sono ancora salvati: {}; nuovo tentativo in corso",
    "Le impostazioni non sono ancora salvate: {}; nuovo tentativo in corso",
};

// Lies below U+10000 and so takes one UTF-16 unit, which is the 1 that truncate_chars keeps free.
constexpr char32_t ELLIPSIS = 0x2026;

// Code points from U+10000 up need a surrogate pair in UTF-16, the others a single unit.
std::size_t units_of(char32_t c) { return c >= 0x10000 ? 2 : 1; }

}  // namespace

// The view points into a string literal and stays valid for the whole run. A language value other
// than Italian reads the English table.
std::string_view message_text(UiLanguage language, MessageId id) noexcept {
    const auto index = static_cast<std::size_t>(id);
    // MessageId is stored in a byte, so a cast can produce a number past the last entry; such an
    // id gives an empty text instead of a read beyond the array.
    if (index >= MESSAGE_COUNT) return {};
    return language == UiLanguage::Italian ? ITALIAN[index] : ENGLISH[index];
}

std::string tr(UiLanguage language, MessageId id) { return std::string(message_text(language, id)); }

std::string fill_places(std::string_view text, std::span<const std::string> values) {
    constexpr std::string_view place = "{}";
    std::string out;
    std::size_t next_value = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(place, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        if (next_value < values.size()) out.append(values[next_value]);
        ++next_value;
        start = at + place.size();
    }
    // Copies what follows the last place; for a template without places, start is still 0 and this
    // is the whole text.
    out.append(text.substr(start));
    return out;
}

// The variadic overload in the header ends here once its values are texts. An id outside the table
// has an empty template, so the result is empty whatever the values are.
std::string tr_format(UiLanguage language, MessageId id, std::span<const std::string> values) {
    return fill_places(message_text(language, id), values);
}

UiLanguage parse_language(std::string_view text) {
    std::string t = trim_unicode_white_space(text);
    // Changes only the bytes A to Z, whatever the C locale is; the bytes of multi-byte UTF-8
    // characters lie outside that range and stay intact.
    std::transform(t.begin(), t.end(), t.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (t == "it") return UiLanguage::Italian;
    // The size test makes t[2] readable. "it_IT.UTF-8" arrives as "it_it.utf-8" and matches by its
    // "_", while "ita" has a letter there and falls through to English.
    if (t.size() > 2 && t.starts_with("it") && (t[2] == '-' || t[2] == '_' || t[2] == '.')) return UiLanguage::Italian;
    return UiLanguage::English;
}

UiLanguage detect_language() {
    // A valid value settles the matter even when it names another language: "de" gives English and
    // the system's locale is not asked. A value that is not valid UTF-8 is passed over.
    if (auto value = sv::platform::environment_variable("SORVALA_LANG"); value && is_valid_utf8(*value))
        return parse_language(*value);
    // Ill-formed bytes do not rule out the locale name as they do the variable; they become
    // U+FFFD, which matches none of the separators.
    if (auto locale = sv::platform::user_ui_locale_name(); locale && !locale->empty())
        return parse_language(sanitize_utf8(*locale));
    return UiLanguage::English;
}

UiLanguage choose_language(std::optional<UiLanguage> from_command_line) {
    return from_command_line ? *from_command_line : detect_language();
}

// Each ill-formed sequence counts as the single unit of its U+FFFD. An "a" followed by U+1F600
// gives 1 + 2 = 3 units, though it takes 5 bytes.
std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (const char32_t c : decode_utf8_lossy(text)) units += units_of(c);
    return units;
}

// A text that fits comes back byte for byte, even when ill-formed; a cut one is rebuilt from its
// code points and then holds U+FFFD for bad input. "abcdef" with a limit of 4 keeps "abc", since a
// fourth letter would need 3 + 1 + 1 = 5 units, and becomes "abc…".
std::string truncate_chars(std::string_view text, std::size_t limit) {
    const std::u32string chars = decode_utf8_lossy(text);
    std::size_t total = 0;
    for (const char32_t c : chars) total += units_of(c);
    if (total <= limit) return std::string(text);

    std::string out;
    std::size_t used = 0;
    for (const char32_t c : chars) {
        // Stops at the first character that does not fit, so no later, shorter one is pulled
        // forward. With a limit of 4, "ab", U+1F600, "cd" ends after "ab" (2 + 2 + 1 = 5), and the
        // result has only 3 units.
        if (used + units_of(c) + 1 > limit) break;
        append_utf8(out, c);
        used += units_of(c);
    }
    // A limit of 0 leaves no room even for the ellipsis.
    if (limit >= 1) append_utf8(out, ELLIPSIS);
    return out;
}

}  // namespace sorvala
