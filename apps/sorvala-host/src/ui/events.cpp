/*
 * Turns one host event into edits of the shared UiState and an ordered list of actions for the
 * caller to carry out. apply_host_event_to_ui picks a branch by the event's type at compile time,
 * passes transfer events to apply_transfer and builds the statistics lines with the two text
 * functions. Progress adds or replaces the row for a transfer id; Sent, Failed and FileReceived
 * remove it, and Disconnected clears them all. Branches that change what the status shows end
 * their list with Refresh, so the redraw comes after the other actions.
 */
#include "ui/events.hpp"

#include <cstdio>
#include <type_traits>

#include <fmt/format.h>

#include "text_utf.hpp"
#include "sv-platform/path_text.hpp"
#include "ui/labels.hpp"
#include "ui/prompts.hpp"

namespace sorvala {

namespace {

using sv::host::TransferEvent;
using sv::host::TransferKind;
namespace ev = sv::host::event;

std::string_view encoder_name(sv::media::EncoderBackend backend) {
    switch (backend) {
        case sv::media::EncoderBackend::Nvenc:
            return "hevc_nvenc";
        case sv::media::EncoderBackend::Qsv:
            return "hevc_qsv";
        case sv::media::EncoderBackend::Amf:
            return "hevc_amf";
        case sv::media::EncoderBackend::MediaFoundation:
            return "hevc_mf";
        case sv::media::EncoderBackend::VideoToolbox:
            return "hevc_videotoolbox";
        case sv::media::EncoderBackend::Kvazaar:
            return "kvazaar";
    }
    // Reached only by a value outside the enumerators, which an enum can still hold; without it
    // such a value would run off the end of the function.
    return "kvazaar";
}

double transfer_fraction(std::uint64_t done, std::uint64_t size) {
    // An empty file counts as complete; 0 / 0 would give NaN. Otherwise 50 of 200 bytes gives
    // 0.25.
    if (size == 0) return 1.0;
    return static_cast<double>(done) / static_cast<double>(size);
}

std::vector<UiAction> apply_transfer(UiState& state, TransferEvent event) {
    const UiLanguage lang = state.language;
    std::vector<UiAction> actions;
    switch (event.type) {
        case TransferEvent::Type::Progress:
            // In-memory items (clipboard images) are not shown as transfers.
            if (event.kind != TransferKind::File) break;
            // The whole row is replaced on each report, so the first one creates it and a repeated
            // one just overwrites it.
            state.transfers[event.transfer_id] =
                TransferRow{std::move(event.name), transfer_fraction(event.bytes_done, event.size), event.incoming};
            actions.emplace_back(ui_action::Refresh{});
            break;
        // The row stays for now: the FileReceived branch below erases it and sets the notice,
        // since that event can carry the stored path.
        case TransferEvent::Type::Received:
            break;
        case TransferEvent::Type::Sent: {
            const auto row = state.transfers.find(event.transfer_id);
            // Without a row nothing is logged or redrawn. Clipboard images end here, as Progress
            // gives them no row, and so does a repeated Sent.
            if (row == state.transfers.end()) break;
            // The row's name stands in when the event brings none. It has to be taken before the
            // erase, which destroys the row.
            std::string name = event.name.empty() ? std::move(row->second.name) : std::move(event.name);
            state.transfers.erase(row);
            actions.emplace_back(ui_action::WriteLog{fmt::format("Sent {}", name)});
            actions.emplace_back(ui_action::Refresh{});
            break;
        }
        case TransferEvent::Type::Failed: {
            // Erasing an unknown id does nothing, so a transfer that fails before its first
            // Progress still gets its notice and log line.
            state.transfers.erase(event.transfer_id);
            const MessageId notice = event.incoming ? MessageId::NoticeReceiveFailed : MessageId::NoticeSendFailed;
            state.notice = tr_format(lang, notice, sanitize_label(event.name));
            actions.emplace_back(ui_action::WriteLog{
                fmt::format("Transfer of {} failed: {}", event.name, transfer_error_text(event.error))});
            actions.emplace_back(ui_action::Refresh{});
            break;
        }
    }
    return actions;
}

}  // namespace

// Examples: 2.5 with no decimals gives "2" and 3.5 gives "4", both being exact ties; 0.35 with one
// decimal gives "0.3", because the stored double lies just below 0.35.
std::string fixed_decimals(double value, int decimals) {
    // printf formats the exact binary value and rounds it to nearest, ties to even.
    char buffer[512];
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (n < 0) return {};
    // snprintf returns the length the full text needs, without the terminator. A result of 512 or
    // more means the buffer holds a cut-off text, so the number is formatted again into a string
    // that grows.
    if (static_cast<std::size_t>(n) >= sizeof buffer) return fmt::format("{:.{}f}", value, decimals);
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string stats_line_1_text(UiLanguage language, const ev::Stats& stats) {
    return tr_format(language, MessageId::StatsLine1, fixed_decimals(stats.fps, 0), fixed_decimals(stats.mbit_per_s, 1),
                     stats.width, stats.height, stats.chroma == 1 ? "4:4:4" : "4:2:0");
}

std::optional<std::string> stats_line_2_text(UiLanguage language,
                                             const std::optional<sv::capture::PipelineStatsSnapshot>& snapshot) {
    // The order matters: each test makes the next access valid. With no samples there are no
    // medians worth showing.
    if (!snapshot || !snapshot->encoder_info || snapshot->sample_count == 0) return std::nullopt;
    const sv::media::EncoderInfo& info = *snapshot->encoder_info;
    const std::string_view input = info.layout == sv::media::InputLayout::Texture ? "D3D11" : "CPU";
    return tr_format(language, MessageId::StatsLine2, encoder_name(info.backend), input,
                     fixed_decimals(snapshot->encode.median_ms, 1),
                     fixed_decimals(snapshot->capture_to_output.median_ms, 1));
}

std::vector<UiAction> apply_host_event_to_ui(UiState& state, sv::host::HostEvent event,
                                             const std::optional<sv::capture::PipelineStatsSnapshot>& snapshot,
                                             PairingPrompt& prompt) {
    const UiLanguage lang = state.language;
    // The event is moved into the visitor, so e refers to an expiring object and branches may move
    // its strings out.
    return std::visit(
        [&](auto&& e) -> std::vector<UiAction> {
            using E = std::decay_t<decltype(e)>;
            std::vector<UiAction> actions;
            if constexpr (std::is_same_v<E, ev::Log>) {
                actions.emplace_back(ui_action::WriteLog{std::move(e.text)});
            } else if constexpr (std::is_same_v<E, ev::PairingRequest>) {
                const auto earlier =
                    ask_pairing_consent(lang, state.pending_pairing, e.request_id, e.device_name, e.code, prompt);
                // The request whose id comes back is declined. The answer is queued as an action
                // because no server operation may be called from here.
                if (earlier) actions.emplace_back(ui_action::AnswerPairing{*earlier, false});
            } else if constexpr (std::is_same_v<E, ev::PairingWithdrawn>) {
                // Only the pending request is withdrawn: with 7 pending, a withdrawal of 5 leaves
                // the open prompt alone. An empty pending_pairing equals no id.
                if (state.pending_pairing == e.request_id) {
                    state.pending_pairing.reset();
                    prompt.withdraw(e.request_id);
                }
            } else if constexpr (std::is_same_v<E, ev::Paired>) {
                state.notice = tr_format(lang, MessageId::NoticePaired, sanitize_label(e.device_name));
                actions.emplace_back(ui_action::Refresh{});
            } else if constexpr (std::is_same_v<E, ev::Connected>) {
                state.connected = ConnectedDevice{sanitize_label(e.device_name), e.address};
                // A notice from before the connection, such as the one set on pairing, would
                // otherwise stay.
                state.notice.reset();
                actions.emplace_back(ui_action::StreamActive{true});
                actions.emplace_back(ui_action::Refresh{});
            } else if constexpr (std::is_same_v<E, ev::Disconnected>) {
                state.connected.reset();
                state.stats_line_1.reset();
                state.stats_line_2.reset();
                // Rows belong to the ended connection; a Sent arriving later finds none and is
                // ignored.
                state.transfers.clear();
                actions.emplace_back(ui_action::StreamActive{false});
                // Undoes the choice StreamStarted made, so it does not outlast the stream.
                actions.emplace_back(ui_action::ClientCursor{false});
                actions.emplace_back(ui_action::Refresh{});
            } else if constexpr (std::is_same_v<E, ev::StreamStarted>) {
                actions.emplace_back(ui_action::ClientCursor{e.client_draws_cursor});
            } else if constexpr (std::is_same_v<E, ev::RemoteActivity> || std::is_same_v<E, ev::ClientFlag>) {
                // Nothing the user sees.
            } else if constexpr (std::is_same_v<E, ev::ClipboardTextReceived>) {
                // Only the length is logged, not the clipboard's content, and it is counted on the
                // decoded text rather than in UTF-8 bytes.
                actions.emplace_back(ui_action::WriteLog{
                    fmt::format("Clipboard from the client: {} characters", decode_utf8_lossy(e.text).size())});
            } else if constexpr (std::is_same_v<E, ev::ClipboardImageReceived>) {
                actions.emplace_back(ui_action::WriteLog{fmt::format("Image from the client: {} bytes", e.bytes)});
            } else if constexpr (std::is_same_v<E, ev::FileReceived>) {
                state.transfers.erase(e.transfer_id);
                // The file as it was stored ("report 2.pdf" when the name was taken), where the
                // user will look for it; the name the device gave when there is no path.
                std::string stored = e.name;
                if (e.path) {
                    const std::string last = sv::platform::path_to_utf8(sv::platform::utf8_to_path(*e.path).filename());
                    // A path ending in a separator has an empty filename; the device's name is
                    // kept then.
                    if (!last.empty()) stored = last;
                }
                std::string body = tr_format(lang, MessageId::NoticeReceived, sanitize_label(stored));
                // Copied here because the notification takes body by move on the next line.
                state.notice = body;
                Notification note{tr(lang, MessageId::FileReceivedTitle), std::move(body), std::nullopt};
                if (e.path) note.target = sv::platform::utf8_to_path(*e.path);
                actions.emplace_back(ui_action::Notify{std::move(note)});
                actions.emplace_back(ui_action::Refresh{});
            } else if constexpr (std::is_same_v<E, ev::Transfer>) {
                actions = apply_transfer(state, std::move(e.transfer));
            } else if constexpr (std::is_same_v<E, ev::Stats>) {
                state.stats_line_1 = stats_line_1_text(lang, e);
                // When the snapshot yields no line, the previous one stays until Disconnected
                // clears it.
                if (auto line = stats_line_2_text(lang, snapshot)) state.stats_line_2 = std::move(*line);
                actions.emplace_back(ui_action::Refresh{});
            } else {
                // The condition is false for every type but depends on E, so it stops the build
                // only when an event type reaches this branch.
                static_assert(sizeof(E) == 0, "every host event needs a translation");
            }
            return actions;
        },
        std::move(event));
}

}  // namespace sorvala
