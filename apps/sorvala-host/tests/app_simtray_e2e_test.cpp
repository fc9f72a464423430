// The real start-up and tray mode over the simulated desktop (sorvala-host-simtray), driven
// as the user on its standard input and by the test client over loopback: the pairing
// dialog with the device's code, a dialog closed by the device's new handshake, the tooltip
// of a connected device, a text copied on the PC, Send Files, a received file's balloon and
// its click, quitting, and the start balloon with --background and in another language.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app_e2e_support.hpp"
#include "store.hpp"
#include "sv-testclient/client.hpp"
#include "sv-testclient/clipboard_peer.hpp"

namespace sorvala::e2e {
namespace {

using sv::proto::Bytes;
using sv::testclient::ClientConfig;
using sv::testclient::ClientIdentity;
using sv::testclient::ReceiveState;
using sv::testclient::TestClient;

const fs::path PROGRAM = SORVALA_HOST_SIMTRAY_PATH;
constexpr auto START_TIMEOUT = 30s;

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 9));
    return out;
}

class SimTrayE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.made());
        data_ = env_.root / "data";
        downloads_ = env_.root / "downloads";
        outgoing_ = env_.root / "outgoing";
        fs::create_directories(outgoing_);
        // The file manager a balloon click starts writes what it was given.
        opener_ = env_.root / "opener.sh";
        {
            std::ofstream script(opener_);
            script << "#!/bin/sh\necho \"arg $1\" >> " << (env_.root / "opened.txt").string() << "\n";
        }
        fs::permissions(opener_, fs::perms::owner_all);
        env_.extra.push_back("SORVALA_SHELL_OPENER=" + opener_.string());
    }

    std::unique_ptr<TestClient> client(const ClientIdentity& identity, std::string name) {
        ClientConfig config;
        config.device_name = std::move(name);
        std::string error;
        auto c = TestClient::open(sv::testclient::SocketAddress::loopback_v4(port_),
                                  ClientIdentity::from_secret(identity.secret), config, &error);
        EXPECT_NE(c, nullptr) << error;
        return c;
    }

    TemporaryHostRoot root_{"sv-simtray"};
    HostEnvironment& env_ = root_.env;
    fs::path data_, downloads_, outgoing_, opener_;
    std::uint16_t port_ = 0;
};

TEST_F(SimTrayE2e, PairsInTheDialogSendsAndReceivesFilesAndQuitsFromTheMenu) {
    // --auto-approve means nothing to the tray: every request is still put to the user.
    HostProcess host(PROGRAM,
                     {"--synthetic", "--no-announce", "--auto-approve", "--port", "0", "--data-dir", data_.string(),
                      "--downloads", downloads_.string()},
                     env_);
    ASSERT_TRUE(host.started());
    const auto port = host.wait_for_port(START_TIMEOUT);
    ASSERT_TRUE(port) << host.out() << host.err();
    port_ = *port;
    auto seen = host.wait_for_output("tip: Sorvala Host \u2014 Waiting for a device", 10s);
    ASSERT_TRUE(seen) << host.out();
    EXPECT_TRUE(host.wait_for_output("balloon: Sorvala Host | ", 10s)) << host.out();

    // A device's new handshake withdraws its request: the dialog closes, a new one comes.
    const auto other = ClientIdentity::generate();
    ASSERT_TRUE(other);
    {
        auto first = client(*other, "other-phone");
        const auto shake = first->handshake(15s);
        ASSERT_TRUE(shake.pairing_code) << shake.failure;
        seen = host.wait_for_output("dialog: other-phone wants to connect to this PC | Code: " + *shake.pairing_code,
                                    15s, *seen);
        ASSERT_TRUE(seen) << host.out();
    }
    auto again = client(*other, "other-phone");
    const auto second_shake = again->handshake(15s);
    ASSERT_TRUE(second_shake.pairing_code) << second_shake.failure;
    const auto closed = host.wait_for_output("dialog closed", 15s, *seen);
    ASSERT_TRUE(closed) << host.out();
    seen = host.wait_for_output("dialog: other-phone wants to connect to this PC | Code: " + *second_shake.pairing_code,
                                15s, *seen);
    ASSERT_TRUE(seen) << host.out();
    host.write("decline\n");
    EXPECT_EQ(again->wait_pairing_decision(20s), std::optional<bool>(false));
    again.reset();

    // The device compares the code in the dialog and is allowed.
    const auto identity = ClientIdentity::generate();
    ASSERT_TRUE(identity);
    auto device = client(*identity, "simtray-client");
    const auto shake = device->handshake(15s);
    ASSERT_TRUE(shake.pairing_code) << shake.failure;
    seen = host.wait_for_output("dialog: simtray-client wants to connect to this PC | Code: " + *shake.pairing_code,
                                15s, *seen);
    ASSERT_TRUE(seen) << host.out();
    host.write("allow\n");
    ASSERT_EQ(device->wait_pairing_decision(20s), std::optional<bool>(true)) << host.out();
    EXPECT_TRUE(host.wait_for_output(" Paired \u201Csimtray-client\u201D", 15s)) << host.out();

    sv::testclient::StreamOptions stream;
    stream.screen_width = 320;
    stream.screen_height = 180;
    stream.tail = sv::proto::StreamRequestTail{};
    stream.tail->client_limit = sv::proto::ClientLimit{320, 180, 5};
    ASSERT_TRUE(device->request_stream(stream));
    // Connected, with the statistics line below the status.
    seen = host.wait_for_output("tip: Sorvala Host \u2014 Connected: simtray-client / ", 30s, *seen);
    ASSERT_TRUE(seen) << host.out();

    // A text another program copies on the PC: the tray's clipboard listener wakes the
    // reader, which sends it to the device once.
    host.write("copy Copied on the PC \u00E8\n");
    sv::testclient::ClipboardPeer peer;
    std::vector<std::string> texts;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         texts.empty() && std::chrono::steady_clock::now() < until;) {
        const auto chunk = device->wait_for<sv::proto::ClipboardChunk>(50ms);
        if (!chunk) continue;
        if (const auto ack = peer.on_chunk(*chunk)) device->send(*ack);
        for (auto& [item, text] : peer.take_texts()) texts.push_back(std::move(text));
    }
    EXPECT_EQ(texts, std::vector<std::string>{"Copied on the PC \u00E8"}) << host.out();

    // Send Files with two files: both arrive byte for byte.
    const Bytes one = pattern(300 * 1024, 1);
    const Bytes two = pattern(70 * 1024 + 3, 2);
    write_bytes(outgoing_ / "one.bin", one);
    write_bytes(outgoing_ / "two.bin", two);
    host.write("send-files " + outgoing_.string() + " one.bin two.bin\n");
    std::vector<std::uint32_t> known;
    std::map<std::string, Bytes> received;
    for (int i = 0; i < 2; ++i) {
        Bytes bytes;
        const auto file = device->wait_file_received(known, 60s, &bytes);
        ASSERT_TRUE(file) << host.out();
        EXPECT_EQ(file->state, ReceiveState::done);
        known.push_back(file->id);
        received[file->name] = std::move(bytes);
    }
    EXPECT_TRUE(received["one.bin"] == one);
    EXPECT_TRUE(received["two.bin"] == two);

    // A file from the device: the balloon, and its click shows the file's folder.
    const auto id = device->send_file("photo.jpg", pattern(5000, 3));
    const auto sent = device->wait_file_sent(id, 60s);
    ASSERT_TRUE(sent);
    seen = host.wait_for_output("balloon: File received | ", 20s, *seen);
    ASSERT_TRUE(seen) << host.out();
    EXPECT_TRUE(fs::exists(downloads_ / "photo.jpg"));
    host.write("click-balloon\n");
    const fs::path opened = env_.root / "opened.txt";
    for (int i = 0; i < 500 && read_text(opened).empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read_text(opened), "arg " + downloads_.string() + "\n");

    // Quit from the menu: the device is told, the icon goes, the program ends with 0.
    host.write("menu 19\n");
    EXPECT_TRUE(device->wait_for<sv::proto::Goodbye>(20s)) << host.out();
    EXPECT_TRUE(host.wait_for_output("icon removed", 20s, *seen)) << host.out();
    EXPECT_EQ(host.wait_exit(30s), std::optional<int>(0)) << host.out() << host.err();
    EXPECT_EQ(host.out().find("error:"), std::string::npos) << host.out();
    EXPECT_EQ(read_text(data_ / "host.log").find("--auto-approve"), std::string::npos) << "a warning for nothing";

    std::expected<PairedDeviceStore, Error> store = load_host_store(data_, std::make_shared<DpapiProtector>());
    ASSERT_TRUE(store) << store.error().text;
    ASSERT_EQ(store->devices.size(), 1u);
    EXPECT_EQ(store->devices[0].name, "simtray-client");
}

// The start balloon is the tray's only word at start: --background keeps it away, and
// without it the balloon speaks the chosen language. Either way the icon comes and the menu
// quits.
TEST_F(SimTrayE2e, TheStartBalloonFollowsBackgroundAndTheLanguage) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        const char* balloon;  // none: no balloon at all
    };
    const Case cases[] = {
        {"background", {"--background"}, nullptr},
        {"italian",
         {"--lang", "it"},
         "balloon: Sorvala Host | Sorvala Host \u00E8 aperto: il suo menu \u00E8 nell'area di notifica."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path data = env_.root / (std::string("data-") + c.what);
        std::vector<std::string> args{"--synthetic", "--no-announce", "--port", "0", "--data-dir", data.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        HostProcess host(PROGRAM, args, env_);
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(host.wait_for_port(START_TIMEOUT)) << host.out() << host.err();
        ASSERT_TRUE(host.wait_for_output("tip: Sorvala Host \u2014 ", 10s)) << host.out();
        if (c.balloon) {
            EXPECT_TRUE(host.wait_for_output(c.balloon, 10s)) << host.out();
        }
        host.write("menu 19\n");
        EXPECT_TRUE(host.wait_for_output("icon removed", 20s)) << host.out();
        EXPECT_EQ(host.wait_exit(30s), std::optional<int>(0)) << host.out() << host.err();
        // The balloon is shown before the loop runs, long before the quit: the watcher has
        // printed it by now if there was one.
        const std::string out = host.out();
        const std::size_t balloons = [&] {
            std::size_t n = 0;
            for (std::size_t at = out.find("balloon: "); at != std::string::npos; at = out.find("balloon: ", at + 1))
                ++n;
            return n;
        }();
        EXPECT_EQ(balloons, c.balloon ? 1u : 0u) << out;
    }
}

TEST_F(SimTrayE2e, ATrayThatCannotStartOrALoopThatFailsEndsWithCodeOne) {
    struct Case {
        const char* fail;
        const char* in_err;  // the warning box, on standard error here
        const char* in_log;
    };
    const Case cases[] = {
        {"window", "Sorvala Host: Not enough memory", "Not enough memory"},
        {"loop", nullptr, "Message loop failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        HostEnvironment env = env_;
        env.extra.push_back(std::string("SORVALA_SIMTRAY_FAIL=") + c.fail);
        const fs::path data = env_.root / (std::string("data-") + c.fail);
        const Finished f =
            run_to_end(PROGRAM, {"--synthetic", "--no-announce", "--port", "0", "--data-dir", data.string()}, env);
        EXPECT_EQ(f.code, std::optional<int>(1)) << f.out << f.err;
        if (c.in_err) {
            EXPECT_NE(f.err.find(c.in_err), std::string::npos) << f.err;
        }
        if (c.in_log) {
            EXPECT_NE(read_text(data / "host.log").find(c.in_log), std::string::npos) << f.out;
        }
    }
}

TEST_F(SimTrayE2e, ATrayThatCannotStartWithdrawsTheAnnouncementAndStopsTheServerBeforeItsBox) {
    HostEnvironment env = env_;
    env.extra.push_back("SORVALA_SIMTRAY_FAIL=window");
    env.extra.push_back("SORVALA_SIMTRAY_HOLD_BOXES=1");
    // Announcing on, through the test program's recording announcer: nothing is sent.
    env.extra.push_back("SORVALA_SIMTRAY_ANNOUNCER=record");
    HostProcess host(PROGRAM, {"--synthetic", "--no-announce", "--port", "0", "--data-dir", data_.string()}, env);
    ASSERT_TRUE(host.started());
    const auto port = host.wait_for_port(START_TIMEOUT);
    ASSERT_TRUE(port) << host.out() << host.err();
    port_ = *port;
    ASSERT_TRUE(host.wait_for_output("box: Sorvala Host: Not enough memory", START_TIMEOUT)) << host.out();

    // The box is up (it waits for its OK): by now the service is withdrawn...
    const std::string out = host.out();
    const auto announced = out.find("announcer: announce ");
    const auto withdrawn = out.find("announcer: withdraw");
    const auto box = out.find("box: ");
    ASSERT_NE(announced, std::string::npos) << out;
    ASSERT_NE(withdrawn, std::string::npos) << "the box came while the host was still announced\n" << out;
    EXPECT_LT(announced, withdrawn) << out;
    EXPECT_LT(withdrawn, box) << out;
    // ... and the server no longer answers anyone.
    const auto identity = ClientIdentity::generate();
    ASSERT_TRUE(identity);
    auto late = client(*identity, "late-phone");
    const auto shake = late->handshake(2s);
    EXPECT_FALSE(shake.pairing_code) << "the server still answered while the box was up";

    host.write("dismiss-box\n");
    EXPECT_EQ(host.wait_exit(START_TIMEOUT), std::optional<int>(1)) << host.out() << host.err();
}

}  // namespace
}  // namespace sorvala::e2e
