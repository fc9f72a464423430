// What each host event means for the user: the changes to UiState, the pairing prompt's
// ask and withdraw, and the short list of actions the application then carries out in
// order (log lines, the pairing answer, the two pipeline hooks, a notification, a redraw).
// A pure translation: it never blocks, touches no window and calls no server operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sv-capture/stats.hpp>
#include <sv-host/event.hpp>

#include "ui/frontend.hpp"
#include "ui/ui_state.hpp"

namespace sorvala {

namespace ui_action {
struct WriteLog {
    std::string text;
    friend bool operator==(const WriteLog&, const WriteLog&) = default;
};
struct AnswerPairing {
    std::uint64_t request_id = 0;
    bool allowed = false;
    friend bool operator==(const AnswerPairing&, const AnswerPairing&) = default;
};
struct StreamActive {
    bool active = false;
    friend bool operator==(const StreamActive&, const StreamActive&) = default;
};
struct ClientCursor {
    bool client_draws_cursor = false;
    friend bool operator==(const ClientCursor&, const ClientCursor&) = default;
};
struct Notify {
    Notification notification;
    friend bool operator==(const Notify&, const Notify&) = default;
};
struct Refresh {
    friend bool operator==(const Refresh&, const Refresh&) = default;
};
}  // namespace ui_action

// The variant's index is the action's kind tag (0 WriteLog .. 5 Refresh).
using UiAction = std::variant<ui_action::WriteLog, ui_action::AnswerPairing, ui_action::StreamActive,
                              ui_action::ClientCursor, ui_action::Notify, ui_action::Refresh>;

// Why a transfer failed, and its text ("declined by the device", ..., or the free text of
// the reason the connection ended): the engine's own records.
using sv::host::transfer_error_text;
using sv::host::TransferError;
using sv::host::TransferErrorKind;

// Updates the state, may ask or withdraw through the prompt, and returns the actions in
// the order they are to be carried out. Called on the events thread with the application's
// prompt lock and UI lock held; `snapshot` is passed for Stats events only.
std::vector<UiAction> apply_host_event_to_ui(UiState& state, sv::host::HostEvent event,
                                             const std::optional<sv::capture::PipelineStatsSnapshot>& snapshot,
                                             PairingPrompt& prompt);

// The two statistics lines of a Stats event (the second only when the snapshot carries
// encoder information and at least one sample).
std::string stats_line_1_text(UiLanguage language, const sv::host::event::Stats& stats);
std::optional<std::string> stats_line_2_text(UiLanguage language,
                                             const std::optional<sv::capture::PipelineStatsSnapshot>& snapshot);

// A number with a fixed count of decimals, rounding the exact binary value half to even.
std::string fixed_decimals(double value, int decimals);

}  // namespace sorvala
