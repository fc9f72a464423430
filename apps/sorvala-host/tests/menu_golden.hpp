// The menu of a fresh data folder as --print-menu and the console's "menu" command print
// it: one text for the menu builder's tests and the program's end-to-end tests.
#pragma once

#include <string_view>

namespace sorvala::golden {

// The state it fixes: connections and clipboard sync on, opening at sign-in off, the automatic
// command key chosen, and both device actions disabled as no device is connected. The pieces join
// into one string with a newline after each line, the last included. The version is part of the
// text, so it has to change along with the program's.
inline constexpr std::string_view FRESH_MENU_ENGLISH =
    "# Sorvala Host \u2014 Waiting for a device\n"
    "----\n"
    "[x] Allow Connections\n"
    "    Disconnect Device  (disabled)\n"
    "    Send Files to Device\u2026  (disabled)\n"
    "[x] Sync Clipboard\n"
    "----\n"
    "  Paired Devices \u25B8\n"
    "    None yet: the first time a device connects, a code to compare appears\n"
    "  Command Key (\u2318) \u25B8\n"
    "  (\u2022) Automatic (\u2318 = Ctrl, Windows key apart)\n"
    "  ( ) Always Ctrl (older apps)\n"
    "[ ] Open at Sign-In\n"
    "    Show Received Files\n"
    "----\n"
    "  Works while you're signed in and this PC is unlocked\n"
    "  Version 1.0.1\n"
    "    Acknowledgements\n"
    "    Quit Sorvala\n";

// The same 19 lines in the same order and with the same marks as the English text. The
// "(disabled)" suffix stays English, as it belongs to the printed form and not to the translated
// labels.
inline constexpr std::string_view FRESH_MENU_ITALIAN =
    "# Sorvala Host \u2014 In attesa di un dispositivo\n"
    "----\n"
    "[x] Consenti connessioni\n"
    "    Disconnetti dispositivo  (disabled)\n"
    "    Invia file al dispositivo\u2026  (disabled)\n"
    "[x] Sincronizza appunti\n"
    "----\n"
    "  Dispositivi abbinati \u25B8\n"
    "    Nessuno: la prima volta che un dispositivo si collega compare un codice da confrontare\n"
    "  Tasto Comando (\u2318) \u25B8\n"
    "  (\u2022) Automatico (\u2318 = Ctrl, tasto Windows a parte)\n"
    "  ( ) Sempre Ctrl (app meno recenti)\n"
    "[ ] Apri all'accesso a Windows\n"
    "    Mostra file ricevuti\n"
    "----\n"
    "  Funziona a utente collegato e con il PC sbloccato\n"
    "  Versione 1.0.1\n"
    "    Ringraziamenti\n"
    "    Esci da Sorvala\n";

}  // namespace sorvala::golden
