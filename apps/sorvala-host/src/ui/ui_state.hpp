// The state behind the status text, the icon and the menu. It lives in the application
// object behind its UI lock; the event translation writes it, the menu and status code
// read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <sv-host/address.hpp>

#include "settings.hpp"
#include "strings.hpp"

namespace sorvala {

// One running file transfer as the menu lists it.
struct TransferRow {
    std::string name;       // as the event gave it; cleaned only when shown
    double fraction = 0.0;  // 0 to 1: bytes done / size, 1 when the size is 0
    bool incoming = false;  // from the client to the host

    friend bool operator==(const TransferRow&, const TransferRow&) = default;
};

struct ConnectedDevice {
    std::string label;  // the device name cleaned for display
    sv::host::SocketAddress address;

    friend bool operator==(const ConnectedDevice&, const ConnectedDevice&) = default;
};

struct UiState {
    std::optional<std::uint64_t> pending_pairing;  // the pairing request being shown
    std::optional<ConnectedDevice> connected;
    std::optional<std::string> stats_line_1;
    std::optional<std::string> stats_line_2;
    std::optional<std::string> notice;               // the latest pairing, received file or failed transfer
    std::optional<std::string> warning;              // the last Open at Sign-In failure
    std::optional<std::string> store_unsaved;        // why the paired devices are not saved yet
    std::optional<std::string> settings_unsaved;     // why the settings are not saved yet
    std::map<std::uint32_t, TransferRow> transfers;  // by transfer id
    UiLanguage language = UiLanguage::English;
    bool sharing = true;                               // the saved setting, shown as the menu check
    bool clipboard_sync = true;                        // the saved setting
    std::uint8_t command_key = COMMAND_KEY_AUTOMATIC;  // the saved setting (0 or 1)
    bool open_at_sign_in = false;                      // as the registry last read
    bool sharing_active = false;                       // what set_sharing last applied: drives icon and status

    friend bool operator==(const UiState&, const UiState&) = default;
};

// The state of a fresh start: settings from the settings file, everything else empty.
UiState initial_ui_state(UiLanguage language, const HostSettings& settings, bool open_at_sign_in);

}  // namespace sorvala
