// The Windows program in its tray mode under Wine, on the Xvfb display of scripts/test-windows:
// its icon in Wine's notification area (redrawn when a device connects), the pairing dialog
// that the test client's request raises (found by its title, its texts read, allowed by
// keyboard), the paired device's stream, texts and images both ways through the real Win32
// clipboard (which under Wine is the X display's, read and written here with xclip), Quit
// from the icon's menu ending the process with code 0, and the session's end, which the host
// finishes (a failed save tried again, the log written) before it answers WM_ENDSESSION.
//
// Besides what the other Wine tests get, scripts/test-windows names the window-text reader
// (SORVALA_WINE_WINDOW_TEXTS, a Windows program) and a folder for the screenshots of failed
// tests (SORVALA_WINE_ARTIFACTS).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "app_e2e_support.hpp"
#include "clipboard_client_steps.hpp"
#include "stream_check.hpp"
#include "sv-testclient/client.hpp"
#include "sv-testclient/clipboard_peer.hpp"
#include "wine_e2e_support.hpp"

namespace sorvala::e2e {
namespace {

using sv::testclient::ClientConfig;
using sv::testclient::ClientIdentity;
using sv::testclient::ClientState;
using sv::testclient::ClipboardPeer;
using sv::testclient::TestClient;
using Clock = std::chrono::steady_clock;

const std::string TRAY_TITLE = "^Wine System Tray$";
const std::string DIALOG_TITLE = "^Sorvala Host$";

// Polls `predicate` every 100 ms until it holds or the deadline passes.
template <class P>
bool within(std::chrono::milliseconds timeout, P&& predicate) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

class WineTrayE2e : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = windows_program();
        ASSERT_TRUE(fs::exists(program_.leading.front())) << "SORVALA_WINDOWS_HOST names the Windows program";
        texts_ = required_env("SORVALA_WINE_WINDOW_TEXTS");
        ASSERT_TRUE(fs::exists(texts_)) << "SORVALA_WINE_WINDOW_TEXTS names the window-text reader";
        for (const char* name : {"WINEPREFIX", "DISPLAY"}) ASSERT_FALSE(required_env(name).empty()) << name;
        std::string pattern = (fs::temp_directory_path() / "sv-wine-tray-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        env_.root = pattern;
        env_.create();
        program_.add_environment(env_);
        // The test pattern's real clipboard writer, which on Windows is the Win32 clipboard.
        env_.extra.push_back("SORVALA_CLIPBOARD_FILE=win32");
        data_ = env_.root / "data";
        shots_ = env_.root / "shots";
        fs::create_directories(shots_);
        // Wine's notification area is light: the light theme's black icon shows on it.
        light_theme_.emplace(env_, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                             "SystemUsesLightTheme", std::vector<std::string>{"/t", "REG_DWORD", "/d", "1"});
    }

    void TearDown() override {
        const std::string artifacts = required_env("SORVALA_WINE_ARTIFACTS");
        const bool keep = HasFailure() && !artifacts.empty();
        if (keep) shot("at-the-end");
        // A program killed rather than quit leaves its icon in Wine's notification area, where
        // the next test would find it: the prefix's processes are then ended, Wine's shell
        // with them (the next start of a program starts it again).
        const std::optional<int> code = host_ ? host_->wait_exit(0ms) : std::nullopt;
        if (host_ && !code) (void)run("/usr/bin/wineserver", {"-k"});
        // Whether the program had ended (a crash under Wine ends it with the exception's code, its
        // line on standard error) tells a program that stopped from one that went.
        if (HasFailure() && host_) {
            std::printf("the host %s; its standard error:\n%s\n",
                        code ? ("had ended, exit code " + std::to_string(*code)).c_str()
                             : "was still running (ended now) or ended by a signal",
                        host_->err().c_str());
        }
        host_.reset();
        light_theme_.reset();
        if (keep) {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            const fs::path into = fs::path(artifacts) / info->name();
            std::error_code ec;
            fs::create_directories(into, ec);
            fs::copy(shots_, into, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
            fs::copy_file(data_ / "host.log", into / "host.log", fs::copy_options::overwrite_existing, ec);
            std::printf("screenshots and the host's log of the failed test: %s\n", into.c_str());
        }
        std::error_code ec;
        fs::remove_all(env_.root, ec);
    }

    Finished run(const fs::path& program, const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout = 30s) const {
        return run_to_end(program, args, env_, timeout);
    }
    Finished xdotool(const std::vector<std::string>& args) const { return run("/usr/bin/xdotool", args); }

    // A picture of the whole display, kept for the artifacts of a failed test.
    void shot(const std::string& name) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%02d-", shot_count_++);
        (void)run("/usr/bin/import", {"-window", "root", (shots_ / (prefix + name + ".png")).string()});
    }

    // The visible X window with this title (a regular expression), or none.
    std::optional<std::string> find_window(const std::string& title) const {
        const Finished f = xdotool({"search", "--onlyvisible", "--name", title});
        const std::string id = trimmed(f.out.substr(0, f.out.find('\n')));
        if (f.code != std::optional<int>(0) || id.empty()) return std::nullopt;
        return id;
    }

    // The share of dark pixels in an X window's picture, or none when it cannot be taken.
    std::optional<double> dark_share(const std::string& window) const {
        const fs::path png = env_.root / "window.png";
        if (run("/usr/bin/import", {"-window", window, png.string()}).code != std::optional<int>(0))
            return std::nullopt;
        const Finished f = run("/usr/bin/convert", {png.string(), "-colorspace", "Gray", "-threshold", "50%", "-format",
                                                    "%[fx:1-mean]", "info:"});
        if (f.code != std::optional<int>(0)) return std::nullopt;
        try {
            return std::stod(f.out);
        } catch (...) {
            return std::nullopt;
        }
    }

    // What the reader says of the windows titled `title` (or "class=" and a window class):
    // "window" lines, then "CLASS\tTEXT".
    std::string window_texts(const std::string& title) const {
        return run("/usr/bin/wine", {texts_.string(), title}).out;
    }

    void wait_log(const std::string& text, std::chrono::milliseconds timeout) {
        EXPECT_TRUE(within(timeout, [&] { return read_text(data_ / "host.log").find(text) != std::string::npos; }))
            << "no \"" << text << "\" in the log:\n"
            << read_text(data_ / "host.log");
    }

    // Starts the program in tray mode (--background: without the start balloon, which would
    // cover the icon) and waits for its listening line in the log.
    std::optional<std::uint16_t> start_tray() {
        host_ = std::make_unique<HostProcess>(
            program_.program,
            program_.args({"--background", "--synthetic", "--no-announce", "--port", "0", "--data-dir",
                           program_.path(data_), "--downloads", program_.path(env_.root / "downloads")}),
            env_);
        if (!host_->started()) return std::nullopt;
        const std::regex listening("Listening on UDP port ([0-9]+)");
        std::optional<std::uint16_t> port;
        within(START_TIMEOUT, [&] {
            std::smatch m;
            const std::string log = read_text(data_ / "host.log");
            if (std::regex_search(log, m, listening)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
            return port.has_value();
        });
        return port;
    }

    // A client of this identity (a new one when there is none).
    std::unique_ptr<TestClient> open_client(std::uint16_t port, const std::string& device,
                                            const ClientIdentity* identity = nullptr) {
        std::optional<ClientIdentity> generated;
        if (identity == nullptr) {
            generated = ClientIdentity::generate();
            EXPECT_TRUE(generated);
            if (!generated) return nullptr;
            identity = &*generated;
        }
        ClientConfig config;
        config.device_name = device;
        std::string error;
        auto client = TestClient::open(sv::testclient::SocketAddress::loopback_v4(port),
                                       ClientIdentity::from_secret(identity->secret), config, &error);
        EXPECT_NE(client, nullptr) << error;
        return client;
    }

    // Pairs a new client through the dialog: the request raises it with the device's name and
    // the code, and the keyboard allows it (the default button declines).
    std::unique_ptr<TestClient> pair_through_dialog(std::uint16_t port, const std::string& device,
                                                    const ClientIdentity* identity = nullptr) {
        auto client = open_client(port, device, identity);
        if (!client) return nullptr;
        const auto shake = client->handshake(20s);
        EXPECT_TRUE(shake.pairing_code) << shake.failure;
        if (!shake.pairing_code) return nullptr;

        std::optional<std::string> dialog;
        EXPECT_TRUE(within(30s, [&] { return (dialog = find_window(DIALOG_TITLE)).has_value(); }))
            << "no pairing dialog";
        shot("pairing-dialog");
        if (!dialog) return nullptr;
        // The dialog's X window can be there before its controls are.
        std::string texts;
        EXPECT_TRUE(within(10s, [&] {
            texts = window_texts("Sorvala Host");
            return texts.find("Button\tDecline\n") != std::string::npos;
        })) << texts;
        EXPECT_NE(texts.find("Static\t" + device + " wants to connect to this PC\n"), std::string::npos) << texts;
        EXPECT_NE(texts.find("Static\tCode: " + *shake.pairing_code + "\\n\\n"), std::string::npos) << texts;
        EXPECT_NE(texts.find("Button\tAllow\nButton\tDecline\n"), std::string::npos) << texts;

        // The focus starts on Decline, the default button; Shift+Tab moves it to Allow.
        EXPECT_EQ(xdotool({"windowfocus", "--sync", *dialog}).code, std::optional<int>(0));
        EXPECT_EQ(xdotool({"key", "--clearmodifiers", "shift+Tab", "space"}).code, std::optional<int>(0));
        EXPECT_EQ(client->wait_pairing_decision(30s), std::optional<bool>(true));
        EXPECT_TRUE(within(10s, [&] { return !find_window(DIALOG_TITLE); })) << "the dialog stayed";
        wait_log("Paired \u201C" + device + "\u201D", 20s);
        return client;
    }

    // Pairs through the dialog and asks for a small stream.
    std::unique_ptr<TestClient> pair_and_stream(std::uint16_t port, const std::string& device) {
        auto client = pair_through_dialog(port, device);
        if (!client) return nullptr;
        sv::testclient::StreamOptions stream;
        stream.screen_width = 320;
        stream.screen_height = 180;
        EXPECT_TRUE(client->request_stream(stream));
        return client;
    }

    // Opens the icon's menu with a click and chooses its last item, Quit, by keyboard.
    void quit_from_the_menu() {
        const auto tray = find_window(TRAY_TITLE);
        ASSERT_TRUE(tray) << "no notification area";
        EXPECT_EQ(xdotool({"mousemove", "--window", *tray, "8", "8", "click", "1"}).code, std::optional<int>(0));
        // The popup menu is a window of the system's menu class.
        EXPECT_TRUE(within(10s, [&] { return window_texts("class=#32768").starts_with("window\n"); })) << "no menu";
        shot("menu");
        EXPECT_EQ(xdotool({"key", "--clearmodifiers", "Up", "Return"}).code, std::optional<int>(0));
    }

    ProgramUnderTest program_;
    fs::path texts_;
    HostEnvironment env_;
    fs::path data_, shots_;
    std::optional<ScopedWineRegistryValue> light_theme_;
    std::unique_ptr<HostProcess> host_;
    int shot_count_ = 0;
};

TEST_F(WineTrayE2e, TheIconTheDialogAStreamAndQuitFromTheMenu) {
    ASSERT_FALSE(find_window(TRAY_TITLE)) << "a notification area before the program ran";
    const auto port = start_tray();
    ASSERT_TRUE(port) << read_text(data_ / "host.log");
    // The encoders were probed off the tray's thread, which joined a single-threaded apartment:
    // hevc_mf's open refuses such a thread (mf_utils.c's "COM must not be in STA mode"). An
    // encoder that is not there is one information line, not an FFmpeg error.
    {
        const std::string log = read_text(data_ / "host.log");
        EXPECT_EQ(log.find("COM must not be in STA mode"), std::string::npos) << log;
        EXPECT_EQ(log.find("FFmpeg error"), std::string::npos) << log;
        EXPECT_NE(log.find("hevc_nvenc not available: "), std::string::npos) << log;
    }

    // One icon in Wine's notification area, drawn: dark pixels of the black outline.
    std::optional<std::string> tray;
    ASSERT_TRUE(within(30s, [&] { return (tray = find_window(TRAY_TITLE)).has_value(); })) << "no notification area";
    std::string icons;
    EXPECT_TRUE(within(10s, [&] {
        icons = window_texts("Wine System Tray");
        return icons == "window\n__winex11_tray_icon\t\n";
    })) << icons;
    std::optional<double> waiting;
    EXPECT_TRUE(within(10s, [&] { return (waiting = dark_share(*tray)) && *waiting > 0.005; }))
        << "the icon is not drawn: " << waiting.value_or(-1);
    shot("icon");

    auto client = pair_and_stream(*port, "tray-client");
    ASSERT_NE(client, nullptr);
    const auto frames = first_frames_in_order(*client, 3, 60s);
    ASSERT_EQ(frames.size(), 3u) << "the paired device gets no stream";
    EXPECT_TRUE(frames[0].keyframe);

    // Connected, the icon's front pane is filled: many more dark pixels than while waiting.
    std::optional<double> connected;
    EXPECT_TRUE(within(20s, [&] { return (connected = dark_share(*tray)) && waiting && *connected > 1.3 * *waiting; }))
        << "waiting " << waiting.value_or(-1) << ", connected " << connected.value_or(-1);
    std::printf("dark share of the notification area: %.4f waiting, %.4f connected\n", waiting.value_or(-1),
                connected.value_or(-1));
    shot("icon-connected");

    ASSERT_NO_FATAL_FAILURE(quit_from_the_menu());
    EXPECT_EQ(host_->wait_exit(60s), std::optional<int>(0)) << read_text(data_ / "host.log");
    EXPECT_TRUE(within(10s, [&] { return !find_window(TRAY_TITLE); })) << "the icon stayed";
    EXPECT_NE(read_text(data_ / "host.log").find(" Ended: Quit\n"), std::string::npos) << read_text(data_ / "host.log");
}

// Signing out: Windows asks the tray window (WM_QUERYENDSESSION, allowed) and then tells it
// (WM_ENDSESSION), after which it may end the process at once. The host has ended as Quit
// does before it answers: the streaming device got its goodbye, and the log says why. How
// soon after the answer Windows ends the process only a real PC shows.
TEST_F(WineTrayE2e, SigningOutEndsTheHostAsQuitDoesBeforeTheMessageIsAnswered) {
    const auto port = start_tray();
    ASSERT_TRUE(port) << read_text(data_ / "host.log");
    auto client = pair_and_stream(*port, "session-client");
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(first_frames_in_order(*client, 1, 60s).size(), 1u) << "the paired device gets no stream";

    const Finished ended = run("/usr/bin/wine", {texts_.string(), "end-session", "SorvalaHostTray", "logoff"}, 60s);
    EXPECT_EQ(ended.code, std::optional<int>(0)) << ended.out << ended.err;
    EXPECT_EQ(ended.out, "query 1\n");
    // Answered only once the host had ended: the goodbye is on its way already.
    EXPECT_TRUE(client->wait_for<sv::proto::Goodbye>(10s)) << read_text(data_ / "host.log");
    EXPECT_NE(read_text(data_ / "host.log").find(" Ended: Windows is signing out\n"), std::string::npos)
        << read_text(data_ / "host.log");
    EXPECT_EQ(host_->wait_exit(60s), std::optional<int>(0)) << read_text(data_ / "host.log");
}

// The store's save fails (its temporary name taken by a folder), the obstacle goes, and
// Windows shuts down, ending the process as soon as WM_ENDSESSION is answered. The end tried
// the save again and it landed, and the log's lines, the end's own among them, were written
// before the answer: the device is paired at the next start.
TEST_F(WineTrayE2e, TheSessionsEndSavesWhatFailedAndWritesTheLogBeforeItIsAnswered) {
    const auto port = start_tray();
    ASSERT_TRUE(port) << read_text(data_ / "host.log");
    fs::create_directories(data_ / "host.tmp");
    const auto identity = ClientIdentity::generate();
    ASSERT_TRUE(identity);
    auto client = pair_through_dialog(*port, "unsaved-client", &*identity);
    ASSERT_NE(client, nullptr);
    wait_log("The paired devices are not saved yet: ", 20s);
    fs::remove(data_ / "host.tmp");

    const Finished ended =
        run("/usr/bin/wine", {texts_.string(), "end-session", "SorvalaHostTray", "shutdown", "terminate"}, 60s);
    EXPECT_EQ(ended.code, std::optional<int>(0)) << ended.out << ended.err;
    EXPECT_EQ(ended.out, "query 1\n");
    // Ended from outside (by a signal under Wine): there is no exit code to compare.
    (void)host_->wait_exit(30s);
    const std::string log = read_text(data_ / "host.log");
    EXPECT_NE(log.find(" Ended: Windows is shutting down\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" The paired devices are saved now\n"), std::string::npos) << log;
    host_.reset();
    // The ended program's icon stays in Wine's notification area: the prefix's processes are
    // ended, Wine's shell with them, and the next start starts it again. The next start's
    // port is the only one in a new log.
    (void)run("/usr/bin/wineserver", {"-k"});
    (void)run("/usr/bin/wineserver", {"-w"});
    fs::remove(data_ / "host.log");

    const auto again_port = start_tray();
    ASSERT_TRUE(again_port) << read_text(data_ / "host.log");
    auto again = open_client(*again_port, "unsaved-client", &*identity);
    ASSERT_NE(again, nullptr);
    const auto shake = again->handshake(20s);
    EXPECT_TRUE(shake.already_paired) << shake.failure << "\n" << read_text(data_ / "host.log");
    const Finished signed_out =
        run("/usr/bin/wine", {texts_.string(), "end-session", "SorvalaHostTray", "logoff"}, 60s);
    EXPECT_EQ(signed_out.code, std::optional<int>(0)) << signed_out.out << signed_out.err;
    EXPECT_EQ(host_->wait_exit(60s), std::optional<int>(0)) << read_text(data_ / "host.log");
}

TEST_F(WineTrayE2e, ClipboardTextsAndImagesGoBothWaysThroughTheWin32Clipboard) {
    const auto port = start_tray();
    ASSERT_TRUE(port) << read_text(data_ / "host.log");
    auto client = pair_and_stream(*port, "clipboard-client");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->wait_for<sv::proto::StreamFormat>(30s));

    // The client's text, beyond ASCII and in several chunks, reaches the PC clipboard, which X
    // programs paste as UTF-8.
    std::string text = "Caff\u00e8 \u2615 from the phone, \u65e5\u672c\u8a9e; ";
    while (text.size() < 2500) text += "more of the client's text; ";
    ClipboardPeer peer;
    ASSERT_TRUE(send_clipboard_text(*client, peer, 41, text, {}));
    std::string pasted;
    EXPECT_TRUE(
        within(20s,
               [&] {
                   pasted = run("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-target", "UTF8_STRING"}, 10s).out;
                   return pasted == text;
               }))
        << "the X clipboard holds \"" << pasted.substr(0, 200) << "\"";

    // Another program's copy reaches the client, and is the first text to arrive: the
    // client's own text never came back.
    const std::string copied = "copied on the PC: na\u00efve caf\u00e9 \u2603";
    HostProcess xclip("/usr/bin/xclip", {"-i", "-selection", "clipboard", "-quiet"}, env_);
    ASSERT_TRUE(xclip.started());
    xclip.write(copied);
    xclip.close_stdin();
    EXPECT_EQ(receive_clipboard_texts(*client, peer, 1, 20s), std::vector<std::string>{copied});
    const auto characters = std::count_if(copied.begin(), copied.end(), [](char c) { return (c & 0xC0) != 0x80; });
    wait_log("Clipboard to the client: " + std::to_string(characters) + " characters", 10s);

    // Images both ways: the device's PNG lands as the PC clipboard's "PNG", which X programs
    // paste as image/png byte for byte; another program's image/png reaches the device as the
    // in-memory transfer "Image.png", byte for byte too.
    const auto picture = [&](const std::string& spec, const std::string& name) {
        const fs::path file = env_.root / name;
        EXPECT_EQ(run("/usr/bin/convert", {"-size", "96x64", spec, file.string()}).code, std::optional<int>(0));
        return read_bytes(file);
    };
    const auto from_device = picture("gradient:red-blue", "device.png");
    ASSERT_FALSE(from_device.empty());
    const auto sent =
        client->wait_file_sent(client->send_file("photo.png", from_device, sv::proto::FileOfferKind::InMemory), 30s);
    ASSERT_TRUE(sent && sent->state == sv::testclient::SendState::done);
    std::vector<std::uint8_t> pasted_png;
    EXPECT_TRUE(
        within(20s,
               [&] {
                   const std::string out =
                       run("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-target", "image/png"}, 10s).out;
                   pasted_png.assign(out.begin(), out.end());
                   return pasted_png == from_device;
               }))
        << "the X clipboard's image/png has " << pasted_png.size() << " bytes, the device sent " << from_device.size();
    // Beside it a bitmap (CF_DIB), which Wine offers as image/bmp.
    const std::string targets = run("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-target", "TARGETS"}, 10s).out;
    EXPECT_NE(targets.find("image/bmp"), std::string::npos) << targets;

    const auto from_pc = picture("plasma:fractal", "pc.png");
    ASSERT_FALSE(from_pc.empty());
    HostProcess image_copy(
        "/usr/bin/xclip",
        {"-i", "-selection", "clipboard", "-target", "image/png", "-quiet", (env_.root / "pc.png").string()}, env_);
    ASSERT_TRUE(image_copy.started());
    std::vector<std::uint8_t> received;
    const auto image = client->wait_file_received({}, 30s, &received);
    ASSERT_TRUE(image) << read_text(data_ / "host.log");
    EXPECT_EQ(image->kind, sv::proto::FileOfferKind::InMemory);
    EXPECT_EQ(image->name, "Image.png");
    EXPECT_TRUE(received == from_pc) << received.size() << " bytes arrived of " << from_pc.size();

    EXPECT_TRUE(client->goodbye());
    client.reset();
    ASSERT_NO_FATAL_FAILURE(quit_from_the_menu());
    EXPECT_EQ(host_->wait_exit(60s), std::optional<int>(0)) << read_text(data_ / "host.log");
}

}  // namespace
}  // namespace sorvala::e2e
