// End to end: the real sorvala-host program, started with --no-announce on a port of the
// system's choice, driven through its console and by the project's test client over
// loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app_e2e_client.hpp"
#include "app_e2e_program.hpp"
#include "app_e2e_support.hpp"
#include "menu_golden.hpp"
#include "stream_check.hpp"
#include "sign_in.hpp"
#include "store.hpp"
#include "sv-capture/synthetic.hpp"
#include "sv-capture/yuv.hpp"
#include "sv-media-testing/hevc_decoder.hpp"
#include "sv-testclient/client.hpp"

namespace sorvala::e2e {
namespace {

unsigned file_mode(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

// How often `needle` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// What a start that ends at once says (a fatal error, a second start) is said once on a
// system without a notification area, on standard error, as a console program says it: the
// program's name in front (`named`) only where the text does not begin with it.
void expect_said_once(const Finished& f, const std::string& text, bool named) {
    EXPECT_EQ(occurrences(f.out + f.err, text), 1u) << "out:\n" << f.out << "err:\n" << f.err;
    EXPECT_NE(f.err.find((named ? "Sorvala Host: " : "") + text), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("Sorvala Host: Sorvala Host"), std::string::npos) << f.err;
}

// A fresh temporary root for one test: environment, data folder and downloads folder.
class E2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.made());
        data_ = env_.root / "data";
        downloads_ = env_.root / "downloads";
    }

    std::vector<std::string> host_args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"--synthetic", "--console",    "--no-announce", "--port",           "0",
                                      "--data-dir",  data_.string(), "--downloads",   downloads_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::unique_ptr<TestClient> client_for(std::uint16_t port, const ClientIdentity& identity,
                                           std::string name = "e2e-client") {
        ClientConfig config;
        config.device_name = std::move(name);
        std::string error;
        auto client = TestClient::open(sv::testclient::SocketAddress::loopback_v4(port),
                                       ClientIdentity::from_secret(identity.secret), config, &error);
        EXPECT_NE(client, nullptr) << error;
        return client;
    }

    TemporaryHostRoot root_{"sv-e2e"};
    HostEnvironment& env_ = root_.env;
    fs::path data_;
    fs::path downloads_;
};

// ---------------------------------------------------------------- pairing and video

TEST_F(E2e, PairsStreamsTheTestPatternAndKnowsTheDeviceOnTheNextStart) {
    const auto identity = ClientIdentity::generate();
    ASSERT_TRUE(identity);
    {
        HostProcess host(PROGRAM, host_args({"--auto-approve"}), env_);
        ASSERT_TRUE(host.started());
        const auto port = host.wait_for_port(START_TIMEOUT);
        ASSERT_TRUE(port) << host.out() << host.err();
        EXPECT_NE(host.out().find("Warning: --auto-approve lets every device"), std::string::npos);

        auto client = client_for(*port, *identity);
        ASSERT_NE(client, nullptr);
        const auto shake = client->handshake(10s);
        ASSERT_TRUE(reached_decision(shake, ClientState::approved));
        EXPECT_FALSE(shake.already_paired);
        EXPECT_EQ(client->wait_pairing_decision(15s), std::optional<bool>(true));
        // The console shows the request with the code the device shows, and the answer.
        EXPECT_TRUE(host.wait_for_output(
            "e2e-client wants to connect to this PC \u2014 Code: " + *shake.pairing_code + ": allowed (--auto-approve)",
            5s));
        EXPECT_TRUE(host.wait_for_output("Pairing allowed", 5s));
        EXPECT_TRUE(host.wait_for_output("Paired \u201Ce2e-client\u201D", 10s));

        sv::testclient::StreamOptions stream;
        stream.screen_width = 640;
        stream.screen_height = 360;
        ASSERT_TRUE(client->request_stream(stream));
        const auto connected = host.wait_for_output("status: Sorvala Host \u2014 Connected: e2e-client", 15s);
        EXPECT_TRUE(connected) << host.out();
        auto frames = first_frames_in_order(*client, 3, 60s);
        ASSERT_GE(frames.size(), 3u) << host.out();
        ASSERT_TRUE(frames[0].keyframe);
        EXPECT_FALSE(frames[0].parameter_sets.empty());
        for (std::size_t i = 1; i < frames.size(); ++i)
            EXPECT_EQ(frames[i].frame_number, frames[i - 1].frame_number + 1);

        // The stream decodes to the test pattern; a picture that is not the pattern fails clearly.
        const PatternCheck check = check_test_pattern(frames);
        ASSERT_TRUE(check.decoded);
        const auto percent = ladder_percent(check.width, check.height);
        ASSERT_TRUE(percent) << check.width << "x" << check.height;
        if (*percent != 100) {
            EXPECT_TRUE(host.wait_for_output("Resolution at " + std::to_string(*percent) + "%", 5s)) << host.out();
        }
        EXPECT_GT(check.psnr, 32.0);
        EXPECT_LT(check.mirrored_psnr, check.psnr - 15.0);

        // The device leaves: the status returns to waiting.
        ASSERT_TRUE(client->goodbye());
        EXPECT_TRUE(
            host.wait_for_output("status: Sorvala Host \u2014 Waiting for a device", 15s, connected.value_or(0)))
            << host.out();
        client.reset();

        host.write("19\n");
        EXPECT_EQ(host.wait_exit(20s), std::optional<int>(0)) << host.out();
    }

    // The device is in the store, under its name, with its key.
    std::expected<PairedDeviceStore, Error> store = load_host_store(data_, std::make_shared<DpapiProtector>());
    ASSERT_TRUE(store) << store.error().text;
    ASSERT_EQ(store->devices.size(), 1u);
    EXPECT_EQ(store->devices[0].name, "e2e-client");
    EXPECT_EQ(store->devices[0].key, identity->public_key);
    EXPECT_TRUE(store->identity_secret);
    EXPECT_EQ(file_mode(data_ / "host.dpapi"), 0600u);

    // A second start lets the device in at once, without a prompt.
    HostProcess again(PROGRAM, host_args(), env_);
    const auto port = again.wait_for_port(START_TIMEOUT);
    ASSERT_TRUE(port) << again.err();
    auto client = client_for(*port, *identity);
    ASSERT_NE(client, nullptr);
    const auto shake = client->handshake(10s);
    EXPECT_TRUE(shake.already_paired);
    EXPECT_EQ(shake.state, ClientState::approved) << shake.failure;
    EXPECT_TRUE(client->ping_pong(5s));
    again.write("19\n");
    EXPECT_EQ(again.wait_exit(20s), std::optional<int>(0));
    EXPECT_EQ(again.out().find("wants to connect"), std::string::npos) << again.out();
}

TEST_F(E2e, WithoutAutoApproveTheConsoleDeclines) {
    HostProcess host(PROGRAM, host_args(), env_);
    const auto port = host.wait_for_port(START_TIMEOUT);
    ASSERT_TRUE(port) << host.err();
    EXPECT_EQ(host.out().find("--auto-approve lets"), std::string::npos);
    const auto identity = ClientIdentity::generate();
    ASSERT_TRUE(identity);
    auto client = client_for(*port, *identity);
    ASSERT_NE(client, nullptr);
    const auto shake = client->handshake(10s);
    ASSERT_TRUE(reached_decision(shake, ClientState::refused));
    EXPECT_EQ(client->wait_pairing_decision(15s), std::optional<bool>(false));
    EXPECT_TRUE(host.wait_for_output("Code: " + *shake.pairing_code + ": declined (use --auto-approve)", 5s));
    EXPECT_TRUE(host.wait_for_output("Pairing declined for \u201Ce2e-client\u201D", 5s)) << host.out();
    host.write("19\n");
    EXPECT_EQ(host.wait_exit(20s), std::optional<int>(0));
    std::expected<PairedDeviceStore, Error> store = load_host_store(data_, std::make_shared<DpapiProtector>());
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->devices.empty());
}

// ---------------------------------------------------------------- the console

TEST_F(E2e, TheConsoleTakesItsCommandsFromStandardInput) {
    HostProcess host(PROGRAM, host_args(), env_);
    ASSERT_TRUE(host.wait_for_port(START_TIMEOUT)) << host.err();
    const std::string usage = "commands: menu | <number> | send <path> | copy <text>\n";

    host.write("  menu  \n");
    auto at = host.wait_for_output("  19      Quit Sorvala\n", 10s);
    ASSERT_TRUE(at) << host.out();
    EXPECT_NE(host.out().find("# Sorvala Host \u2014 Waiting for a device\n----\n  10  [x] Allow Connections\n"),
              std::string::npos);
    EXPECT_NE(host.out().find("  13  [x] Sync Clipboard\n"), std::string::npos);

    // A menu number: clipboard sync off, saved, and the status line printed once.
    host.write("13\n");
    at = host.wait_for_output("status: Sorvala Host \u2014 Waiting for a device\n", 10s, *at);
    ASSERT_TRUE(at) << host.out();
    // Saved on the settings' own thread, soon after.
    EXPECT_TRUE(eventually(
        [&] { return read_text(data_ / "host-settings.txt").find("clipboard-sync=0\n") != std::string::npos; }, 10s));
    host.write("menu\n");
    at = host.wait_for_output("  13  [ ] Sync Clipboard\n", 10s, *at);
    EXPECT_TRUE(at) << host.out();

    // send: with no device connected the file is not sent, and the log says so.
    const fs::path file = env_.root / "note with space.txt";
    write_text(file, "hello");
    host.write("send    " + file.string() + "  \n");
    at = host.wait_for_output("Can't send note with space.txt: no device connected, or too large\n", 10s, *at);
    EXPECT_TRUE(at) << host.out();

    // copy with nobody connected sends nothing; a bad command prints the commands line.
    host.write("copy hello there\n");
    host.write("Menu\n");
    at = host.wait_for_output(usage, 10s, *at);
    ASSERT_TRUE(at) << host.out();
    host.write("+65536\n");
    at = host.wait_for_output(usage, 10s, *at);
    EXPECT_TRUE(at);
    EXPECT_EQ(host.out().find("Clipboard to the client"), std::string::npos);

    // Quit: the host stops accepting and ends with 0.
    host.write("+19\n");
    EXPECT_EQ(host.wait_exit(20s), std::optional<int>(0)) << host.out();
    EXPECT_NE(host.out().find("No longer accepting connections"), std::string::npos);
    EXPECT_EQ(host.err().find("SorvalaHost:"), std::string::npos);
}

TEST_F(E2e, ClosedStandardInputLeavesTheHostReachable) {
    HostProcess host(PROGRAM, host_args({"--auto-approve"}), env_);
    const auto port = host.wait_for_port(START_TIMEOUT);
    ASSERT_TRUE(port);
    host.close_stdin();
    std::this_thread::sleep_for(200ms);
    const auto identity = ClientIdentity::generate();
    auto client = client_for(*port, *identity);
    ASSERT_NE(client, nullptr);
    const auto shake = client->handshake(10s);
    EXPECT_TRUE(reached_decision(shake, ClientState::approved));
    EXPECT_EQ(client->wait_pairing_decision(15s), std::optional<bool>(true));
}

// ---------------------------------------------------------------- --print-menu

// Two paired devices, sharing and clipboard sync off, the command key on Always Ctrl, and
// Open at Sign-In on.
constexpr std::string_view CHANGED_MENU_ENGLISH =
    "# Sorvala Host \u2014 Sharing Off\n"
    "----\n"
    "[ ] Allow Connections\n"
    "    Disconnect Device  (disabled)\n"
    "    Send Files to Device\u2026  (disabled)\n"
    "[ ] Sync Clipboard\n"
    "----\n"
    "  Paired Devices \u25B8\n"
    "    Pixel 8   02D449A3 \u25B8\n"
    "        Remove\n"
    "    Tablet di Anna   9F72EA0C \u25B8\n"
    "        Remove\n"
    "  Command Key (\u2318) \u25B8\n"
    "  ( ) Automatic (\u2318 = Ctrl, Windows key apart)\n"
    "  (\u2022) Always Ctrl (older apps)\n"
    "[x] Open at Sign-In\n"
    "    Show Received Files\n"
    "----\n"
    "  Works while you're signed in and this PC is unlocked\n"
    "  Version 1.0.1\n"
    "    Acknowledgements\n"
    "    Quit Sorvala\n";

constexpr std::string_view CHANGED_MENU_ITALIAN =
    "# Sorvala Host \u2014 Condivisione disattivata\n"
    "----\n"
    "[ ] Consenti connessioni\n"
    "    Disconnetti dispositivo  (disabled)\n"
    "    Invia file al dispositivo\u2026  (disabled)\n"
    "[ ] Sincronizza appunti\n"
    "----\n"
    "  Dispositivi abbinati \u25B8\n"
    "    Pixel 8   02D449A3 \u25B8\n"
    "        Rimuovi\n"
    "    Tablet di Anna   9F72EA0C \u25B8\n"
    "        Rimuovi\n"
    "  Tasto Comando (\u2318) \u25B8\n"
    "  ( ) Automatico (\u2318 = Ctrl, tasto Windows a parte)\n"
    "  (\u2022) Sempre Ctrl (app meno recenti)\n"
    "[x] Apri all'accesso a Windows\n"
    "    Mostra file ricevuti\n"
    "----\n"
    "  Funziona a utente collegato e con il PC sbloccato\n"
    "  Versione 1.0.1\n"
    "    Ringraziamenti\n"
    "    Esci da Sorvala\n";

TEST_F(E2e, PrintMenuOfAFreshDataFolder) {
    struct Case {
        std::vector<std::string> lang;
        std::string_view menu;
    };
    const Case cases[] = {{{"--lang", "en"}, golden::FRESH_MENU_ENGLISH},
                          {{"--lang", "it"}, golden::FRESH_MENU_ITALIAN},
                          {{"--lang", "it-CH"}, golden::FRESH_MENU_ITALIAN},
                          {{}, golden::FRESH_MENU_ENGLISH}};  // LANG=C in the host's environment
    for (const Case& c : cases) {
        std::vector<std::string> args{"--print-menu", "--data-dir", data_.string(), "--port", "1"};
        args.insert(args.end(), c.lang.begin(), c.lang.end());
        const Finished f = run_to_end(PROGRAM, args, env_);
        EXPECT_EQ(f.code, std::optional<int>(0)) << f.err;
        EXPECT_EQ(f.out, c.menu);
    }
    // Nothing was written: no data folder, no log, no settings.
    EXPECT_FALSE(fs::exists(data_));
    // Every other option is still parsed.
    const Finished bad = run_to_end(PROGRAM, {"--print-menu", "--port", "x"}, env_);
    EXPECT_EQ(bad.code, std::optional<int>(2));
    EXPECT_TRUE(bad.out.empty());
}

TEST_F(E2e, PrintMenuWithPairedDevicesAndChangedSettings) {
    fs::create_directories(data_);
    PairedDeviceStore store;
    store.path = data_ / "host.dpapi";
    store.protector = std::make_shared<DpapiProtector>();
    DeviceKey pixel{};
    pixel.fill(0x11);
    DeviceKey tablet{};
    tablet.fill(0x22);
    ASSERT_TRUE(add_trusted_device(store, pixel, "Pixel 8"));
    ASSERT_TRUE(add_trusted_device(store, tablet, "Tablet di Anna"));
    write_text(data_ / "host-settings.txt", "# Sorvala Host\nsharing=0\nclipboard-sync=off\ncommand-key=ctrl\n");
    ASSERT_TRUE(set_open_at_sign_in(RUN_VALUE_NAME, true, "/opt/sorvala/sorvala-host"));

    const Finished en = run_to_end(PROGRAM, {"--print-menu", "--data-dir", data_.string(), "--lang", "en"}, env_);
    EXPECT_EQ(en.code, std::optional<int>(0)) << en.err;
    EXPECT_EQ(en.out, CHANGED_MENU_ENGLISH);
    const Finished it = run_to_end(PROGRAM, {"--print-menu", "--data-dir", data_.string(), "--lang", "IT"}, env_);
    EXPECT_EQ(it.code, std::optional<int>(0)) << it.err;
    EXPECT_EQ(it.out, CHANGED_MENU_ITALIAN);
}

// ---------------------------------------------------------------- ends of a run

TEST_F(E2e, CommandLineErrorsEndWithCodeTwoAndTheUsageLine) {
    const std::string usage =
        "usage: SorvalaHost [--background] [--synthetic] [--port N] [--name NAME] [--data-dir DIR] "
        "[--downloads DIR] [--lang en|it] [--auto-approve] [--audio] [--no-announce] [--console] "
        "[--seconds N] [--print-menu]\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--port", "70000"}, "bad --port"},
        {{"--console", "--port"}, "--port needs a value"},
        {{"60x0"}, "bad port 60x0"},
        {{"-5"}, "unknown option -5"},
        {{"--seconds", "-1"}, "bad --seconds"},
        {{"--seconds", "18446744073709551616"}, "bad --seconds"},
        {{"-h"}, "help"},
        {{"--name=x"}, "unknown option --name=x"},
        // An empty name or folder is no value: not the current folder, not a host named “”.
        {{"--data-dir", ""}, "--data-dir needs a value"},
        {{"--downloads", ""}, "--downloads needs a value"},
        {{"--name", "", "--console"}, "--name needs a value"},
    };
    for (const Case& c : cases) {
        // The case's own arguments come last, so that an option missing its value stays so.
        std::vector<std::string> args{"--no-announce", "--data-dir", data_.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Finished f = run_to_end(PROGRAM, args, env_);
        EXPECT_EQ(f.code, std::optional<int>(2)) << c.message;
        EXPECT_EQ(f.err, "SorvalaHost: " + c.message + "\n" + usage);
        EXPECT_TRUE(f.out.empty());
    }
    EXPECT_FALSE(fs::exists(data_));
}

TEST_F(E2e, WithoutTheConsoleOrTheTestPatternTheStartFails) {
    const Finished tray = run_to_end(PROGRAM, {"--no-announce", "--synthetic", "--data-dir", data_.string()}, env_);
    EXPECT_EQ(tray.code, std::optional<int>(1));
    expect_said_once(tray, "This system has no notification area for the host's icon; start the host with --console",
                     true);
    // The refusal is the one line of the log, which a start makes as it always does.
    const std::vector<std::string> refused = log_lines_with(
        data_ / "host.log", "This system has no notification area for the host's icon; start the host with --console");
    EXPECT_EQ(refused.size(), 1u) << read_text(data_ / "host.log");
    EXPECT_EQ(log_lines_with(data_ / "host.log", " ").size(), 1u) << read_text(data_ / "host.log");
    EXPECT_EQ(file_mode(data_), 0700u);
    EXPECT_EQ(file_mode(data_ / "host.log"), 0600u);
    EXPECT_FALSE(fs::exists(data_ / "host.dpapi"));

    const Finished screen =
        run_to_end(PROGRAM, {"--no-announce", "--console", "--port", "0", "--data-dir", data_.string()}, env_);
    EXPECT_EQ(screen.code, std::optional<int>(1));
    expect_said_once(screen, "Can't capture the screen: Direct3D 11: ", true);
    // That failure is also in the log.
    EXPECT_NE(read_text(data_ / "host.log").find("Can't capture the screen: Direct3D 11: "), std::string::npos);
}

TEST_F(E2e, ASecondInstanceEndsAtOnce) {
    HostProcess first(PROGRAM, host_args(), env_);
    ASSERT_TRUE(first.wait_for_port(START_TIMEOUT)) << first.err();

    // Linux has no notification area: the running host is found in its terminal.
    const std::string running = "Sorvala Host is already running: look for it in the terminal that started it.";
    const Finished second = run_to_end(PROGRAM, host_args(), env_);
    EXPECT_EQ(second.code, std::optional<int>(0));
    expect_said_once(second, running, false);
    EXPECT_EQ(second.err.find("notification area"), std::string::npos) << second.err;
    EXPECT_EQ(second.out.find("Listening"), std::string::npos);

    const Finished quiet = run_to_end(PROGRAM, host_args({"--background"}), env_);
    EXPECT_EQ(quiet.code, std::optional<int>(0));
    EXPECT_EQ(quiet.err.find("already running"), std::string::npos) << quiet.err;

    const Finished italian = run_to_end(PROGRAM, host_args({"--lang", "it"}), env_);
    expect_said_once(italian, "Sorvala Host \u00E8 gi\u00E0 aperto: cercalo nel terminale da cui \u00E8 stato avviato.",
                     false);

    // Each of the three left its line in the running host's log, in English as every line.
    EXPECT_EQ(log_lines_with(data_ / "host.log", "Another start ended at once: " + running).size(), 3u)
        << read_text(data_ / "host.log");

    // --print-menu takes no lock and works while a host runs.
    const Finished menu = run_to_end(PROGRAM, {"--print-menu", "--data-dir", data_.string(), "--lang", "en"}, env_);
    EXPECT_EQ(menu.code, std::optional<int>(0));
    EXPECT_EQ(menu.out.rfind("# Sorvala Host \u2014 Waiting for a device\n", 0), 0u);

    first.write("19\n");
    EXPECT_EQ(first.wait_exit(20s), std::optional<int>(0));
    // Once it has ended, the next start runs.
    HostProcess next(PROGRAM, host_args({"--seconds", "0"}), env_);
    EXPECT_EQ(next.wait_exit(START_TIMEOUT), std::optional<int>(0)) << next.err();
    EXPECT_NE(next.out().find("Listening on UDP port"), std::string::npos);
}

// A runtime folder that others may write to (mode 1777, as /tmp) cannot hold the lock safely:
// the start says which folder and why, in the box and the log, and ends with 1; it is no
// host running.
TEST_F(E2e, ALockFolderOthersMayWriteToIsToldNotTakenForARunningHost) {
    const fs::path shared = env_.root / "shared-run";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    HostEnvironment env = env_;
    env.extra.push_back("XDG_RUNTIME_DIR=" + shared.string());
    for (const char* lang : {"en", "it"}) {
        SCOPED_TRACE(lang);
        const Finished f = run_to_end(PROGRAM, host_args({"--lang", lang}), env);
        EXPECT_EQ(f.code, std::optional<int>(1)) << f.err;
        expect_said_once(f, shared.string() + ": not a private folder of this user (others may write to it, mode 1777)",
                         false);
        EXPECT_NE(f.err.find(std::string(lang) == "it" ? "non riesce a prendere il blocco" : "can't take the lock"),
                  std::string::npos)
            << f.err;
        EXPECT_EQ(f.err.find("already running"), std::string::npos) << f.err;
        EXPECT_EQ(f.out.find("Listening"), std::string::npos) << f.out;
    }
    // Both starts left the English line in the log.
    EXPECT_EQ(log_lines_with(data_ / "host.log", "Sorvala Host can't take the lock that keeps it to one copy: " + shared.string()).size(),
              2u)
        << read_text(data_ / "host.log");
}

// Received files are as private as the user's other new files: 0666 less the umask the host
// was started with, while the data folder's files are the user's alone whatever it is. The
// downloads folder, missing at the start, is made by Show Received Files as by a first file.
TEST_F(E2e, ReceivedFilesTakeTheUmaskAsTheUsersOtherFilesDo) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(downloads_);
        const mode_t before = ::umask(mask);
        HostProcess host(PROGRAM, host_args({"--auto-approve"}), env_);
        ::umask(before);
        ASSERT_TRUE(host.started());
        JoinedClient joined = join_streaming(host, "umask-client", START_TIMEOUT);
        ASSERT_NE(joined.client, nullptr);
        EXPECT_FALSE(fs::exists(downloads_));
        host.write("17\n");
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!fs::is_directory(downloads_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(fs::is_directory(downloads_)) << host.out();

        const auto id = joined.client->send_file("note.txt", {'h', 'i'});
        const auto sent = joined.client->wait_file_sent(id, 30s);
        ASSERT_TRUE(sent) << host.out();
        EXPECT_EQ(sent->state, sv::testclient::SendState::done);
        EXPECT_TRUE(host.wait_for_output("File received: " + (downloads_ / "note.txt").string(), 15s)) << host.out();
        EXPECT_EQ(file_mode(downloads_ / "note.txt"), 0666u & ~unsigned{mask});
        EXPECT_EQ(file_mode(data_ / "host.log"), 0600u);
        finish_session(host, std::move(joined.client));
    }
}

// FFmpeg's hardware encoders that cannot open here (no NVIDIA driver, no Quick Sync runtime,
// not in Debian's build) are no error: one line each says why, before the listening line.
TEST_F(E2e, AStartNamesTheEncodersThatAreNotThereWithoutAnError) {
    HostProcess host(PROGRAM, host_args({"--seconds", "0"}), env_);
    EXPECT_EQ(host.wait_exit(START_TIMEOUT), std::optional<int>(0)) << host.err();
    const std::string out = host.out();
    EXPECT_EQ(out.find("FFmpeg error"), std::string::npos) << out;
    const std::size_t listening = out.find("Listening on UDP port");
    ASSERT_NE(listening, std::string::npos) << out;
    std::size_t previous = 0;
    for (const char* name : {"hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_mf"}) {
        const std::size_t at = out.find(std::string(name) + " not available: ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << out;
        EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << name << " starts a line";
        EXPECT_LT(at, listening) << name;
        EXPECT_GE(at, previous) << name << " in the order of the backends";
        previous = at;
    }
    EXPECT_NE(out.find("hevc_nvenc not available: Cannot load libcuda.so.1"), std::string::npos) << out;
}

// SIGINT and SIGTERM end the host as Quit does: the streaming device is told goodbye, the exit
// code is 0, the log says what ended it, and a device paired just before is paired at the next
// start (the store's pending save is written first).
TEST_F(E2e, ASignalEndsTheHostAsQuitDoes) {
    struct Case {
        int signal;
        const char* line;
    };
    const Case cases[] = {{SIGINT, "Ended: Ctrl-C (SIGINT)"}, {SIGTERM, "Ended: SIGTERM"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::error_code ignored;
        fs::remove_all(data_, ignored);
        const auto late = ClientIdentity::generate();
        ASSERT_TRUE(late);
        {
            HostProcess host(PROGRAM, host_args({"--auto-approve"}), env_);
            JoinedClient joined = join_streaming(host, "streaming", START_TIMEOUT);
            ASSERT_NE(joined.client, nullptr);
            const auto port = host.wait_for_port(1s);
            ASSERT_TRUE(port);
            auto newcomer = client_for(*port, *late, "newcomer");
            ASSERT_NE(newcomer, nullptr);
            ASSERT_TRUE(reached_decision(newcomer->handshake(10s), ClientState::approved));
            ASSERT_EQ(newcomer->wait_pairing_decision(15s), std::optional<bool>(true));
            // Paired once the host has its confirmation, which may still be on its way when the
            // device has heard the decision.
            ASSERT_TRUE(host.wait_for_output("Paired \u201Cnewcomer\u201D", 10s)) << host.out();
            newcomer.reset();

            ASSERT_EQ(::kill(host.pid(), c.signal), 0);
            EXPECT_TRUE(joined.client->wait_for<sv::proto::Goodbye>(10s)) << host.out();
            EXPECT_EQ(host.wait_exit(20s), std::optional<int>(0)) << host.out() << host.err();
            EXPECT_EQ(log_lines_with(data_ / "host.log", "Ended").size(), 1u) << read_text(data_ / "host.log");
            EXPECT_EQ(log_lines_with(data_ / "host.log", c.line).size(), 1u) << read_text(data_ / "host.log");
        }
        HostProcess again(PROGRAM, host_args(), env_);
        const auto port = again.wait_for_port(START_TIMEOUT);
        ASSERT_TRUE(port) << again.err();
        auto client = client_for(*port, *late, "newcomer");
        ASSERT_NE(client, nullptr);
        const auto shake = client->handshake(10s);
        EXPECT_TRUE(shake.already_paired) << shake.failure;
        again.write("19\n");
        EXPECT_EQ(again.wait_exit(20s), std::optional<int>(0));
        EXPECT_EQ(log_lines_with(data_ / "host.log", "Ended: Quit").size(), 1u) << read_text(data_ / "host.log");
    }
}

// A closed terminal (SIGHUP) ends the host as Quit does, unless the host was started with
// SIGHUP ignored, as nohup (or a service manager, or a detached terminal multiplexer) starts
// it: that host keeps running at SIGHUP, answers, and still ends at SIGTERM. Signals pending
// together are taken lowest first, so the SIGTERM sent after the SIGHUP is heard after it.
TEST_F(E2e, SighupEndsTheHostUnlessItWasStartedWithSighupIgnored) {
    struct Case {
        const char* name;
        bool nohup;
    };
    for (const Case& c : {Case{"from a terminal", false}, Case{"under nohup", true}}) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(data_ / "host.log", ignored);
        std::vector<std::string> args = host_args();
        if (c.nohup) args.insert(args.begin(), PROGRAM.string());
        HostProcess host(c.nohup ? fs::path("/usr/bin/nohup") : PROGRAM, args, env_);
        ASSERT_TRUE(host.wait_for_port(START_TIMEOUT)) << host.out() << host.err();
        ASSERT_EQ(::kill(host.pid(), SIGHUP), 0);
        if (c.nohup) {
            // Still there, and answering its console.
            const std::size_t shown = host.out().size();
            host.write("menu\n");
            EXPECT_TRUE(host.wait_for_output("Quit", 10s, shown)) << host.out();
            ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
        }
        EXPECT_EQ(host.wait_exit(20s), std::optional<int>(0)) << host.out() << host.err();
        const std::string ended = c.nohup ? "Ended: SIGTERM" : "Ended: the terminal was closed (SIGHUP)";
        EXPECT_EQ(log_lines_with(data_ / "host.log", "Ended").size(), 1u) << read_text(data_ / "host.log");
        EXPECT_EQ(log_lines_with(data_ / "host.log", ended).size(), 1u) << read_text(data_ / "host.log");
    }
}

// A second Ctrl-C while the host ends (it waits 150 ms for the device's goodbye to leave)
// ends the process at once, and says so. The second is sent once the first is heard: two of
// one signal pending together count as one.
TEST_F(E2e, ASecondCtrlCWhileEndingEndsAtOnce) {
    HostProcess host(PROGRAM, host_args(), env_);
    ASSERT_TRUE(host.wait_for_port(START_TIMEOUT)) << host.err();
    ASSERT_EQ(::kill(host.pid(), SIGINT), 0);
    ASSERT_TRUE(host.wait_for_output("Ended: Ctrl-C (SIGINT)", 10s)) << host.out();
    ASSERT_EQ(::kill(host.pid(), SIGINT), 0);
    EXPECT_EQ(host.wait_exit(20s), std::optional<int>(0)) << host.out() << host.err();
    EXPECT_EQ(log_lines_with(data_ / "host.log", "Ended: Ctrl-C (SIGINT)").size(), 1u) << read_text(data_ / "host.log");
    EXPECT_EQ(log_lines_with(data_ / "host.log", "Ended at once: Ctrl-C (SIGINT) while the host was ending").size(), 1u)
        << read_text(data_ / "host.log");
}

TEST_F(E2e, SecondsEndsTheRunWithCodeZero) {
    HostProcess host(PROGRAM, host_args({"--seconds", "2"}), env_);
    ASSERT_TRUE(host.wait_for_port(START_TIMEOUT)) << host.err();
    const auto listening_at = std::chrono::steady_clock::now();
    EXPECT_EQ(host.wait_exit(30s), std::optional<int>(0)) << host.err();
    const auto after_listening = std::chrono::steady_clock::now() - listening_at;
    EXPECT_LT(after_listening, 10s);
    EXPECT_GE(host.run_time(), 2s);
    EXPECT_NE(host.out().find("No longer accepting connections"), std::string::npos) << host.out();
    EXPECT_EQ(log_lines_with(data_ / "host.log", "Ended after --seconds 2").size(), 1u) << read_text(data_ / "host.log");
    // The data folder is the user's alone; the store and log too.
    EXPECT_EQ(file_mode(data_), 0700u);
    EXPECT_EQ(file_mode(data_ / "host.log"), 0600u);
    EXPECT_EQ(file_mode(data_ / "host.dpapi"), 0600u);
}

// A data folder that an earlier build (or the user) made for everyone to read: the files the
// host keeps there are made the user's alone at the start, the folder itself is only told
// about, once.
TEST_F(E2e, FilesThatWereThereBeforeAreMadePrivateAndAnOpenFolderIsTold) {
    fs::create_directories(data_);
    const auto write = [](const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, fs::perms(0644));
    };
    write(data_ / "host.log", "1700000000 an earlier start\n");
    write(data_ / "host.log.1", "1690000000 an older start\n");
    write(data_ / "host-settings.txt", "# Sorvala Host\nsharing=1\nclipboard-sync=0\ncommand-key=win\n");
    fs::permissions(data_, fs::perms(0755));
    HostProcess host(PROGRAM, host_args({"--seconds", "1"}), env_);
    ASSERT_TRUE(host.wait_for_port(START_TIMEOUT)) << host.err();
    EXPECT_EQ(host.wait_exit(30s), std::optional<int>(0)) << host.err();
    for (const char* name : {"host.log", "host.log.1", "host-settings.txt", "host.dpapi"})
        EXPECT_EQ(file_mode(data_ / name), 0600u) << name;
    EXPECT_EQ(file_mode(data_), 0755u);  // the user's choice
    const std::string log = read_text(data_ / "host.log");
    const std::string line = "The data folder " + data_.string() + " can be read or written by other users of this PC";
    std::size_t told = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++told;
    EXPECT_EQ(told, 1u) << log;
    // Made private, not rewritten.
    EXPECT_EQ(read_text(data_ / "host-settings.txt"), "# Sorvala Host\nsharing=1\nclipboard-sync=0\ncommand-key=win\n");

    // A private folder is not told about.
    fs::permissions(data_, fs::perms(0700));
    HostProcess again(PROGRAM, host_args({"--seconds", "0"}), env_);
    EXPECT_EQ(again.wait_exit(START_TIMEOUT), std::optional<int>(0)) << again.err();
    EXPECT_EQ(read_text(data_ / "host.log").find(line, log.size()), std::string::npos);
}

TEST_F(E2e, SecondsBeyondTheClockRunUntilStopped) {
    for (const char* seconds : {"9223372036854775808", "18446744073709551615"}) {
        HostProcess host(PROGRAM, host_args({"--seconds", seconds}), env_);
        ASSERT_TRUE(host.wait_for_port(START_TIMEOUT)) << seconds << host.err();
        // A wrapped wait ended the host within a fraction of a second of its start.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(host.out().find("No longer accepting connections"), std::string::npos) << seconds;
        host.write("19\n");
        EXPECT_EQ(host.wait_exit(20s), std::optional<int>(0)) << seconds << host.err();
        EXPECT_NE(host.out().find("No longer accepting connections"), std::string::npos) << seconds;
    }
}

TEST_F(E2e, ACorruptStoreIsSetAsideAndANewIdentityMade) {
    fs::create_directories(data_);
    write_text(data_ / "host.dpapi", "this is not a sealed store");
    HostProcess host(PROGRAM, host_args({"--seconds", "0"}), env_);
    EXPECT_EQ(host.wait_exit(START_TIMEOUT), std::optional<int>(0)) << host.err();

    std::vector<fs::path> broken;
    for (const auto& entry : fs::directory_iterator(data_))
        if (entry.path().filename().string().rfind("host.broken-", 0) == 0) broken.push_back(entry.path());
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_TRUE(std::regex_match(broken[0].filename().string(), std::regex("host\\.broken-[0-9]+")));
    EXPECT_EQ(read_text(broken[0]), "this is not a sealed store");

    std::expected<PairedDeviceStore, Error> store = load_host_store(data_, std::make_shared<DpapiProtector>());
    ASSERT_TRUE(store) << store.error().text;
    EXPECT_FALSE(store->load_warning);
    EXPECT_TRUE(store->identity_secret);
    EXPECT_TRUE(store->devices.empty());

    // Its warning is the first line this start wrote to the log.
    const std::string log = read_text(data_ / "host.log");
    const std::string first_line = log.substr(0, log.find('\n'));
    EXPECT_NE(first_line.find("The host store " + (data_ / "host.dpapi").string() + " couldn't be read; set aside as " +
                              broken[0].string() + " (devices will pair again)"),
              std::string::npos)
        << first_line;
}

// The --auto-approve warning does not push the store's warning down: it follows it, still
// before the listening line and still on the console.
TEST_F(E2e, TheStoreWarningStaysFirstWithAutoApprove) {
    fs::create_directories(data_);
    write_text(data_ / "host.dpapi", "this is not a sealed store");
    HostProcess host(PROGRAM, host_args({"--auto-approve", "--seconds", "0"}), env_);
    EXPECT_EQ(host.wait_exit(START_TIMEOUT), std::optional<int>(0)) << host.err();

    const std::string log = read_text(data_ / "host.log");
    const std::size_t store_at = log.find("The host store ");
    const std::size_t warning_at = log.find("Warning: --auto-approve lets every device");
    const std::size_t listening_at = log.find("Listening on UDP port ");
    ASSERT_NE(store_at, std::string::npos) << log;
    ASSERT_NE(warning_at, std::string::npos) << log;
    ASSERT_NE(listening_at, std::string::npos) << log;
    EXPECT_LT(store_at, log.find('\n')) << "the store's warning is the first line:\n" << log;
    EXPECT_LT(store_at, warning_at);
    EXPECT_LT(warning_at, listening_at);
    EXPECT_NE(host.out().find("Warning: --auto-approve lets every device"), std::string::npos) << host.out();
}

// A store that can be neither read nor set aside must never be replaced by a new one.
TEST_F(E2e, AStoreThatCannotBeSetAsideEndsTheStartUntouched) {
    fs::create_directories(data_);
    write_text(data_ / "host.dpapi", "sealed by someone else");
    // Every name the set-aside could take in the next minute is a folder that is not empty,
    // so the rename fails.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (long long t = now; t < now + 60; ++t) {
        const fs::path taken = data_ / ("host.broken-" + std::to_string(t));
        fs::create_directories(taken / "inside");
    }
    const Finished f = run_to_end(PROGRAM, host_args({"--seconds", "0"}), env_);
    EXPECT_EQ(f.code, std::optional<int>(1));
    expect_said_once(f, "couldn't be read and couldn't be set aside", false);
    EXPECT_EQ(f.out.find("Listening"), std::string::npos);
    EXPECT_EQ(read_text(data_ / "host.dpapi"), "sealed by someone else");
    EXPECT_FALSE(fs::exists(data_ / "host.tmp"));
}

TEST_F(E2e, AnIdentityThatCannotBeSavedEndsTheStart) {
    write_text(env_.root / "plain-file", "x");
    const fs::path impossible = env_.root / "plain-file" / "data";
    const Finished f = run_to_end(
        PROGRAM, {"--synthetic", "--console", "--no-announce", "--port", "0", "--data-dir", impossible.string()}, env_);
    EXPECT_EQ(f.code, std::optional<int>(1));
    expect_said_once(f, "identity: ", true);
    EXPECT_EQ(f.out.find("Listening"), std::string::npos);

    // A folder that holds the log but where the store cannot be saved (its temporary name is
    // taken by a folder): the failure is in the log too.
    fs::create_directories(data_ / "host.tmp" / "in-the-way");
    const Finished logged = run_to_end(PROGRAM, host_args(), env_);
    EXPECT_EQ(logged.code, std::optional<int>(1));
    expect_said_once(logged, "identity: ", true);
    EXPECT_EQ(log_lines_with(data_ / "host.log", " identity: ").size(), 1u) << read_text(data_ / "host.log");
    EXPECT_TRUE(log_lines_with(data_ / "host.log", "Listening").empty());
}

// A UDP socket of another program on the family's loopback address (the IPv6 one IPv6-only),
// which holds the port from the host's any-address as well, on a port of the system's choice
// or the one given; port 0 when that failed.
struct HeldUdpPort {
    int fd = -1;
    std::uint16_t port = 0;
    explicit HeldUdpPort(bool v6, std::uint16_t at = 0)
        : fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_storage storage{};
        socklen_t len = 0;
        if (v6) {
            const int on = 1;
            if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return;
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(at);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(at);
            len = sizeof *a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) return;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return;
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;
    ~HeldUdpPort() {
        if (fd >= 0) ::close(fd);
    }
};

// Another program holds the port on one family only. The start waits only for IPv4, which a
// host still ending holds: a port held on IPv6 alone costs no wait, and one held on IPv4 is
// said at once, waited for, and then the host serves IPv6. Either way its console and log say
// which family's devices cannot connect. On a machine without IPv6 the IPv4 socket alone is
// normal and says nothing. The times are counted from the program's start, against a start on
// a free port in the same run (twice it, for a loaded machine, and 2 s).
TEST_F(E2e, APortHeldOnOneFamilyCostsNoWaitOnIpv6AndIsToldOnIpv4AtOnce) {
    struct Case {
        const char* name;
        bool hold;          // another program holds the port
        bool hold_v6;       // on IPv6, else on IPv4
        bool without_ipv6;  // the simulated machine has no IPv6
    };
    const Case cases[] = {{"free", false, false, false},
                          {"IPv6 held", true, true, false},
                          {"IPv4 held", true, false, false},
                          {"no IPv6", false, false, true}};
    std::optional<std::chrono::steady_clock::duration> free_start;
    const std::string waiting = " is taken; waiting up to 10 s for it to come free";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(data_ / "host.log", ignored);
        // A port of the system's choice that both families have free; held when the case says.
        std::uint16_t port = 0;
        for (int tries = 0; tries < 20 && port == 0; ++tries) {
            const HeldUdpPort v4(false);
            const HeldUdpPort v6(true, v4.port);
            if (v4.port != 0 && v6.port == v4.port) port = v4.port;
        }
        ASSERT_NE(port, 0);
        std::optional<HeldUdpPort> held;
        if (c.hold) {
            held.emplace(c.hold_v6, port);
            ASSERT_EQ(held->port, port);
        }
        HostEnvironment env = env_;
        if (c.without_ipv6) env.extra.push_back("SORVALA_SIM_NO_IPV6=1");
        const auto started = std::chrono::steady_clock::now();
        HostProcess host(PROGRAM,
                         {"--synthetic", "--console", "--no-announce", "--port", std::to_string(port), "--data-dir",
                          data_.string(), "--downloads", downloads_.string()},
                         env);
        const auto bound = [&] { return 2 * free_start.value_or(START_TIMEOUT) + 2s; };
        if (c.hold && !c.hold_v6) {
            ASSERT_TRUE(host.wait_for_output("UDP port " + std::to_string(port) + waiting, START_TIMEOUT))
                << host.out() << host.err();
            EXPECT_LT(std::chrono::steady_clock::now() - started, bound()) << "the waiting line comes at once";
        }
        // An IPv4 port held for good is waited for its 10 s.
        const auto listening = host.wait_for_port(START_TIMEOUT + 15s);
        ASSERT_EQ(listening, std::optional(port)) << host.out() << host.err();
        const auto took = std::chrono::steady_clock::now() - started;
        if (!c.hold) free_start = free_start ? std::max(*free_start, took) : took;
        const bool held_on_ipv4 = c.hold && !c.hold_v6;
        if (c.hold && c.hold_v6) {
            EXPECT_LT(took, bound()) << "a port held on IPv6 alone is not waited for";
        }
        if (!held_on_ipv4) {
            EXPECT_EQ(host.out().find(waiting), std::string::npos) << host.out();
        }

        const bool v6_served = !(c.hold && c.hold_v6) && !c.without_ipv6;
        const auto at = v6_served ? sv::testclient::SocketAddress::loopback_v6(port)
                                  : sv::testclient::SocketAddress::loopback_v4(port);
        ClientConfig config;
        std::string error;
        auto client = TestClient::open(at, *ClientIdentity::generate(), config, &error);
        ASSERT_NE(client, nullptr) << error;
        const auto shake = client->handshake(10s);
        EXPECT_TRUE(shake.pairing_code.has_value()) << shake.failure;
        client.reset();
        host.write("19\n");
        EXPECT_EQ(host.wait_exit(20s), std::optional<int>(0)) << host.out();
        held.reset();

        const std::vector<std::string> told = log_lines_with(data_ / "host.log", "is taken on IPv");
        if (!c.hold) {
            EXPECT_TRUE(told.empty()) << read_text(data_ / "host.log");
            continue;
        }
        const std::string line = "UDP port " + std::to_string(port) +
                                 (c.hold_v6 ? " is taken on IPv6 by another program: only IPv4 devices can connect"
                                            : " is taken on IPv4 by another program: only IPv6 devices can connect");
        EXPECT_EQ(told.size(), 1u) << read_text(data_ / "host.log");
        EXPECT_EQ(log_lines_with(data_ / "host.log", line).size(), 1u) << read_text(data_ / "host.log");
        EXPECT_NE(host.out().find(line), std::string::npos) << host.out();
        EXPECT_EQ(log_lines_with(data_ / "host.log", waiting).size(), c.hold_v6 ? 0u : 1u)
            << read_text(data_ / "host.log");
    }
}

TEST_F(E2e, APortHeldForGoodEndsTheStartAfterTheWait) {
    // Hold the port on both families, as another program would.
    const int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(v6, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
    socklen_t len = sizeof a6;
    ::getsockname(v6, reinterpret_cast<sockaddr*>(&a6), &len);
    const std::uint16_t port = ntohs(a6.sin6_port);
    const int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool v4_held = ::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;  // a dual-stack v6 holds it too

    const Finished f = run_to_end(PROGRAM,
                                  {"--synthetic", "--console", "--no-announce", "--port", std::to_string(port),
                                   "--data-dir", data_.string(), "--lang", "it"},
                                  env_, 60s);
    ::close(v4);
    ::close(v6);
    (void)v4_held;
    const std::string reason = "can't listen on UDP port " + std::to_string(port);
    EXPECT_EQ(f.code, std::optional<int>(1));
    expect_said_once(f, "Impossibile aprire la porta " + std::to_string(port) + ": " + reason, true);
    // Nor is it said again in the log's English on the console.
    EXPECT_EQ(f.out.find("Can't open port"), std::string::npos) << f.out;
    // The wait was said at once, in English as every log line.
    EXPECT_EQ(
        occurrences(f.out, "UDP port " + std::to_string(port) + " is taken; waiting up to 10 s for it to come free"),
        1u)
        << f.out;
    // What the box says is in the log too, once, in English as every line of it.
    EXPECT_EQ(log_lines_with(data_ / "host.log", "Can't open port " + std::to_string(port) + ": " + reason).size(), 1u)
        << read_text(data_ / "host.log");
}

}  // namespace
}  // namespace sorvala::e2e
