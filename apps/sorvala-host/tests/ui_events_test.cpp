/*
 * Sends host events one at a time through apply_host_event_to_ui and checks three results: the
 * UiState it changes in place, the actions it returns in order, and the calls it makes on the
 * pairing prompt. The ApplyHostEvent tests start from base_state, go through the apply helper and
 * hand in a RecordingPrompt that stores those calls. State and prompt carry over between the
 * events of one test, so the order of the apply calls matters: a pairing request has to come
 * before its withdrawal. The last tests call the text helpers directly, for the second statistics
 * line, decimal rounding and transfer errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/events.hpp"
#include "ui/labels.hpp"

namespace sorvala {
namespace {

namespace ev = sv::host::event;
using sv::host::TransferEvent;
using sv::host::TransferKind;

// Records what the translation puts to the user, in order.
struct RecordingPrompt final : PairingPrompt {
    // For a withdrawal the prompt member stays default-constructed, so just op and id carry
    // information there.
    struct Call {
        std::string op;  // "ask" or "withdraw"
        std::uint64_t id = 0;
        ConsentPrompt prompt;
    };
    // Both kinds of call share one list, so a test can check their relative order, such as a
    // withdrawal before the next question.
    std::vector<Call> calls;
    // A braced list is evaluated from left to right, so request_id is read before the prompt is
    // moved into the record.
    void ask(ConsentPrompt prompt) override { calls.push_back({"ask", prompt.request_id, std::move(prompt)}); }
    void withdraw(std::uint64_t id) override { calls.push_back({"withdraw", id, {}}); }
};

// Sets sharing_active itself, so the tests start with sharing in effect. Without it
// tray_status_line could report that sharing is off instead of naming the connected device.
UiState base_state(UiLanguage language = UiLanguage::English) {
    UiState state = initial_ui_state(language, HostSettings{}, false);
    state.sharing_active = true;
    return state;
}

// The state is changed through the reference, while the event is taken by value and moved on.
// Leaving out the snapshot stands for having no pipeline statistics, which StatisticsLines uses to
// show that the second line is then kept.
std::vector<UiAction> apply(UiState& state, sv::host::HostEvent event, RecordingPrompt& prompt,
                            const std::optional<sv::capture::PipelineStatsSnapshot>& snapshot = std::nullopt) {
    return apply_host_event_to_ui(state, std::move(event), snapshot, prompt);
}

const sv::host::SocketAddress CLIENT_ADDRESS = sv::host::SocketAddress::v4(192, 168, 1, 20, 50000);

ui_action::WriteLog log(std::string text) { return ui_action::WriteLog{std::move(text)}; }
constexpr ui_action::Refresh refresh{};

// The defaults describe an outgoing file, so progress(8, 250, 1000) stands for report.pdf being
// sent, a quarter done. A row's fraction is expected to be done divided by size, here 0.25.
TransferEvent progress(std::uint32_t id, std::uint64_t done, std::uint64_t size, bool incoming = false,
                       TransferKind kind = TransferKind::File, std::string name = "report.pdf") {
    TransferEvent t;
    t.type = TransferEvent::Type::Progress;
    t.transfer_id = id;
    t.kind = kind;
    t.incoming = incoming;
    t.name = std::move(name);
    t.bytes_done = done;
    t.size = size;
    return t;
}

// Leaves kind, bytes_done and size at their defaults. The tests tell endings apart by type and tie
// them to a row by transfer_id, so the id has to match the row a test has set up.
TransferEvent ended(TransferEvent::Type type, std::uint32_t id, std::string name, TransferError error = {},
                    bool incoming = false) {
    TransferEvent t;
    t.type = type;
    t.transfer_id = id;
    t.name = std::move(name);
    t.error = std::move(error);
    t.incoming = incoming;
    return t;
}

// One row per event kind: the actions it returns, from a state with a device connected,
// statistics, a notice and one running transfer.
TEST(ApplyHostEvent, ActionsOfEveryKind) {
    struct Case {
        const char* what;
        sv::host::HostEvent event;
        std::vector<UiAction> actions;
    };
    std::vector<Case> cases;
    cases.push_back({"log", ev::Log{"hello"}, {log("hello")}});
    cases.push_back({"paired", ev::Paired{"Pad", {}}, {refresh}});
    cases.push_back({"connected", ev::Connected{"Pad", CLIENT_ADDRESS}, {ui_action::StreamActive{true}, refresh}});
    // The vectors are compared element by element, so the order counts too: stream off, client
    // cursor off, then the refresh.
    cases.push_back({"disconnected",
                     ev::Disconnected{"the client disconnected"},
                     {ui_action::StreamActive{false}, ui_action::ClientCursor{false}, refresh}});
    // The flag of the event becomes the flag of ClientCursor, so a started stream can also switch
    // the client cursor off, as the next row shows.
    cases.push_back({"stream started true", ev::StreamStarted{true}, {ui_action::ClientCursor{true}}});
    cases.push_back({"stream started false", ev::StreamStarted{false}, {ui_action::ClientCursor{false}}});
    cases.push_back({"remote activity", ev::RemoteActivity{true}, {}});
    cases.push_back({"client flag", ev::ClientFlag{true}, {}});
    // The count is in code points: five letters, a space and one emoji make 7. The same text has
    // 11 bytes in UTF-8 and 8 units in UTF-16, so either of those counts would fail here. The log
    // line gives the length and not the text.
    cases.push_back({"clipboard text",
                     ev::ClipboardTextReceived{"h\u00E9llo \U0001F600"},
                     {log("Clipboard from the client: 7 characters")}});
    cases.push_back({"clipboard image",
                     ev::ClipboardImageReceived{1234},
                     {log("Image from the client: 1234 bytes")}});
    // The text takes its name from the stored path, photo 2.jpg, and not from the event's own
    // name, photo.jpg. The full path becomes the notification's target.
    cases.push_back({"file received",
                     ev::FileReceived{"photo.jpg", "/home/u/Downloads/photo 2.jpg", 4},
                     {ui_action::Notify{Notification{"File received", "Received photo 2.jpg in Downloads",
                                                     std::filesystem::path("/home/u/Downloads/photo 2.jpg")}},
                      refresh}});
    // Transfer 5 has no row yet, so this event adds one and the menu needs a refresh. An image, in
    // the next case, gets no row and so asks for nothing.
    cases.push_back({"progress of a file", ev::Transfer{progress(5, 1, 2)}, {refresh}});
    cases.push_back({"progress of an image", ev::Transfer{progress(5, 1, 2, false, TransferKind::Image)}, {}});
    // Returns nothing even though row 4 exists, because the row of a received file waits for the
    // FileReceived event.
    cases.push_back({"received", ev::Transfer{ended(TransferEvent::Type::Received, 4, "x")}, {}});
    // The log line and the refresh depend on a row with this id; the loop below puts row 4 into
    // the state for this.
    cases.push_back({"sent with a row",
                     ev::Transfer{ended(TransferEvent::Type::Sent, 4, "report.pdf")},
                     {log("Sent report.pdf"), refresh}});
    // No row has the id 99, so the end of the transfer is neither logged nor shown. Images get no
    // row, so their ends stay silent in this way.
    cases.push_back({"sent without a row", ev::Transfer{ended(TransferEvent::Type::Sent, 99, "Image.png")}, {}});
    cases.push_back({"failed",
                     ev::Transfer{ended(TransferEvent::Type::Failed, 4, "report.pdf",
                                        TransferError{TransferErrorKind::DeclinedByDevice, {}})},
                     {log("Transfer of report.pdf failed: declined by the device"), refresh}});
    cases.push_back({"stats", ev::Stats{}, {refresh}});

    // A new state and prompt for each case keep the cases independent: a row removed by one can't
    // change the result of the next.
    for (Case& c : cases) {
        UiState state = base_state();
        state.connected = ConnectedDevice{"Pad", CLIENT_ADDRESS};
        state.stats_line_1 = "s1";
        state.notice = "n";
        state.transfers[4] = TransferRow{"report.pdf", 0.5, false};
        RecordingPrompt prompt;
        // Moves the event out of the table, which is why the loop variable is a non-const
        // reference. The event is used once, so its moved-from state doesn't matter.
        EXPECT_EQ(apply(state, std::move(c.event), prompt), c.actions) << c.what;
        // None of the events in the table reaches the prompt. Pairing requests and withdrawals do,
        // and have their own tests below.
        EXPECT_TRUE(prompt.calls.empty()) << c.what;
    }
}

TEST(ApplyHostEvent, ConnectedAndDisconnectedState) {
    UiState state = base_state();
    state.notice = "Paired \u201CPad\u201D";
    RecordingPrompt prompt;
    // Control characters count as white space: the escape at the start and the tab at the end are
    // trimmed, and the bell with the two spaces after it shrinks to one space. The printable rest
    // of the escape sequence stays, which gives "]0;evil Pad".
    apply(state, ev::Connected{"\x1b]0;evil\x07  Pad\t", CLIENT_ADDRESS}, prompt);
    ASSERT_TRUE(state.connected);
    EXPECT_EQ(state.connected->label, "]0;evil Pad");
    EXPECT_EQ(state.connected->address, CLIENT_ADDRESS);
    // A new connection clears the older notice, here the one about the pairing.
    EXPECT_FALSE(state.notice);
    EXPECT_EQ(tray_status_line(state), "Connected: ]0;evil Pad");

    state.stats_line_1 = "a";
    state.stats_line_2 = "b";
    state.transfers[1] = TransferRow{"f", 0.1, true};
    state.notice = "Received f in Downloads";
    // Written straight into the state without a request event, to show below that a disconnection
    // leaves the pending request as it is.
    state.pending_pairing = 8;
    apply(state, ev::Disconnected{"no response"}, prompt);
    // What belongs to the connection goes: the device, both statistics lines and the transfer
    // rows.
    EXPECT_FALSE(state.connected);
    EXPECT_FALSE(state.stats_line_1);
    EXPECT_FALSE(state.stats_line_2);
    EXPECT_TRUE(state.transfers.empty());
    EXPECT_EQ(state.notice, "Received f in Downloads");  // a disconnection keeps the notice
    EXPECT_EQ(state.pending_pairing, 8u);
}

TEST(ApplyHostEvent, PairedSetsCleanedNoticeInLanguage) {
    UiState state = base_state(UiLanguage::Italian);
    RecordingPrompt prompt;
    // The line break turns into a space and the outer spaces are dropped, so the name reads "My
    // Pad". The wording around it follows the language held in the state.
    apply(state, ev::Paired{"  My\nPad  ", {}}, prompt);
    EXPECT_EQ(state.notice, "Abbinato \"My Pad\"");
}

TEST(ApplyHostEvent, PairingRequestAsksWithCleanedTexts) {
    UiState state = base_state();
    RecordingPrompt prompt;
    // The question goes out through the prompt and not through the returned actions, so the list
    // is empty. The escape character in the name becomes a space, which leaves "Pad [1m" in the
    // instruction.
    const auto actions = apply(state, ev::PairingRequest{"Pad\x1b[1m", "123 456", 3}, prompt);
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(state.pending_pairing, 3u);
    ASSERT_EQ(prompt.calls.size(), 1u);
    // This reference points into the vector, so it holds only as long as no further call is
    // recorded.
    const ConsentPrompt& asked = prompt.calls[0].prompt;
    EXPECT_EQ(asked.instruction, "Pad [1m wants to connect to this PC");
    EXPECT_TRUE(asked.body.starts_with("Code: 123 456\n\n"));
    EXPECT_EQ(asked.allow_label, "Allow");
    EXPECT_EQ(asked.decline_label, "Decline");
    EXPECT_EQ(asked.request_id, 3u);
}

TEST(ApplyHostEvent, NewerRequestWithdrawsAndDeclinesTheEarlierOneFirst) {
    UiState state = base_state();
    RecordingPrompt prompt;
    apply(state, ev::PairingRequest{"A", "111 111", 1}, prompt);
    const auto actions = apply(state, ev::PairingRequest{"B", "222 222", 2}, prompt);
    // The earlier request gets an explicit refusal, so it isn't left without an answer once its
    // prompt is gone.
    EXPECT_EQ(actions, (std::vector<UiAction>{ui_action::AnswerPairing{1, false}}));
    EXPECT_EQ(state.pending_pairing, 2u);
    // The three calls are ask 1, withdraw 1 and ask 2. The size is asserted first because the
    // checks below index the vector.
    ASSERT_EQ(prompt.calls.size(), 3u);
    EXPECT_EQ(prompt.calls[1].op, "withdraw");
    EXPECT_EQ(prompt.calls[1].id, 1u);
    EXPECT_EQ(prompt.calls[2].op, "ask");
    EXPECT_EQ(prompt.calls[2].id, 2u);

    // The same id asked again withdraws nothing.
    const auto again = apply(state, ev::PairingRequest{"B", "222 222", 2}, prompt);
    // Declining here would refuse the very request that is being asked, so a repeated id returns
    // no answer.
    EXPECT_TRUE(again.empty());
    // The count rises from 3 to 4 by the new ask alone; a withdrawal would have made it 5.
    ASSERT_EQ(prompt.calls.size(), 4u);
    EXPECT_EQ(prompt.calls[3].op, "ask");
}

TEST(ApplyHostEvent, WithdrawalOnlyOfThePendingRequest) {
    UiState state = base_state();
    RecordingPrompt prompt;
    apply(state, ev::PairingRequest{"A", "111 111", 5}, prompt);
    // Id 4 doesn't match the pending id 5, so a late withdrawal can't close the prompt of a newer
    // request.
    EXPECT_TRUE(apply(state, ev::PairingWithdrawn{4}, prompt).empty());
    EXPECT_EQ(state.pending_pairing, 5u);
    EXPECT_EQ(prompt.calls.size(), 1u);  // the open prompt is left alone

    // The matching id closes the prompt and clears the pending request. No AnswerPairing is
    // returned, unlike when a newer request replaces this one.
    EXPECT_TRUE(apply(state, ev::PairingWithdrawn{5}, prompt).empty());
    EXPECT_FALSE(state.pending_pairing);
    ASSERT_EQ(prompt.calls.size(), 2u);
    EXPECT_EQ(prompt.calls[1].op, "withdraw");
    EXPECT_EQ(prompt.calls[1].id, 5u);

    // Nothing pending: a withdrawal changes nothing.
    apply(state, ev::PairingWithdrawn{5}, prompt);
    EXPECT_EQ(prompt.calls.size(), 2u);
}

TEST(ApplyHostEvent, TransferRows) {
    UiState state = base_state();
    RecordingPrompt prompt;
    // An empty file has size 0, so done divided by size has no value. The row counts as complete,
    // with the fraction 1.0.
    apply(state, ev::Transfer{progress(7, 0, 0, true, TransferKind::File, "empty.txt")}, prompt);
    EXPECT_EQ(state.transfers.at(7), (TransferRow{"empty.txt", 1.0, true}));
    apply(state, ev::Transfer{progress(7, 0, 0, true, TransferKind::File, "empty.txt")}, prompt);
    // Rows are keyed by transfer id, so repeated progress updates the row in place and adds no
    // second one.
    EXPECT_EQ(state.transfers.size(), 1u);

    apply(state, ev::Transfer{progress(8, 250, 1000)}, prompt);
    EXPECT_EQ(state.transfers.at(8), (TransferRow{"report.pdf", 0.25, false}));
    apply(state, ev::Transfer{progress(8, 500, 1000)}, prompt);
    EXPECT_DOUBLE_EQ(state.transfers.at(8).fraction, 0.5);

    // An image creates no row even while its transfer is running.
    apply(state, ev::Transfer{progress(9, 1, 2, false, TransferKind::Image, "Image.png")}, prompt);
    EXPECT_FALSE(state.transfers.contains(9));

    apply(state, ev::Transfer{ended(TransferEvent::Type::Received, 7, "empty.txt", {}, true)}, prompt);
    EXPECT_TRUE(state.transfers.contains(7));  // the row stays until the file is delivered
    // The delivery is matched by transfer id 7 and removes the row left by the Received event. The
    // two actions counted below are the notification and the refresh.
    const auto received = apply(state, ev::FileReceived{"empty.txt", "/d/empty.txt", 7}, prompt);
    EXPECT_FALSE(state.transfers.contains(7));
    EXPECT_EQ(state.notice, "Received empty.txt in Downloads");
    EXPECT_EQ(received.size(), 2u);

    apply(state, ev::Transfer{ended(TransferEvent::Type::Sent, 8, "report.pdf")}, prompt);
    // Row 7 went with its delivery and image 9 had no row, so removing row 8 leaves the map empty.
    EXPECT_TRUE(state.transfers.empty());
}

TEST(ApplyHostEvent, FailedTransfersSetNotices) {
    struct Case {
        bool incoming;
        TransferError error;
        UiLanguage language;
        std::string notice;
        std::string log;
    };
    // The direction picks "send" or "receive" in the notice, and the error is named in the log
    // line alone. The third case shows that the notice follows the user's language while the log
    // stays in English.
    const std::vector<Case> cases{
        {false,
         {TransferErrorKind::DeclinedByDevice, {}},
         UiLanguage::English,
         "Couldn't send a.txt",
         "Transfer of a.txt failed: declined by the device"},
        {true,
         {TransferErrorKind::CouldNotWrite, {}},
         UiLanguage::English,
         "Couldn't receive a.txt",
         "Transfer of a.txt failed: couldn't write"},
        {false, TransferError::free_text("the connection changed, try again"), UiLanguage::Italian,
         "Impossibile inviare a.txt", "Transfer of a.txt failed: the connection changed, try again"},
    };
    for (const Case& c : cases) {
        UiState state = base_state(c.language);
        // The row has to exist under the id 3 that the event carries; the failure then removes it,
        // whatever its progress was.
        state.transfers[3] = TransferRow{"a.txt", 0.9, c.incoming};
        RecordingPrompt prompt;
        const auto actions =
            apply(state, ev::Transfer{ended(TransferEvent::Type::Failed, 3, "a.txt", c.error, c.incoming)}, prompt);
        EXPECT_EQ(state.notice, c.notice);
        EXPECT_TRUE(state.transfers.empty());
        EXPECT_EQ(actions, (std::vector<UiAction>{log(c.log), refresh}));
    }
}

// The file as it was stored, not as the device named it: a taken name got a number, and the
// click still selects that file.
TEST(ApplyHostEvent, TheNotificationAndNoticeNameTheStoredFile) {
    UiState state = base_state();
    RecordingPrompt prompt;
    const auto actions = apply(state, ev::FileReceived{"report.pdf", "/home/u/Downloads/report 2.pdf", 3}, prompt);
    // Asserted before the elements are read, because indexing past the end of the vector is
    // undefined.
    ASSERT_EQ(actions.size(), 2u);
    const auto& note = std::get<ui_action::Notify>(actions[0]).notification;
    EXPECT_EQ(note.body, "Received report 2.pdf in Downloads");
    EXPECT_EQ(note.target, std::filesystem::path("/home/u/Downloads/report 2.pdf"));
    EXPECT_EQ(state.notice, "Received report 2.pdf in Downloads");
}

TEST(ApplyHostEvent, FileReceivedWithoutRowOrPathStillNotifies) {
    UiState state = base_state();
    RecordingPrompt prompt;
    // With no stored path the text falls back to the name sent with the event, cleaned first: the
    // escape character becomes a space. Id 42 has no row, and the notification and refresh come
    // all the same.
    const auto actions = apply(state, ev::FileReceived{"a\x1b[0m.txt", std::nullopt, 42}, prompt);
    ASSERT_EQ(actions.size(), 2u);
    const auto& note = std::get<ui_action::Notify>(actions[0]).notification;
    EXPECT_EQ(note.title, "File received");
    EXPECT_EQ(note.body, "Received a [0m.txt in Downloads");
    // Without a path there is no file to point to, so the target stays empty.
    EXPECT_FALSE(note.target);
    EXPECT_EQ(state.notice, note.body);
}

sv::capture::PipelineStatsSnapshot snapshot_with_encoder(sv::media::EncoderBackend backend,
                                                         sv::media::InputLayout layout) {
    sv::capture::PipelineStatsSnapshot s;
    // A count above zero makes the snapshot usable. StatisticsLines sets it to 0 to show that the
    // medians are then ignored.
    s.sample_count = 60;
    s.encode.median_ms = 4.25;             // exactly representable: a tie, to the even digit
    s.capture_to_output.median_ms = 9.96;  // 9.96 rounds to 10.0
    s.encoder_info = sv::media::EncoderInfo{false, true, layout, backend};
    return s;
}

TEST(ApplyHostEvent, StatisticsLines) {
    UiState state = base_state();
    state.connected = ConnectedDevice{"Pad", CLIENT_ADDRESS};
    RecordingPrompt prompt;
    ev::Stats stats;
    stats.fps = 59.6;
    stats.mbit_per_s = 12.34;
    stats.width = 1920;
    stats.height = 1080;
    // Chroma 0 is printed as 4:2:0, and the 1 set further down as 4:4:4.
    stats.chroma = 0;
    // The frame rate rounds from 59.6 to 60 and the bit rate from 12.34 to 12.3. The Nv12 layout
    // is printed as CPU input.
    apply(state, stats, prompt,
          snapshot_with_encoder(sv::media::EncoderBackend::Kvazaar, sv::media::InputLayout::Nv12));
    EXPECT_EQ(state.stats_line_1, "60 fps \u00B7 12.3 Mbit/s \u00B7 1920\u00D71080 HEVC 4:2:0");
    EXPECT_EQ(state.stats_line_2, "kvazaar (CPU) \u00B7 encode 4.2 ms \u00B7 capture to send 10.0 ms");

    // No encoder information, or no samples: only the first line changes.
    stats.fps = 30.5;  // a tie: to the even digit
    stats.chroma = 1;
    // No snapshot is passed, so the second line keeps its text from the call before, while the
    // first line is rebuilt with 30 fps and 4:4:4.
    apply(state, stats, prompt);
    EXPECT_EQ(state.stats_line_1, "30 fps \u00B7 12.3 Mbit/s \u00B7 1920\u00D71080 HEVC 4:4:4");
    EXPECT_EQ(state.stats_line_2, "kvazaar (CPU) \u00B7 encode 4.2 ms \u00B7 capture to send 10.0 ms");
    // Names another encoder on purpose: if the snapshot without samples were used, the line would
    // start with hevc_nvenc instead of kvazaar.
    auto empty = snapshot_with_encoder(sv::media::EncoderBackend::Nvenc, sv::media::InputLayout::Texture);
    empty.sample_count = 0;
    apply(state, stats, prompt, empty);
    EXPECT_TRUE(state.stats_line_2->starts_with("kvazaar"));

    // This state has no connected device and still gets its lines; leaving them out is up to the
    // menu. The words are translated, but the numbers keep the decimal point.
    UiState italian = base_state(UiLanguage::Italian);
    apply(italian, stats, prompt,
          snapshot_with_encoder(sv::media::EncoderBackend::Nvenc, sv::media::InputLayout::Texture));
    EXPECT_EQ(italian.stats_line_2, "hevc_nvenc (D3D11) \u00B7 codifica 4.2 ms \u00B7 da cattura a invio 10.0 ms");
}

TEST(StatsLine2, EncoderNames) {
    using sv::media::EncoderBackend;
    const std::pair<EncoderBackend, std::string_view> names[] = {
        {EncoderBackend::Nvenc, "hevc_nvenc"},
        {EncoderBackend::Qsv, "hevc_qsv"},
        {EncoderBackend::Amf, "hevc_amf"},
        {EncoderBackend::MediaFoundation, "hevc_mf"},
        {EncoderBackend::VideoToolbox, "hevc_videotoolbox"},
        {EncoderBackend::Kvazaar, "kvazaar"},
    };
    for (const auto& [backend, name] : names) {
        // The planar layout gives "(CPU)" for every encoder here, while StatisticsLines gets
        // "(D3D11)" for hevc_nvenc with the texture layout. The part in brackets therefore depends
        // on the layout and not on the encoder.
        const auto line =
            stats_line_2_text(UiLanguage::English, snapshot_with_encoder(backend, sv::media::InputLayout::Planar444));
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->starts_with(std::string(name) + " (CPU)")) << *line;
    }
}

TEST(FixedDecimals, RoundsTheBinaryValueHalfToEven) {
    // 0.5, 1.5, 2.5 and 0.25 are exact in binary, so they are real ties and go to the even digit:
    // 0, 2, 2 and 0.2. With 0 decimals no point is printed.
    const std::tuple<double, int, std::string_view> cases[] = {
        {0.5, 0, "0"},      {1.5, 0, "2"},     {2.5, 0, "2"},    {59.6, 0, "60"},
        {12.34, 1, "12.3"}, {0.25, 1, "0.2"},  {0.35, 1, "0.3"},  // 0.35 is slightly below in binary
        {0.45, 1, "0.5"},                                         // 0.45 is slightly above
        {0.0, 1, "0.0"},    {100.0, 0, "100"},
    };
    for (const auto& [value, decimals, text] : cases) EXPECT_EQ(fixed_decimals(value, decimals), text) << value;
}

TEST(TransferErrorText, Table) {
    const std::pair<TransferErrorKind, std::string_view> cases[] = {
        {TransferErrorKind::DeclinedByDevice, "declined by the device"},
        {TransferErrorKind::CancelledOnDevice, "cancelled on the device"},
        {TransferErrorKind::NoAnswer, "no answer"},
        {TransferErrorKind::Interrupted, "interrupted"},
        {TransferErrorKind::CouldNotWrite, "couldn't write"},
        {TransferErrorKind::FileChanged, "the file changed while sending"},
        {TransferErrorKind::Incomplete, "incomplete"},
    };
    // The text "unused" has to stay out of the result: a fixed kind has its own wording, and just
    // FreeText passes its text through, as the next check shows.
    for (const auto& [kind, text] : cases) EXPECT_EQ(transfer_error_text(TransferError{kind, "unused"}), text);
    EXPECT_EQ(transfer_error_text(TransferError{TransferErrorKind::FreeText, "sharing turned off on the host"}),
              "sharing turned off on the host");
}

}  // namespace
}  // namespace sorvala
