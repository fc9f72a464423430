// The Windows program under Wine, driven over loopback by the Linux test client: pairing, a
// decoded test-pattern stream, the paired device let in from the DPAPI-sealed store on the
// next start, --print-menu, and the screen's start on a PC without a Direct3D 11 device.
//
// Run by scripts/test-windows, which gives the program (SORVALA_WINDOWS_HOST) and the Wine
// environment it prepared (WINEPREFIX, DISPLAY, WINEDEBUG, WINEDLLOVERRIDES).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "menu_golden.hpp"
#include "stream_check.hpp"
#include "wine_e2e_support.hpp"

namespace sorvala::e2e {
namespace {

using sv::testclient::ClientIdentity;
using sv::testclient::ClientState;

TEST_F(WineE2e, PairsStreamsTheTestPatternAndLetsTheDeviceInFromTheSealedStoreNextTime) {
    const auto identity = ClientIdentity::generate();
    ASSERT_TRUE(identity);
    int stepped_percent = 100;
    {
        HostProcess host(wine_, host_args({"--auto-approve"}), env_);
        ASSERT_TRUE(host.started());
        const auto port = host.wait_for_port(START_TIMEOUT);
        ASSERT_TRUE(port) << host.out() << host.err();
        EXPECT_NE(host.out().find("(platform Windows, features 0x0008, synthetic test pattern)"), std::string::npos)
            << host.out();

        auto client = client_for(*port, *identity);
        ASSERT_NE(client, nullptr);
        const auto shake = client->handshake(20s);
        ASSERT_TRUE(reached_decision(shake, ClientState::approved));
        EXPECT_FALSE(shake.already_paired);
        EXPECT_EQ(client->wait_pairing_decision(30s), std::optional<bool>(true));
        EXPECT_TRUE(host.wait_for_output("wine-client wants to connect to this PC \u2014 Code: " + *shake.pairing_code +
                                             ": allowed (--auto-approve)",
                                         10s))
            << host.out();
        EXPECT_TRUE(host.wait_for_output("Paired \u201Cwine-client\u201D", 20s)) << host.out();

        sv::testclient::StreamOptions stream;
        stream.screen_width = 640;
        stream.screen_height = 360;
        ASSERT_TRUE(client->request_stream(stream));
        EXPECT_TRUE(host.wait_for_output("status: Sorvala Host \u2014 Connected: wine-client", 30s)) << host.out();
        auto frames = first_frames_in_order(*client, 3, 120s);
        ASSERT_GE(frames.size(), 3u) << host.out();
        ASSERT_TRUE(frames[0].keyframe);
        EXPECT_FALSE(frames[0].parameter_sets.empty());

        // Encoded by Kvazaar built for Windows, decoded here: the test pattern.
        const PatternCheck check = check_test_pattern(frames);
        ASSERT_TRUE(check.decoded);
        const auto percent = ladder_percent(check.width, check.height);
        ASSERT_TRUE(percent) << check.width << "x" << check.height;
        stepped_percent = *percent;
        EXPECT_GT(check.psnr, 32.0);
        EXPECT_LT(check.mirrored_psnr, check.psnr - 15.0);

        ASSERT_TRUE(client->goodbye());
        client.reset();
        host.write("19\n");
        EXPECT_EQ(host.wait_exit(60s), std::optional<int>(0)) << host.out();
    }

    // The store is a DPAPI blob (its version field 1), not the Linux simulation's format.
    const std::string sealed = read_text(data_ / "host.dpapi");
    ASSERT_GE(sealed.size(), 20u);
    EXPECT_EQ(sealed.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
    EXPECT_NE(sealed.substr(0, 4), "SVDP");
    EXPECT_FALSE(fs::exists(data_ / "host.tmp"));
    const std::string log = read_text(data_ / "host.log");
    EXPECT_NE(log.find("Listening on UDP port"), std::string::npos);
    if (stepped_percent != 100) {
        EXPECT_NE(log.find("Resolution at " + std::to_string(stepped_percent) + "%"), std::string::npos) << log;
    }

    // A second start lets the device in at once, without a prompt.
    expect_paired_device_let_in(*identity);
}

TEST_F(WineE2e, PrintMenuIsTheLinuxBuildsGoldenText) {
    struct Case {
        std::vector<std::string> lang;
        std::string_view menu;
    };
    const Case cases[] = {{{"--lang", "en"}, golden::FRESH_MENU_ENGLISH},
                          {{"--lang", "it"}, golden::FRESH_MENU_ITALIAN},
                          {{"--lang", "IT-ch"}, golden::FRESH_MENU_ITALIAN}};
    for (const Case& c : cases) {
        std::vector<std::string> args{"--print-menu", "--data-dir", windows_path(data_)};
        args.insert(args.end(), c.lang.begin(), c.lang.end());
        const Finished f = run_to_end(wine_, wine_args(args), env_, 60s);
        EXPECT_EQ(f.code, std::optional<int>(0)) << f.err;
        EXPECT_EQ(f.out, c.menu);
    }
    EXPECT_FALSE(fs::exists(data_));
    // An option error: code 2 and the usage line on standard error.
    const Finished bad = run_to_end(wine_, wine_args({"--print-menu", "--port", "x"}), env_, 60s);
    EXPECT_EQ(bad.code, std::optional<int>(2));
    EXPECT_NE(bad.err.find("SorvalaHost: bad --port\nusage: SorvalaHost [--background]"), std::string::npos) << bad.err;
}

// A data folder an earlier build (or the user) left readable by everyone: the log and the
// settings it holds are made private at the start (Wine carries the descriptor over to the
// Unix mode), and the folder, which stays as it is, is told about once.
TEST_F(WineE2e, FilesThatWereThereBeforeAreMadePrivateAndAnOpenFolderIsTold) {
    fs::create_directories(data_);
    const auto write = [](const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, fs::perms(0644));
    };
    write(data_ / "host.log", "1700000000 an earlier start\n");
    write(data_ / "host-settings.txt", "# Sorvala Host\nsharing=1\nclipboard-sync=0\ncommand-key=win\n");
    fs::permissions(data_, fs::perms(0755));
    HostProcess host(wine_, host_args({"--seconds", "1"}), env_);
    ASSERT_TRUE(host.wait_for_port(START_TIMEOUT)) << host.out() << host.err();
    EXPECT_EQ(host.wait_exit(60s), std::optional<int>(0)) << host.out();
    // Wine keeps of the descriptor what a Unix mode can hold: no one else may do anything.
    for (const char* name : {"host.log", "host-settings.txt", "host.dpapi"})
        EXPECT_EQ(fs::status(data_ / name).permissions() & fs::perms::others_all, fs::perms::none) << name;
    EXPECT_NE(fs::status(data_).permissions() & fs::perms::others_read, fs::perms::none);
    const std::string log = read_text(data_ / "host.log");
    const std::string line = "The data folder " + windows_path(data_) + " can be read or written by other users";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_EQ(read_text(data_ / "host-settings.txt"), "# Sorvala Host\nsharing=1\nclipboard-sync=0\ncommand-key=win\n");
}

TEST_F(WineE2e, ArgumentsReachTheProgramAsUnicode) {
    // The display name goes through the wide command line and comes out as UTF-8.
    const std::string name = "Caff\u00e8 \u2615 PC";
    HostProcess host(wine_, host_args({"--name", name}), env_);
    ASSERT_TRUE(host.wait_for_port(START_TIMEOUT)) << host.out() << host.err();
    EXPECT_NE(host.out().find("as \u201C" + name + "\u201D"), std::string::npos) << host.out();
    host.write("19\n");
    EXPECT_EQ(host.wait_exit(60s), std::optional<int>(0));
}

// Wine's renderer switched off for the life of the object (Wine's own registry key, in this
// prefix), so that no Direct3D 11 device can be made: a PC without a usable graphics device.
class WithoutWineRenderer {
public:
    explicit WithoutWineRenderer(const HostEnvironment& env)
        : value_(env, "HKCU\\Software\\Wine\\Direct3D", "renderer", {"/d", "no3d"}) {}

private:
    ScopedWineRegistryValue value_;
};

// The screen's pipeline cannot stream under Wine (it has no WinRT form of a device: its
// CreateDirect3D11DeviceFromDXGIDevice ends the process); without a renderer the device
// itself fails, and the start ends with the capture box (a real window under Xvfb, closed here
// with its default button), its log line and exit code 1.
TEST_F(WineE2e, WithoutADirect3DDeviceTheScreensStartFailsWithTheCaptureText) {
    WithoutWineRenderer no_renderer(env_);
    HostProcess host(wine_, wine_args({"--console", "--no-announce", "--port", "0", "--data-dir", windows_path(data_)}),
                     env_);
    ASSERT_TRUE(host.started());
    bool closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {
        // xdotool waits for the window itself, up to its own time-out.
        const int r = std::system(
            "timeout 5 xdotool search --sync --name '^Sorvala Host$' key --clearmodifiers Return "
            ">/dev/null 2>&1");
        closed = r == 0;
    }
    EXPECT_TRUE(closed) << "the warning box did not appear";
    EXPECT_EQ(host.wait_exit(60s), std::optional<int>(1)) << host.out() << host.err();
    EXPECT_NE(read_text(data_ / "host.log").find("Can't capture the screen: Direct3D 11:"), std::string::npos)
        << read_text(data_ / "host.log");
}

}  // namespace
}  // namespace sorvala::e2e
