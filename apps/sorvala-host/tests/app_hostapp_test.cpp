/*
 * Drives the host application through its entry points (server events, menu commands, clipboard
 * changes, sharing and the end of the process) and checks what comes out in the log file, the UI
 * snapshot, the saved files and the recorded calls. The HostAppTest fixture surrounds the
 * application with a server without sockets, a recording prompt, counted DNS-SD operations and
 * hooks that note their arguments. Saves and log lines are written by other threads, so the tests
 * flush or wait with a deadline before they look. Disk holds stop a write halfway to show what
 * waits for it and what does not. DialogPairingTest replaces the recording prompt with the dialog
 * one and runs handshakes against a second server that has a real socket.
 */
#include "app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "app_test_support.hpp"
#include "sign_in.hpp"
#include "sim_test_support.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "sv-platform/dialogs_sim.hpp"
#include "sv-platform/files_sim.hpp"
#include "sv-platform/notify_icon_sim.hpp"
#include "sv-platform/tray_window_sim.hpp"
#include "text_utf.hpp"
#include "ui/tray.hpp"
#include "ui/tray_prompt.hpp"

namespace sorvala {
namespace {

using namespace std::chrono_literals;
using sv::platform::test_support::ScopedEnv;
using sv::platform::test_support::TempFolder;
namespace ev = sv::host::event;

// Counts what the application asks of its front end. The lock is needed because calls also come
// from other threads, such as the std::async tasks that end the host; a test that reads while such
// a thread may still run takes it too.
struct RecordingSink final : UiSink {
    std::mutex lock;
    int refreshes = 0;
    int quits = 0;
    std::vector<Notification> notifications;
    void refresh() override {
        std::lock_guard l(lock);
        ++refreshes;
    }
    void notify(const Notification& n) override {
        std::lock_guard l(lock);
        notifications.push_back(n);
    }
    void quit() override {
        std::lock_guard l(lock);
        ++quits;
    }
};

// Keeps each request and each withdrawal in the order they came. It has no lock: the pairing test
// that reads it raises its events on its own thread.
struct RecordingPrompt final : PairingPrompt {
    std::vector<ConsentPrompt> asked;
    std::vector<std::uint64_t> withdrawn;
    void ask(ConsentPrompt p) override { asked.push_back(std::move(p)); }
    void withdraw(std::uint64_t id) override { withdrawn.push_back(id); }
};

// What the DNS-SD operations were asked to do; nothing leaves the machine.
struct FakeAnnouncer {
    int starts = 0;
    int failing_starts = 0;  // the first this many starts fail
    std::vector<std::pair<std::string, std::uint16_t>> announced;
    int stops = 0;
    int shutdowns = 0;

    // The operations capture this, so the announcer has to outlive every application that was
    // given them. In the fixture it is declared before app_ and is therefore destroyed after it.
    AnnouncementOps ops() {
        AnnouncementOps o;
        o.start_daemon =
            [this](bonjour::LogFn) -> std::expected<std::shared_ptr<bonjour::Responder>, bonjour::BonjourError> {
            ++starts;
            // The count is raised before the comparison: with failing_starts = 1 the first call
            // sees 1 <= 1 and fails, the second sees 2 and succeeds.
            if (starts <= failing_starts) return std::unexpected(bonjour::BonjourError::try_again());
            // A stand-in handle: the application only holds the responder and hands it back
            // to these operations, which never look inside.
            auto token = std::make_shared<int>(0);
            // The aliasing constructor shares ownership of the int but hands out a Responder
            // pointer, so the last release frees the int and never runs a Responder destructor.
            return std::shared_ptr<bonjour::Responder>(token, reinterpret_cast<bonjour::Responder*>(token.get()));
        };
        o.announce = [this](bonjour::Announcement& a, std::string_view name,
                            std::uint16_t port) -> std::expected<std::string, bonjour::BonjourError> {
            announced.emplace_back(std::string(name), port);
            // For the name "Desk" this gives "Desk._tolen._udp.local.", the text the announcing
            // test looks for in the log.
            a.full_name = std::string(name) + "._tolen._udp.local.";
            return *a.full_name;
        };
        o.stop = [this](bonjour::Announcement& a) {
            ++stops;
            a.full_name.reset();
        };
        // Clears the name just as stop does; only the separate counters let a test tell the end of
        // a registration from the end of the responder.
        o.shutdown = [this](bonjour::Announcement& a) {
            ++shutdowns;
            a.full_name.reset();
        };
        return o;
    }
};

// Shared by the test and the hooks, which may run on the adapter watcher's thread; hence the lock
// around the lists and around facts, which a test changes to play a change of adapters.
struct HookCalls {
    std::mutex lock;
    std::vector<bool> stream_active;
    std::vector<std::pair<bool, bool>> client_cursor;  // (flag, server given)
    int facts_calls = 0;
    sv::host::NetworkFacts facts = synthetic_network_facts();
};

// The order of the members matters. The folder comes first because the environment values and
// paths below are made from it, and it is removed last. app_ comes last, so it is destroyed before
// the server, the announcer and the store it works with.
class HostAppTest : public ::testing::Test {
protected:
    TempFolder folder_;
    // These three variables point the home, configuration and registry paths into the temporary
    // folder, so that a test such as the sign-in one sees only what it wrote itself.
    ScopedEnv home_{"HOME", folder_.path().string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (folder_ / "config").string()};
    ScopedEnv registry_{"SORVALA_REGISTRY_FILE", (folder_ / "registry.txt").string()};
    std::filesystem::path data_ = folder_ / "data";
    test::SocketlessServer server_;
    std::shared_ptr<HostLog> log_;
    std::shared_ptr<RecordingPrompt> prompt_ = std::make_shared<RecordingPrompt>();
    std::shared_ptr<HookCalls> hooks_ = std::make_shared<HookCalls>();
    FakeAnnouncer announcer_;
    std::shared_ptr<LockedStore> store_ = std::make_shared<LockedStore>();
    std::shared_ptr<ClipboardShared> clipboard_ = std::make_shared<ClipboardShared>(true);
    std::shared_ptr<CommandKeyCell> command_key_ = std::make_shared<CommandKeyCell>(0);
    std::shared_ptr<sv::capture::PipelineStats> stats_ = std::make_shared<sv::capture::PipelineStats>();
    std::shared_ptr<HostApp> app_;

    void SetUp() override {
        // The data folder has to exist before the log is opened in it, and the log and the store's
        // path have to be set before make_app copies those pointers into the application's parts.
        std::filesystem::create_directories(data_);
        log_ = std::make_shared<HostLog>(data_, static_cast<std::FILE*>(nullptr));
        store_->store.path = data_ / "host.dpapi";
        store_->store.protector = std::make_shared<DpapiProtector>();
        app_ = make_app(/*announce=*/false);
    }

    // Builds an application over the fixture's shared objects; an empty folder or a null handle or
    // prompt selects the fixture's own. A second application therefore shares the store, clipboard
    // state, hooks and log with app_. Even with another data_dir its log lines still land in
    // data_/host.log, which is where log_lines() reads.
    std::shared_ptr<HostApp> make_app(bool announce, std::filesystem::path data_dir = {},
                                      std::shared_ptr<sv::host::HostHandle> handle = nullptr,
                                      std::shared_ptr<PairingPrompt> prompt = nullptr) {
        HostAppParts parts;
        parts.data_dir = data_dir.empty() ? data_ : data_dir;
        parts.downloads_dir = folder_ / "downloads";
        parts.display_name = "Desk";
        // The server has no threads to join, and 5960 is the port that must turn up again in the
        // announcement.
        parts.server =
            std::make_shared<RunningServer>(handle ? handle : server_.handle, std::vector<std::thread>{}, 5960);
        parts.store = store_;
        parts.clipboard_state = clipboard_;
        parts.command_key_cell = command_key_;
        parts.stats = stats_;
        parts.log = log_;
        parts.ui = initial_ui_state(UiLanguage::English, HostSettings{}, false);
        parts.prompt = prompt ? prompt : prompt_;
        // The hooks hold the shared pointer by value, so the record stays valid for as long as any
        // application can still call them.
        parts.hooks.stream_active_hook = [h = hooks_](bool on) {
            std::lock_guard l(h->lock);
            h->stream_active.push_back(on);
        };
        parts.hooks.client_cursor_hook = [h = hooks_](bool on, const ServerHandle& s) {
            std::lock_guard l(h->lock);
            h->client_cursor.emplace_back(on, s != nullptr);
        };
        parts.hooks.network_facts_source = [h = hooks_] {
            std::lock_guard l(h->lock);
            ++h->facts_calls;
            return h->facts;
        };
        parts.announce = announce;
        parts.announcement_ops = announcer_.ops();
        return std::make_shared<HostApp>(std::move(parts));
    }

    // The log's messages, without their time stamps (once its thread has written them).
    std::vector<std::string> log_lines() const {
        // Without the flush, lines still queued for the log's thread would be missing and every
        // count below would depend on timing.
        EXPECT_TRUE(log_->flush());
        std::ifstream in(data_ / "host.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // Drops everything up to the first blank, which separates the stamp from the message;
            // a line without a blank is kept whole.
            const auto blank = line.find(' ');
            lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
        }
        return lines;
    }
    // Compares whole messages: a line that only contains the text, or goes on after it, is not
    // counted. Tests whose message ends in a path or a system error check its beginning instead.
    std::size_t log_count(std::string_view text) const {
        const auto lines = log_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), std::string(text)));
    }
    bool accepting() {
        return server_.read([](sv::host::HostServer& s) { return s.peers().accepting; });
    }

    // Raises the event at the application only. Its state then says connected, while server_ has
    // gone through no handshake with this device.
    void connect_device(std::string name = "Phone") {
        app_->handle_host_message(ev::Connected{std::move(name), sv::host::SocketAddress::v4(192, 168, 1, 9, 4000)});
    }
};

TEST_F(HostAppTest, ActionsRunInOrderAndFrontEndActionsWaitForASink) {
    const std::vector<UiAction> actions{ui_action::WriteLog{"first"},  ui_action::Notify{{"T", "B", std::nullopt}},
                                        ui_action::Refresh{},          ui_action::StreamActive{true},
                                        ui_action::ClientCursor{true}, ui_action::WriteLog{"second"}};
    // Without a sink the log and hook actions still run, in order, while Refresh and Notify have
    // nowhere to go. They are not kept for later: after the second dispatch the sink has seen one
    // refresh and one notification, not two.
    app_->dispatch_ui_actions(actions);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(hooks_->stream_active, std::vector<bool>{true});
    ASSERT_EQ(hooks_->client_cursor.size(), 1u);
    EXPECT_EQ(hooks_->client_cursor[0], (std::pair<bool, bool>{true, true}));

    auto sink = std::make_shared<RecordingSink>();
    auto later = std::make_shared<RecordingSink>();
    app_->set_ui_sink(sink);
    app_->set_ui_sink(later);  // the first stays
    EXPECT_EQ(app_->ui_sink(), sink);
    app_->dispatch_ui_actions(actions);
    EXPECT_EQ(sink->refreshes, 1);
    ASSERT_EQ(sink->notifications.size(), 1u);
    EXPECT_EQ(sink->notifications[0].title, "T");
    EXPECT_EQ(later->refreshes, 0);
    EXPECT_TRUE(later->notifications.empty());
}

TEST_F(HostAppTest, AnEncoderErrorIsLoggedOnceWithTheNextStats) {
    // The figures are rounded for display: 59.6 becomes "60 fps" and 12.34 becomes "12.3 Mbit/s".
    ev::Stats stats;
    stats.fps = 59.6;
    stats.mbit_per_s = 12.34;
    stats.width = 1920;
    stats.height = 1080;
    app_->handle_host_message(stats);
    EXPECT_EQ(log_lines().size(), 0u);
    // The error waits in the shared statistics until a Stats event comes. The first event after it
    // takes it out and logs it, so the second finds nothing and the log keeps a single line.
    sv::capture::record_pipeline_error(*stats_, "encode: boom");
    app_->handle_host_message(stats);
    app_->handle_host_message(stats);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Encoder error: encode: boom"});
    EXPECT_EQ(app_->ui_snapshot().stats_line_1, "60 fps \u00B7 12.3 Mbit/s \u00B7 1920\u00D71080 HEVC 4:2:0");
}

TEST_F(HostAppTest, PendingLinesOfTheClipboardFollowEachEvent) {
    // The line is queued in the clipboard's shared state and written by the next event that is
    // handled, ahead of that event's own line. It is taken out as it is written: the second event
    // adds one line, for three in all.
    clipboard_->push_log_line("Clipboard write failed");
    app_->handle_host_message(ev::Log{"from the server"});
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Clipboard write failed", "from the server"}));
    app_->handle_host_message(ev::Log{"again"});
    EXPECT_EQ(log_lines().size(), 3u);
}

TEST_F(HostAppTest, PairingAnswersCountOnlyForThePendingRequest) {
    app_->handle_host_message(ev::PairingRequest{"Phone", "123 456", 7});
    ASSERT_EQ(prompt_->asked.size(), 1u);
    EXPECT_EQ(prompt_->asked[0].request_id, 7u);
    EXPECT_EQ(prompt_->asked[0].instruction, "Phone wants to connect to this PC");
    EXPECT_EQ(app_->ui_snapshot().pending_pairing, 7u);

    // Request 7 is pending, so an answer for 8 changes nothing. The first answer for 7 settles it,
    // and the second, although it says no, finds nothing pending and must not log a decline after
    // the allowance.
    app_->answer_pairing(8, true);
    EXPECT_EQ(log_count("Pairing allowed"), 0u);
    app_->answer_pairing(7, true);
    app_->answer_pairing(7, false);
    EXPECT_EQ(log_count("Pairing allowed"), 1u);
    EXPECT_EQ(log_count("Pairing declined"), 0u);
    EXPECT_FALSE(app_->ui_snapshot().pending_pairing);

    // A newer request declines the older one at the server.
    app_->handle_host_message(ev::PairingRequest{"A", "111 111", 9});
    // Only one request can be pending. When 10 arrives, the prompt for 9 is withdrawn and 9 is
    // logged as declined, without any answer from the user.
    app_->handle_host_message(ev::PairingRequest{"B", "222 222", 10});
    EXPECT_EQ(prompt_->withdrawn, std::vector<std::uint64_t>{9});
    EXPECT_EQ(log_count("Pairing declined"), 1u);
    EXPECT_EQ(app_->ui_snapshot().pending_pairing, 10u);
}

TEST_F(HostAppTest, SharingWithoutAnnouncingMakesNoResponder) {
    // With announce off, sharing still switches the server's accepting on and off, but the daemon
    // is never started.
    app_->set_sharing(false);
    EXPECT_FALSE(accepting());
    EXPECT_EQ(app_->icon_state(), IconState::SharingOff);
    app_->set_sharing(true);
    EXPECT_TRUE(accepting());
    EXPECT_EQ(app_->icon_state(), IconState::Waiting);
    EXPECT_EQ(announcer_.starts, 0);
    EXPECT_FALSE(app_->has_responder());
}

TEST_F(HostAppTest, AnnouncingRetriesAFailedResponderAndRegistersAfresh) {
    announcer_.failing_starts = 1;
    // A second application on the same server; app_ was made without announcing, so all of the
    // announcer's counts below come from this one.
    auto app = make_app(/*announce=*/true);
    app->set_sharing(true);
    EXPECT_TRUE(accepting());  // accepting does not wait for DNS-SD
    EXPECT_FALSE(app->has_responder());
    EXPECT_EQ(log_count("Bonjour: try again"), 1u);

    // Sharing is already on, yet asking for it again is what retries the start that failed.
    app->set_sharing(true);
    EXPECT_EQ(announcer_.starts, 2);
    EXPECT_TRUE(app->has_responder());
    ASSERT_EQ(announcer_.announced.size(), 1u);
    EXPECT_EQ(announcer_.announced[0], (std::pair<std::string, std::uint16_t>{"Desk", 5960}));
    EXPECT_EQ(log_count("Announced as Desk._tolen._udp.local. (TXT p=win v=2)"), 1u);

    app->set_sharing(true);  // registers again over the same responder
    // The count of starts stays at 2 while the registrations go from one to two: the responder is
    // kept and only the name is registered anew.
    EXPECT_EQ(announcer_.starts, 2);
    EXPECT_EQ(announcer_.announced.size(), 2u);

    app->set_sharing(false);
    EXPECT_EQ(announcer_.stops, 1);
    EXPECT_FALSE(accepting());
    // Stopping the sharing has only ended the registration. Dropping the application here, before
    // the count is read, is what must shut the responder down.
    app.reset();  // the responder is shut down with the application
    EXPECT_EQ(announcer_.shutdowns, 1);
}

TEST_F(HostAppTest, SharingOffEmptiesTheConnectionAtOnce) {
    app_->set_sharing(true);
    connect_device();
    ev::Stats stats;
    stats.fps = 30;
    stats.width = 1280;
    stats.height = 720;
    app_->handle_host_message(stats);
    ASSERT_TRUE(app_->ui_snapshot().connected);
    EXPECT_EQ(app_->icon_state(), IconState::Connected);
    EXPECT_EQ(app_->status_text(),
              "Sorvala Host \u2014 Connected: Phone\n30 fps \u00B7 0.0 Mbit/s \u00B7 1280\u00D7720 HEVC 4:2:0");
    // No Disconnected event is raised in this test, so the connection and both statistics lines
    // have to be cleared by set_sharing itself.
    app_->set_sharing(false);
    const UiState state = app_->ui_snapshot();
    EXPECT_FALSE(state.connected);
    EXPECT_FALSE(state.stats_line_1);
    EXPECT_FALSE(state.stats_line_2);
    // sharing_active is what runs now, sharing is the setting that goes into the file; switching
    // off directly, without the menu command, changes only the first.
    EXPECT_FALSE(state.sharing_active);
    EXPECT_TRUE(state.sharing);  // the saved setting is not touched
    EXPECT_EQ(app_->status_text(), "Sorvala Host \u2014 Sharing Off");
}

TEST_F(HostAppTest, ShutdownStopsAcceptingAndTheStreamHook) {
    auto app = make_app(/*announce=*/true);
    app->set_sharing(true);
    // Throws away the events raised so far, so that the search below finds only what the shutdown
    // itself caused.
    server_.drain();
    const auto start = std::chrono::steady_clock::now();
    app->shutdown();
    // The shutdown holds its caller for at least 150 ms. A change that makes it return at once
    // fails here, even if all its other effects are in place.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(announcer_.stops, 1);
    EXPECT_FALSE(accepting());
    // The stream hook is told false exactly once, and the client cursor hook is not called at all.
    EXPECT_EQ(hooks_->stream_active, std::vector<bool>{false});
    EXPECT_TRUE(hooks_->client_cursor.empty());
    bool said = false;
    for (const auto& e : server_.drain())
        if (const auto* l = std::get_if<ev::Log>(&e); l && l->text == "No longer accepting connections") said = true;
    EXPECT_TRUE(said);
}

// A hold of the host's own files in this test's folder, let go at the end whatever happened.
class OwnFilesHold {
public:
    // Works through marker files in the folder: a file named after a kind of call arms the hold,
    // "<kind>.held" exists while a call is caught, and removing that file lets the call go on.
    // Only one call is caught each time it is armed.
    explicit OwnFilesHold(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        sv::platform::files_sim::set_disk_hold(folder_);
    }
    ~OwnFilesHold() {
        // Both markers go before the hold is switched off, so a call still caught after a failed
        // assertion is let go. The error codes keep a marker that does not exist from throwing in
        // a destructor.
        for (const char* kind : {"own-write", "replace", "protect"}) {
            std::error_code ignored;
            std::filesystem::remove(folder_ / kind, ignored);
            std::filesystem::remove(folder_ / (std::string(kind) + ".held"), ignored);
        }
        sv::platform::files_sim::set_disk_hold({});
    }
    // The next call of this kind waits until release().
    void hold(const char* kind) { sv::platform::test_support::write_file(folder_ / kind, ""); }
    bool held(const char* kind) const { return std::filesystem::exists(folder_ / (std::string(kind) + ".held")); }
    void release(const char* kind) { std::filesystem::remove(folder_ / (std::string(kind) + ".held")); }

private:
    std::filesystem::path folder_;
};

// Windows ends the process soon after the session's end is answered: the end returns only once
// the log's lines are in its file, here those held by its disk for a second.
TEST_F(HostAppTest, AnEndReturnsOnceTheLogHasWrittenItsLines) {
    // Writes out whatever is queued already, so that the write caught by the hold is the one for
    // the line logged by the end.
    ASSERT_TRUE(log_->flush());
    OwnFilesHold holds(folder_ / "holds");
    holds.hold("own-write");
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        // If the hold catches nothing within ten seconds the releaser goes on anyway, so end_host
        // cannot be left waiting for it.
        if (test::eventually([&] { return holds.held("own-write"); }, 10s)) std::this_thread::sleep_for(1s);
        // Set before the hold is let go. An end that waited for its line must therefore find it
        // true on return, while one that did not wait returns during the second of sleep and finds
        // it false.
        released = true;
        holds.release("own-write");
    });
    EXPECT_TRUE(app_->end_host("Ended: Windows is signing out"));
    // Both the flag and the file are read before the join, since joining would itself wait until
    // the line could be written and hide an early return.
    const bool after_release = released.load();
    // Read at once: nothing flushes the log for this test.
    const std::string in_file = sv::platform::test_support::read_file(data_ / "host.log");
    releaser.join();
    EXPECT_TRUE(after_release) << "the end returned while its line was held";
    EXPECT_NE(in_file.find(" Ended: Windows is signing out\n"), std::string::npos) << in_file;
}

// Quit while an end runs (a signal's, here waiting for a held save) joins it: it returns once
// that end's steps are done and runs none of them a second time.
TEST_F(HostAppTest, QuitDuringAnEndJoinsIt) {
    auto app = make_app(/*announce=*/true);
    auto sink = std::make_shared<RecordingSink>();
    app->set_ui_sink(sink);
    app->set_sharing(true);
    OwnFilesHold holds(folder_ / "holds");
    holds.hold("protect");
    {
        // The store is changed and its save requested under the store's lock. The save runs
        // elsewhere and is then caught at "protect", which keeps the end below from finishing.
        std::lock_guard lock(store_->lock);
        DeviceKey key{};
        key.fill(3);
        (void)add_device_to_list(store_->store, key, "Late");
        store_->save_later();
    }
    ASSERT_TRUE(test::eventually([&] { return holds.held("protect"); }, 10s));
    auto signal_end = std::async(std::launch::async, [&] { return app->end_host("Ended: SIGTERM"); });
    // Accepting goes off as one of the end's steps, so this shows that the signal's end is under
    // way before Quit is sent.
    ASSERT_TRUE(test::eventually([&] { return !accepting(); }, 10s));
    auto quit =
        std::async(std::launch::async, [&] { app->handle_menu_command(MenuCommand::of(MenuCommandKind::Quit)); });
    // A timeout is the wanted result here: the save is still held, so the end cannot be done and
    // Quit must still be waiting for it.
    EXPECT_EQ(quit.wait_for(300ms), std::future_status::timeout) << "Quit did not wait for the end";
    holds.release("protect");
    ASSERT_EQ(signal_end.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(signal_end.get());
    ASSERT_EQ(quit.wait_for(10s), std::future_status::ready);
    // One stop, one stream hook call and one quit for two requests to end. The log names only
    // SIGTERM, the reason that came first.
    EXPECT_EQ(announcer_.stops, 1);
    EXPECT_EQ(hooks_->stream_active, std::vector<bool>{false});
    {
        std::lock_guard l(sink->lock);
        EXPECT_EQ(sink->quits, 1);
    }
    EXPECT_EQ(log_count("Ended: SIGTERM"), 1u);
    EXPECT_EQ(log_count("Ended: Quit"), 0u);
}

// An end that comes before the front end is ready (a signal while the tray is made) ends the
// front end once it is set; an end after it ends it once.
TEST_F(HostAppTest, AnEndBeforeTheFrontEndEndsItOnceItIsSet) {
    // Returns true because this call carries out the end, although no front end exists yet. The
    // request to quit is remembered and given to the sink as soon as it is set.
    EXPECT_TRUE(app_->end_host("Ended: SIGTERM"));
    auto sink = std::make_shared<RecordingSink>();
    app_->set_ui_sink(sink);
    {
        std::lock_guard l(sink->lock);
        EXPECT_EQ(sink->quits, 1);
    }
    // False says that the end had already happened. Neither this call nor the second sink may
    // raise the count of quits above one.
    EXPECT_FALSE(app_->end_host("Ended: Ctrl-C"));
    app_->set_ui_sink(std::make_shared<RecordingSink>());  // dropped: the first stays
    std::lock_guard l(sink->lock);
    EXPECT_EQ(sink->quits, 1);
}

// The settings land; a save that fails is told once (log, menu and tooltip), tried once more at
// the end, and tried again by itself until it lands once the obstacle goes, which is told too.
TEST_F(HostAppTest, SettingsAreSavedAndAFailedSaveIsToldAndTriedUntilItLands) {
    // Changes the state in memory only; save_settings asks for the write, and the flush waits for
    // it to reach the file. Clipboard sync is not touched and is saved with its default of 1.
    app_->update_ui_state([](UiState& s) {
        s.sharing = false;
        s.command_key = COMMAND_KEY_ALWAYS_CTRL;
    });
    app_->save_settings();
    ASSERT_TRUE(app_->flush_pending_saves(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(sv::platform::test_support::read_file(data_ / "host-settings.txt"),
              "# Sorvala Host\nsharing=0\nclipboard-sync=1\ncommand-key=ctrl\n");
    EXPECT_TRUE(log_lines().empty());

    // A plain file where the data folder should be: the folder cannot be made until it goes.
    const std::filesystem::path blocked = folder_ / "blocked";
    sv::platform::test_support::write_file(blocked, "x");
    // This application starts from default settings, not from the ones changed above, which is why
    // the file that lands in the end says sharing=1 and command-key=win. Its log lines still go to
    // data_, which is not blocked.
    auto app = make_app(false, blocked);
    auto sink = std::make_shared<RecordingSink>();
    app->set_ui_sink(sink);
    app->save_settings();
    const std::string warning = "The settings are not saved yet: Can't create folder ";
    ASSERT_TRUE(test::eventually([&] { return app->ui_snapshot().settings_unsaved.has_value(); }, 10s));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests the beginning of the line only. The rest holds a path and the
    // system's error text, which the test does not fix.
    EXPECT_EQ(lines[0].rfind(warning, 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; trying again")) << lines[0];
    // The same warning has to show in the tooltip and in the menu, each time behind the warning
    // sign.
    EXPECT_NE(app->status_text().find("\n\u26A0 " + warning), std::string::npos) << app->status_text();
    EXPECT_NE(print_menu(app->menu(), false).find("\u26A0 " + warning), std::string::npos);
    EXPECT_TRUE(test::eventually(
        [&] {
            std::lock_guard l(sink->lock);
            return sink->refreshes > 0;
        },
        10s));

    // The end tries once more at once; it fails, and says so.
    EXPECT_FALSE(app->flush_pending_saves(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(log_lines().size(), 2u);
    EXPECT_EQ(log_lines().back().rfind("Saving the settings failed at the end: Can't create folder ", 0), 0u)
        << log_lines().back();

    // The obstacle goes; nothing else happens, and the save lands by itself.
    std::filesystem::remove(blocked);
    ASSERT_TRUE(test::eventually([&] { return !app->ui_snapshot().settings_unsaved; }, 20s));
    EXPECT_EQ(log_count("The settings are saved now"), 1u);
    EXPECT_EQ(sv::platform::test_support::read_file(blocked / "host-settings.txt"),
              "# Sorvala Host\nsharing=1\nclipboard-sync=1\ncommand-key=win\n");
    EXPECT_EQ(app->status_text().find("\u26A0"), std::string::npos) << app->status_text();
    EXPECT_EQ(print_menu(app->menu(), false).find("\u26A0"), std::string::npos);
    // Three lines in all: the first warning, the failure at the end and the success. Retries that
    // fail in between must add none, or a long outage would fill the log.
    EXPECT_EQ(log_lines().size(), 3u);
}

// A device's save that fails (the store's temporary name taken by a folder) leaves the store
// unsaved: the device counts for the session, the user is told once, in the log, the menu and
// the tooltip, and once the obstacle goes the store's own retry lands it and says so.
TEST_F(HostAppTest, AFailedSaveOfThePairedDevicesIsShownUntilItLands) {
    // The store writes to this temporary name first, so a folder in its place makes every save
    // fail while the rest of data_, with the log in it, stays writable.
    std::filesystem::create_directories(data_ / "host.tmp");
    auto sink = std::make_shared<RecordingSink>();
    app_->set_ui_sink(sink);
    StoreRegistry registry(store_);
    DeviceKey key{};
    key.fill(7);
    // The device is added in memory before its save is tried, so is_paired is true at once,
    // whatever becomes of the file.
    registry.add(key, "Phone");
    EXPECT_TRUE(registry.is_paired(key));
    ASSERT_TRUE(test::eventually([&] { return app_->ui_snapshot().store_unsaved.has_value(); }, 10s));
    const std::string warning = "The paired devices are not saved yet: Can't write ";
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0].rfind(warning, 0), 0u) << log_lines()[0];
    EXPECT_NE(app_->status_text().find("\u26A0 " + warning), std::string::npos) << app_->status_text();
    const std::string menu = print_menu(app_->menu(), false);
    EXPECT_NE(menu.find("\u26A0 " + warning), std::string::npos) << menu;
    EXPECT_NE(menu.find("Phone"), std::string::npos) << menu;
    EXPECT_FALSE(std::filesystem::exists(data_ / "host.dpapi"));

    std::filesystem::remove(data_ / "host.tmp");
    ASSERT_TRUE(test::eventually([&] { return !app_->ui_snapshot().store_unsaved; }, 20s));
    EXPECT_EQ(log_count("The paired devices are saved now"), 1u);
    // Reads the file into a new store with a protector of its own, which shows that the device is
    // on disk and not just in the memory of the running application.
    std::expected<PairedDeviceStore, Error> stored = load_host_store(data_, std::make_shared<DpapiProtector>());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->devices.size(), 1u);
    EXPECT_EQ(stored->devices[0].name, "Phone");
    EXPECT_EQ(print_menu(app_->menu(), false).find("\u26A0"), std::string::npos);
    EXPECT_EQ(log_lines().size(), 2u);
}

// A settings file whose replacement does not come back (a data folder on a share that stopped
// answering) holds back no menu command: the setting changes at once, the file follows once
// the disk answers, and until then a flush says it has not landed.
TEST_F(HostAppTest, ASettingsSaveThatDoesNotComeBackHoldsBackNoMenuCommand) {
    const std::filesystem::path holds = folder_ / "holds";
    std::filesystem::create_directories(holds);
    sv::platform::files_sim::set_disk_hold(holds);
    // Lets a caught call go and switches the hold off on every way out of the test, including a
    // failed assertion.
    struct Release {
        std::filesystem::path holds;
        ~Release() {
            std::error_code ignored;
            std::filesystem::remove(holds / "replace", ignored);
            std::filesystem::remove(holds / "replace.held", ignored);
            sv::platform::files_sim::set_disk_hold({});
        }
    } release{holds};
    sv::platform::test_support::write_file(holds / "replace", "");

    // Runs on another thread so that a command that blocks shows up as a timeout and does not hang
    // the test.
    auto done = std::async(std::launch::async,
                           [&] { app_->handle_menu_command(MenuCommand::of(MenuCommandKind::ToggleClipboardSync)); });
    if (done.wait_for(2s) != std::future_status::ready) {
        // Has to happen before the return that FAIL makes. The future from std::async is destroyed
        // before the release guard, and its destructor waits for the command, which would still be
        // stuck behind the hold.
        std::filesystem::remove(holds / "replace.held");
        FAIL() << "the menu command waited for the disk";
    }
    EXPECT_FALSE(app_->ui_snapshot().clipboard_sync);
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(holds / "replace.held"); }, 10s));
    // The replacement is still held, so this flush runs into its deadline of 50 ms. It returns
    // false and logs the line counted at the end of the test.
    EXPECT_FALSE(app_->flush_pending_saves(std::chrono::steady_clock::now() + 50ms));
    EXPECT_FALSE(std::filesystem::exists(data_ / "host-settings.txt"));

    std::filesystem::remove(holds / "replace.held");
    // With the marker gone the same save finishes; the setting is not changed or saved a second
    // time to get it onto the disk.
    ASSERT_TRUE(app_->flush_pending_saves(std::chrono::steady_clock::now() + 10s));
    EXPECT_NE(sv::platform::test_support::read_file(data_ / "host-settings.txt").find("clipboard-sync=0\n"),
              std::string::npos);
    // The flush that gave up named the save; nothing failed.
    EXPECT_EQ(log_count("Saving the settings did not finish in time: the last change may not be on disk"), 1u);
    EXPECT_EQ(log_count("Can't save settings"), 0u);
}

TEST_F(HostAppTest, SendFilesOpensEachPathOnItsOwn) {
    const auto a = folder_ / "a.txt";
    const auto b = folder_ / "b.bin";
    sv::platform::test_support::write_file(a, "hello");
    sv::platform::test_support::write_file(b, "");
    std::filesystem::create_directory(folder_ / "dir");
    // One bad path does not stop the others: each gives its own line, in the order of the list.
    // The empty b.bin counts as a file and gets as far as the sending, which fails for want of a
    // device, while the folder and the missing path already fail when opened.
    app_->send_files({a, folder_ / "dir", b, folder_ / "missing"});
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "Can't send a.txt: no device connected, or too large",
                  "Can't open " + (folder_ / "dir").string() + ": not a file",
                  "Can't send b.bin: no device connected, or too large",
                  "Can't open " + (folder_ / "missing").string() + ": No such file or directory (0x00000002)",
              }));
    app_->send_files({});
    EXPECT_EQ(log_lines().size(), 4u);
}

TEST_F(HostAppTest, ClipboardGoesOutOnlyToAConnectedDeviceWithSyncOn) {
    app_->clipboard_changed(ClipboardText{"not yet"});
    EXPECT_TRUE(log_lines().empty());
    connect_device();
    // The log counts characters, not bytes: the accented letter takes two bytes in UTF-8, so this
    // text has 6 bytes but is logged as 5 characters.
    app_->clipboard_changed(ClipboardText{"h\u00E9llo"});
    EXPECT_EQ(log_count("Clipboard to the client: 5 characters"), 1u);
    app_->clipboard_changed(ClipboardImage{{1, 2, 3}});
    EXPECT_EQ(log_count("Image to the client: 3 bytes"), 1u);
    // An empty text or image is neither sent nor logged, even with a device connected and sync on.
    app_->clipboard_changed(ClipboardText{""});
    app_->clipboard_changed(ClipboardImage{});
    EXPECT_EQ(log_lines().size(), 2u) << ::testing::PrintToString(log_lines());
    EXPECT_TRUE(app_->clipboard_sync_enabled());
    app_->handle_menu_command(MenuCommand::of(MenuCommandKind::ToggleClipboardSync));
    EXPECT_FALSE(app_->clipboard_sync_enabled());
    // The menu command also has to change the flag in the shared clipboard state, not just the UI
    // state.
    EXPECT_FALSE(clipboard_->sync_on.load());
    app_->clipboard_changed(ClipboardText{"off now"});
    // One byte over the limit for texts. With sync off not even the line about the size may
    // appear, so the switch counts before the limit does.
    app_->clipboard_changed(ClipboardText{std::string(8'388'609, 'x')});
    EXPECT_EQ(log_lines().size(), 2u);
}

// An item over the size sent to the device is dropped with one line naming its kind and size;
// one at the limit goes.
TEST_F(HostAppTest, ClipboardItemsOverTheLimitsAreDroppedWithALine) {
    connect_device();
    struct Case {
        const char* name;
        ClipboardItem item;
        std::string line;
    };
    // The limits use different units. Text is measured in binary units: 8 * 1024 * 1024 = 8388608
    // bytes still goes, and 12582912 bytes are reported as 12.0 MiB. Images stop at a decimal
    // 50,000,000 bytes, so one byte more is dropped.
    const Case cases[] = {
        {"text at the limit", ClipboardText{std::string(8'388'608, 'a')}, "Clipboard to the client: 8388608 characters"},
        {"text over it", ClipboardText{std::string(12'582'912, 'b')},
         "Clipboard: a text of 12.0 MiB is over the 8 MiB sent to the device; not sent"},
        {"image at the limit", ClipboardImage{std::vector<std::uint8_t>(50'000'000, 1)}, "Image to the client: 50000000 bytes"},
        {"image over it", ClipboardImage{std::vector<std::uint8_t>(50'000'001, 2)},
         "Clipboard: an image of 50000001 bytes as PNG is over the 50,000,000 bytes sent to the device; not sent"},
    };
    // Counted after connecting, so that each case has to add exactly one line to what was there
    // before it.
    std::size_t lines = log_lines().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t sent_before = clipboard_->last_sent_hash.load();
        app_->clipboard_changed(c.item);
        const auto now = log_lines();
        ASSERT_EQ(now.size(), lines + 1);
        EXPECT_EQ(now.back(), c.line);
        // Only what went is remembered as sent.
        EXPECT_EQ(clipboard_->last_sent_hash.load() != sent_before, c.line.find("not sent") == std::string::npos);
        lines = now.size();
    }
}

// Echo suppression: what the host itself put on the PC clipboard for the client, and what
// it sent last, do not go (back) to the client. Steps run in order on one application.
TEST_F(HostAppTest, ClipboardEchoesAndRepeatsAreNotSent) {
    using namespace std::string_literals;
    namespace xfer = sv::transfer;
    auto writer = xfer::ClipboardWriterChannel::create();
    // Takes a text in as if the client had sent it and passes it to the writer's channel. Nothing
    // here reads that channel, so the steps say for themselves what is on the PC clipboard.
    auto accept = [&](std::string text) {
        xfer::accept_client_clipboard(*clipboard_, writer.sender, ClipboardText{std::move(text)});
    };
    // The steps share one clipboard state, so their order is part of the test: "the same copy
    // again" means something only because the step before it has sent that text.
    struct Step {
        std::string name;
        std::function<void()> before;
        std::string copied;  // what the reader finds on the PC clipboard
        bool sent;
    };
    const std::vector<Step> steps{
        {"a PC copy goes out", [] {}, "pc text", true},
        {"the same copy again does not", [] {}, "pc text", false},
        {"a client text read back does not", [&] { accept("from client"); }, "from client", false},
        {"nor when the user copies it again", [] {}, "from client", false},
        {"a client text with a NUL reads back cut, and is not sent", [&] { accept("A\0B"s); }, "A", false},
        {"an older client item still on the clipboard while a newer one waits",
         [&] {
             accept("older");
             // Plays the writer's part: "older" has been written to the clipboard, then "newer" is
             // accepted but not written yet. Both must count as coming from the client, or "older"
             // would be sent back.
             clipboard_->last_written_hash.store(xfer::clipboard_echo_hash(ClipboardText{"older"}));
             accept("newer");
         },
         "older", false},
        {"something new goes out", [] {}, "new on the PC", true},
        {"the largest text goes out", [] {}, std::string(8'388'608, 'y'), true},
    };
    connect_device();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        // A step that sends adds one log line and a suppressed one adds none, so the growth of the
        // log tells the two apart.
        const auto sent_before = log_lines().size();
        app_->clipboard_changed(ClipboardText{step.copied});
        EXPECT_EQ(log_lines().size(), sent_before + (step.sent ? 1 : 0));
    }
    EXPECT_EQ(log_count("Clipboard to the client: 8388608 characters"), 1u);
}

TEST_F(HostAppTest, ClipboardCopiedWhileDisconnectedIsSentAfterConnecting) {
    // Any value that is not the text's hash will do. That it is still 42 afterwards shows the copy
    // made without a device was not recorded as sent; otherwise the same text would be held back
    // as a repeat after connecting.
    clipboard_->last_sent_hash.store(42);
    app_->clipboard_changed(ClipboardText{"early"});
    EXPECT_EQ(clipboard_->last_sent_hash.load(), 42u);
    connect_device();
    app_->clipboard_changed(ClipboardText{"early"});
    EXPECT_EQ(log_count("Clipboard to the client: 5 characters"), 1u);
    // After a reconnection the content sent last is still not sent again.
    app_->handle_host_message(ev::Disconnected{"bye"});
    connect_device();
    // The record of what was sent last outlives the disconnection, so the count stays at one.
    app_->clipboard_changed(ClipboardText{"early"});
    EXPECT_EQ(log_count("Clipboard to the client: 5 characters"), 1u);
}

TEST_F(HostAppTest, MenuReadsTheStoreAndTheRegistryAfresh) {
    DeviceKey key{};
    key.fill(7);
    // Put straight into the store without telling the application, so the device can show up only
    // if menu() reads the store when it is called.
    store_->store.devices.push_back(PairedDevice{"Tablet", key});
    auto find_action = [](const std::vector<MenuItem>& items, MenuCommandKind kind) -> std::optional<MenuAction> {
        for (const MenuItem& item : items)
            if (const auto* a = std::get_if<MenuAction>(&item.value); a && a->command.kind == kind) return *a;
        return std::nullopt;
    };
    auto items = app_->menu();
    EXPECT_EQ(find_action(items, MenuCommandKind::ToggleOpenAtSignIn)->checked, false);
    bool listed = false;
    // Paired devices sit two levels down: a submenu of the top menu holds one submenu for each
    // device, whose label begins with the name and three blanks.
    for (const MenuItem& item : items)
        if (const auto* sub = std::get_if<MenuSubmenu>(&item.value))
            for (const MenuItem& child : sub->children)
                if (const auto* d = std::get_if<MenuSubmenu>(&child.value))
                    listed = listed || d->label.rfind("Tablet   ", 0) == 0;
    EXPECT_TRUE(listed);

    // Changes the sign-in entry behind the application's back. The next call of menu() has to find
    // it and also bring the UI state up to date with it.
    ASSERT_TRUE(set_open_at_sign_in(RUN_VALUE_NAME, true, "/opt/sorvala/sorvala-host"));
    items = app_->menu();
    EXPECT_EQ(find_action(items, MenuCommandKind::ToggleOpenAtSignIn)->checked, true);
    EXPECT_TRUE(app_->ui_snapshot().open_at_sign_in);
}

TEST_F(HostAppTest, MenuCommandsReachTheirTargets) {
    auto sink = std::make_shared<RecordingSink>();
    app_->set_ui_sink(sink);
    app_->set_sharing(true);

    app_->handle_menu_command(MenuCommand::of(MenuCommandKind::ToggleSharing));
    EXPECT_FALSE(accepting());
    EXPECT_EQ(log_count("Sharing off"), 1u);
    // The commands return before the settings are on disk, so each look at the file is preceded by
    // this wait.
    const auto saved = [&] {
        return app_->flush_pending_saves(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    };
    ASSERT_TRUE(saved());
    EXPECT_NE(sv::platform::test_support::read_file(data_ / "host-settings.txt").find("sharing=0\n"),
              std::string::npos);

    app_->handle_menu_command(MenuCommand::set_command_key(1));
    // The number in the command goes into the shared cell as it is, and the value 1 is written to
    // the file as "ctrl".
    EXPECT_EQ(command_key_->load(), 1);
    ASSERT_TRUE(saved());
    EXPECT_NE(sv::platform::test_support::read_file(data_ / "host-settings.txt").find("command-key=ctrl\n"),
              std::string::npos);

    DeviceKey first{};
    first.fill(1);
    DeviceKey second{};
    second.fill(2);
    ASSERT_TRUE(add_trusted_device(store_->store, first, "First"));
    ASSERT_TRUE(add_trusted_device(store_->store, second, "Second"));
    // The command carries a position in the list, not a key. Removing position 0 takes "First" and
    // moves "Second" to the front; position 5 is past the end and leaves the list alone.
    app_->handle_menu_command(MenuCommand::remove_paired_device(0));
    ASSERT_EQ(store_->store.devices.size(), 1u);
    EXPECT_EQ(store_->store.devices[0].name, "Second");
    EXPECT_EQ(log_count("Removed paired device First"), 1u);
    app_->handle_menu_command(MenuCommand::remove_paired_device(5));  // beyond the list
    EXPECT_EQ(store_->store.devices.size(), 1u);

    // An exact count over everything done since the sink was set, so a change to which of these
    // calls refresh the front end has to change this number too.
    EXPECT_EQ(sink->refreshes, 4);
    app_->handle_menu_command(MenuCommand::of(MenuCommandKind::Quit));
    EXPECT_EQ(sink->quits, 1);
    EXPECT_EQ(hooks_->stream_active, std::vector<bool>{false});
}

TEST_F(HostAppTest, TheAdapterWatcherTellsTheServerOfChanges) {
    auto [sender, receiver] = sv::host::HostEventChannel::create();
    {
        auto unused = std::move(sender);  // no events: the events thread ends at once
    }
    // The watcher looks at the adapters every 20 ms here, which keeps the waits below short.
    start_worker_threads(app_, std::move(receiver), 20ms);
    auto macs = [&] { return server_.read([](sv::host::HostServer& s) { return s.facts().wake_macs; }); };
    ASSERT_TRUE(test::eventually([&] { return macs() == synthetic_network_facts().wake_macs; }));
    // The first facts handed to the server set the starting point; they are not a change and give
    // no line.
    EXPECT_EQ(log_count("Network adapters changed: hostInfo updated"), 0u);
    {
        std::lock_guard l(hooks_->lock);
        hooks_->facts.wake_macs = {{1, 2, 3, 4, 5, 6}};
    }
    ASSERT_TRUE(test::eventually([&] { return macs() == std::vector<sv::host::MacAddress>{{1, 2, 3, 4, 5, 6}}; }));
    // Waited for separately, because the line may be written a moment after the server has the new
    // addresses.
    EXPECT_TRUE(test::eventually([&] { return log_count("Network adapters changed: hostInfo updated") == 1u; }));
    // Time for about four more looks at facts that stay the same; none of them may add a second
    // line.
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(log_count("Network adapters changed: hostInfo updated"), 1u);
    app_.reset();  // the watcher ends with the application
    std::this_thread::sleep_for(60ms);
}

// A device name holding a right-to-left override, a zero-width space, a tab, a line feed and
// an ampersand, as a client may send it, through the application into the tray: the tooltip
// the shell shows and the popup menu the user opens carry only the cleaned name.
TEST_F(HostAppTest, AnUnsafeDeviceNameReachesTheTooltipAndTheMenuOnlyCleaned) {
    namespace shell = sv::platform::notify_icon_sim;
    namespace win = sv::platform::tray_window_sim;
    // The override and the zero-width space vanish, the tab and the line feed become one blank
    // each, and the two blanks at the end are cut off, which leaves "Evil name & co".
    const std::string raw = "\u202E\u200BEvil\tname\n& co  ";
    const std::u16string cleaned = u"Evil name & co";
    // The simulated shell and the tray keep their state outside the fixture, so what an earlier
    // test left behind must go before this one counts icons, menus and popups.
    shell::reset();
    win::reset();
    release_tray_state();
    DeviceKey key{};
    key.fill(3);
    // The raw name goes in by both ways it can take: here through the list of paired devices, and
    // below as the name of the connected one.
    store_->store.devices.push_back(PairedDevice{raw, key});

    TrayHooks hooks;
    hooks.reveal = [](const std::filesystem::path&) {};
    hooks.start_send_files = [](std::shared_ptr<TrayShared>, sv::platform::WindowHandle, UiLanguage) {};
    hooks.start_clipboard_reader = [](std::shared_ptr<ClipboardChangeChannel>, std::weak_ptr<UiController>) {};
    auto made = create_tray(app_, false, hooks);
    ASSERT_TRUE(made.has_value()) << made.error().text;
    const sv::platform::WindowHandle window = (*made)->window();
    app_->set_ui_sink(*made);
    app_->set_sharing(true);
    connect_device(raw);
    win::dispatch_pending();  // the refresh the connection posted

    const auto entry = shell::entry(window, TRAY_ICON_ID);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->tip, u"Sorvala Host \u2014 Connected: " + cleaned);

    // The answer for the popup is set before the click, since the popup opens and is answered
    // while the messages are dispatched below.
    win::choose_popup_item(0);
    ASSERT_TRUE(shell::click(window, TRAY_ICON_ID, sv::platform::kNinSelect));
    win::dispatch_pending();
    const auto popups = win::popups();
    ASSERT_EQ(popups.size(), 1u);
    std::vector<std::u16string> labels;
    // A std::function, because the lambda has to call itself to reach the labels inside submenus
    // at any depth.
    const std::function<void(const std::vector<win::MenuEntry>&)> collect = [&](const auto& items) {
        for (const auto& item : items) {
            labels.push_back(item.label);
            collect(item.children);
        }
    };
    collect(popups[0].items);
    // A menu shows "&&" as one ampersand.
    EXPECT_EQ(labels.at(0), u"Sorvala Host \u2014 Connected: Evil name && co");
    const auto listed = std::find_if(labels.begin(), labels.end(),
                                     [](const std::u16string& l) { return l.starts_with(u"Evil name && co   "); });
    EXPECT_TRUE(listed != labels.end()) << "the paired device is not listed under its cleaned name";
    // Looks through every label and not just the two known to hold the name, so a raw name in some
    // other menu item would fail as well.
    for (const std::u16string& label : labels)
        EXPECT_EQ(label.find_first_of(u"\u202E\u200B\t\n"), std::u16string::npos) << utf16_to_utf8_lossy(label);
    for (const auto& balloon : shell::balloons())
        EXPECT_EQ((balloon.title + balloon.text).find_first_of(u"\u202E\u200B\t"), std::u16string::npos)
            << utf16_to_utf8_lossy(balloon.text);

    // The tray goes; nothing of it stays behind.
    app_->handle_menu_command(MenuCommand::of(MenuCommandKind::Quit));
    win::dispatch_pending();
    EXPECT_FALSE(shell::entry(window, TRAY_ICON_ID).has_value());
    release_tray_state();
    // Checked after the tray's state is released: each menu and icon made during the test must
    // have been destroyed.
    EXPECT_EQ(win::live_menus(), 0u);
    EXPECT_EQ(shell::live_icons(), 0u);
}

// The dialog prompt between the real application and a real server: a device's handshake
// reaches the server as datagrams, its request comes back as events, the task dialog is
// answered (or taken away) in the simulated desktop, and what the device hears arrives on a
// loopback socket of its own.
class DialogPairingTest : public HostAppTest {
protected:
    // Port 0 lets the system choose a free port. The short receive timeout brings loops that wait
    // on the socket back often enough to check their own deadline.
    static sv::host::UdpSocket bound_socket() {
        auto bound = sv::host::UdpSocket::bind_unspecified(sv::host::SocketAddress::Family::V4, 0);
        EXPECT_TRUE(bound.has_value());
        bound->set_receive_timeout(20ms);
        return std::move(*bound);
    }

    // A second server beside the fixture's server_, this one with a socket so that its answers
    // reach the device. app_ and accepting() still belong to server_; the pairing tests use host_
    // and dialog_app_.
    test::SocketlessServer host_{bound_socket()};
    std::shared_ptr<ControllerLink> link_ = std::make_shared<ControllerLink>();
    std::shared_ptr<HostApp> dialog_app_;

    void SetUp() override {
        HostAppTest::SetUp();
        sv::platform::dialogs_sim::reset();
        // The prompt needs the application to pass answers to, and the application needs the
        // prompt to be built. The link breaks the circle: it goes into the prompt empty and is set
        // once the application exists.
        dialog_app_ = make_app(/*announce=*/false, {}, host_.handle, new_dialog_table(link_));
        link_->set(dialog_app_);
    }
    void TearDown() override {
        namespace dialogs = sv::platform::dialogs_sim;
        // The hold goes first, because a dialog that is still held has no window whose button
        // could be pressed. Then whatever a failed test left open is declined, and the wait keeps
        // dialogs from reaching into the next test.
        dialogs::hold_before_created(false);
        dialogs::release_held();
        for (const auto& d : dialogs::open_dialogs()) dialogs::press(d.window, PAIRING_DECLINE_BUTTON);
        EXPECT_TRUE(test::eventually([] { return dialogs::open_dialogs().empty(); })) << "a dialog was left up";
    }

    // A device on a loopback socket of its own.
    struct Device {
        // Declared before peer, whose address is made from the port this socket was given.
        sv::host::UdpSocket socket = bound_socket();
        sv::host::testing::TestPeer peer{sv::host::SocketAddress::v4(127, 0, 0, 1, socket.local_address().value().port),
                                         "Phone"};

        // Takes what the host sent within `wait`; the number of datagrams.
        std::size_t hear(std::chrono::milliseconds wait) {
            // Listens for the whole of wait even after something has come, so it can also show
            // that nothing more follows. Each datagram goes to the peer, which keeps the keys and
            // messages for later checks.
            std::array<std::uint8_t, sv::host::RECEIVE_BUFFER_BYTES> buffer{};
            std::size_t heard = 0;
            for (const auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
                if (const auto got = socket.receive(buffer)) {
                    peer.take(
                        sv::proto::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size)));
                    ++heard;
                }
            }
            return heard;
        }
        // Takes datagrams until `count` have come (or a generous deadline passed).
        bool hear_at_least(std::size_t count) {
            // Listens in slices of 20 ms and stops soon after enough datagrams have come. It may
            // take in more than count, since a slice reads everything that arrives during it.
            std::size_t heard = 0;
            for (const auto end = std::chrono::steady_clock::now() + 10s;
                 heard < count && std::chrono::steady_clock::now() < end;)
                heard += hear(20ms);
            return heard >= count;
        }
    };

    // Hands the datagram to the server directly under its lock instead of through the host's
    // socket. The sender's address is that of the device's own socket, so the server's answers
    // still travel over loopback.
    void deliver(Device& d, const sv::proto::Bytes& datagram) {
        host_.handle->run_locked(
            [&](sv::host::HostServer& s, sv::host::HostTime now) { s.handle_datagram(d.peer.address, datagram, now); });
    }
    // What the server raised, handed to the application as its events thread would; a
    // pairing request `repeat` times over.
    void pump(int repeat = 1) {
        for (auto& e : host_.drain()) {
            const bool request = std::holds_alternative<ev::PairingRequest>(e);
            // Starts at 1 because the original is delivered below: repeat = 2 makes one copy and
            // then the original, repeat = 1 makes no copy. The copies have to come first, since
            // the event is moved away afterwards.
            for (int i = 1; request && i < repeat; ++i) dialog_app_->handle_host_message(e);
            dialog_app_->handle_host_message(std::move(e));
        }
    }
    // Hello and nonce: the server raises the request and the application asks.
    void request_pairing(Device& d, int repeat = 1) {
        deliver(d, d.peer.hello());
        // The nonce can be made only once the server's answer to the hello has given the peer its
        // keys. A failed assertion here leaves just this helper, so the caller checks for the
        // pending request itself.
        ASSERT_TRUE(d.hear_at_least(1));
        ASSERT_TRUE(d.peer.keys) << "no HostHello";
        deliver(d, d.peer.nonce());
        ASSERT_TRUE(d.hear_at_least(1));
        pump(repeat);
    }
    // A new handshake from the same device: the server withdraws its request.
    void handshake_again(Device& d) {
        // With a fresh key the hello begins a new handshake and does not repeat the old one, which
        // makes the request raised for the old one void. The pump then carries the withdrawal to
        // the application.
        d.peer.new_ephemeral();
        deliver(d, d.peer.hello());
        ASSERT_TRUE(d.hear_at_least(1));
        pump();
    }
    // Waits until exactly one dialog is open and has a window; a dialog held before its creation
    // still reports 0. If none comes in time, the result is 0.
    static sv::platform::WindowHandle created_dialog() {
        sv::platform::WindowHandle window = 0;
        test::eventually([&] {
            const auto open = sv::platform::dialogs_sim::open_dialogs();
            if (open.size() == 1) window = open[0].window;
            return window != 0;
        });
        return window;
    }
};

TEST_F(DialogPairingTest, EachRequestGivesOneLogLineAndOneDecision) {
    namespace dialogs = sv::platform::dialogs_sim;
    enum class Act { Allow, Decline, Escape, WithdrawnAfterCreated, WithdrawnBeforeCreated, AskedTwice };
    struct Case {
        const char* what;
        Act act;
        const char* line;              // the application's "Pairing {}" line, if any
        std::optional<bool> decision;  // what the device is told, if anything
    };
    const Case cases[] = {
        {"Allow", Act::Allow, "Pairing allowed", true},
        {"Decline", Act::Decline, "Pairing declined", false},
        {"Escape", Act::Escape, "Pairing declined", false},
        // The server has dropped the request already: nothing to say, nothing to decide.
        {"withdrawn after the dialog exists", Act::WithdrawnAfterCreated, nullptr, std::nullopt},
        {"withdrawn before the dialog exists", Act::WithdrawnBeforeCreated, nullptr, std::nullopt},
        {"the same request asked twice", Act::AskedTwice, "Pairing allowed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log and the list of shown dialogs grow over all the cases, so each case is judged by
        // the difference from these counts.
        const std::size_t allowed_before = log_count("Pairing allowed");
        const std::size_t declined_before = log_count("Pairing declined");
        const std::size_t shown_before = dialogs::shown_dialogs().size();
        Device device;
        // Has to be set before the request, as the dialog may otherwise be created before the hold
        // takes effect.
        dialogs::hold_before_created(c.act == Act::WithdrawnBeforeCreated);
        request_pairing(device, c.act == Act::AskedTwice ? 2 : 1);
        ASSERT_TRUE(dialog_app_->ui_snapshot().pending_pairing);

        switch (c.act) {
            case Act::Allow:
            case Act::AskedTwice:
                dialogs::press(created_dialog(), PAIRING_ALLOW_BUTTON);
                break;
            case Act::Decline:
                dialogs::press(created_dialog(), PAIRING_DECLINE_BUTTON);
                break;
            case Act::Escape:
                dialogs::press_escape(created_dialog());
                break;
            case Act::WithdrawnAfterCreated:
                ASSERT_NE(created_dialog(), 0u);
                handshake_again(device);
                break;
            case Act::WithdrawnBeforeCreated:
                // Here the dialog counts as open but has no window yet. The request is withdrawn
                // in that state, and only then may the creation go on; the dialog has to close
                // without anyone pressing a button.
                ASSERT_TRUE(dialogs::wait_for_open_dialogs(1, 10s));
                handshake_again(device);
                dialogs::hold_before_created(false);
                dialogs::release_held();
                break;
        }
        ASSERT_TRUE(test::eventually([] { return dialogs::open_dialogs().empty(); }, 10s)) << "the dialog stayed up";
        if (c.decision) {
            ASSERT_TRUE(device.hear_at_least(1)) << "the device heard no decision";
        }
        // Anything more would have come by now: the dialog's thread answers as it closes.
        device.hear(300ms);

        // One dialog for each case, also for the request that was asked twice and for the one
        // withdrawn before its window existed.
        EXPECT_EQ(dialogs::shown_dialogs().size(), shown_before + 1);
        const auto decisions = device.peer.received<sv::proto::PairingDecision>();
        if (c.decision) {
            ASSERT_EQ(decisions.size(), 1u);
            EXPECT_EQ(decisions[0].accepted, *c.decision);
        } else {
            EXPECT_TRUE(decisions.empty());
        }
        // A case without a line becomes an empty string, which equals neither message, so both
        // counts have to stay where they were.
        const std::string line = c.line ? c.line : "";
        EXPECT_EQ(log_count("Pairing allowed") - allowed_before, line == "Pairing allowed" ? 1u : 0u);
        EXPECT_EQ(log_count("Pairing declined") - declined_before, line == "Pairing declined" ? 1u : 0u);
        EXPECT_FALSE(dialog_app_->ui_snapshot().pending_pairing);
        // The server's own pending request must be gone too, not just the application's copy, or
        // the next case would begin with this one still open.
        EXPECT_FALSE(host_.read([](sv::host::HostServer& s) { return s.peers().pending_pairing.has_value(); }));
    }
}

}  // namespace
}  // namespace sorvala
