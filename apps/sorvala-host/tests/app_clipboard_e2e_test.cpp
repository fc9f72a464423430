// End to end: the real sorvala-host program (--synthetic --console) over loopback with the
// project's test client, the PC clipboard being the simulated clipboard in a file that this
// test opens too. Client texts land on that clipboard; the console's `copy` reaches the
// client, once, and never as the echo of what the client sent. Client images land as their
// PNG, byte for byte, beside a bitmap of the same pixels, within the limits of an image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "app_e2e_program.hpp"
#include "app_e2e_client.hpp"
#include "clipboard_client_steps.hpp"
#include "clipboard/access.hpp"
#include "clipboard/images.hpp"
#include "clipboard_fixtures.hpp"
#include "screenshot_fixture.hpp"
#include "sv-platform/clipboard_sim.hpp"
#include "sv-testclient/clipboard_peer.hpp"

namespace sorvala::e2e {
namespace {

using sv::proto::FileOfferKind;
using sv::testclient::ClipboardPeer;
using sv::testclient::ClipboardSendPlan;
using sv::testclient::SendState;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The image formats on the simulated PC clipboard: the registered "PNG" and CF_DIB (absent
// when not offered).
struct ClipboardImageFormats {
    Bytes png;
    std::optional<Bytes> dib;
};

// The image formats once the "PNG" on the clipboard is `png`, or none by the deadline. The
// clipboard is opened briefly and seldom, and the bitmap copied only once the PNG matches:
// the host's writer must get its turn (it gives up after 200 ms of a clipboard held open).
std::optional<ClipboardImageFormats> wait_clipboard_png(const Bytes& png, std::chrono::milliseconds within) {
    const std::uint32_t png_format = sv::platform::register_clipboard_format(u"PNG");
    const auto until = Clock::now() + within;
    do {
        std::optional<ClipboardImageFormats> got;
        if (open_clipboard(0)) {
            if (get_clipboard_bytes(png_format, CLIPBOARD_PNG_MAX_BYTES) == png)
                got = ClipboardImageFormats{png, get_clipboard_bytes(sv::platform::kCfDib, CLIPBOARD_DIB_MAX_BYTES)};
            sv::platform::close_clipboard();
        }
        if (got) return got;
        std::this_thread::sleep_for(150ms);
    } while (Clock::now() < until);
    return std::nullopt;
}

// The peak resident set of a process, in bytes (VmHWM), or none.
std::optional<std::uint64_t> peak_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return std::nullopt;
}

class ClipboardE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.made());
        clipboard_file_ = env_.root / "clipboard.bin";
        // The host's clipboard and the one this process reads are the same file.
        root_.env.extra.push_back("SORVALA_CLIPBOARD_FILE=" + clipboard_file_.string());
        ::setenv("SORVALA_CLIPBOARD_FILE", clipboard_file_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("SORVALA_CLIPBOARD_FILE"); }

    std::vector<std::string> host_args() const {
        return {"--synthetic",    "--console",
                "--auto-approve", "--no-announce",
                "--port",         "0",
                "--data-dir",     (env_.root / "data").string(),
                "--downloads",    (env_.root / "downloads").string()};
    }

    // The text on the simulated PC clipboard once it equals `want`, or whatever is there
    // when the deadline passes.
    static std::optional<std::string> wait_clipboard_text(const std::string& want, std::chrono::milliseconds within) {
        std::optional<std::string> got;
        const auto until = Clock::now() + within;
        do {
            got.reset();
            if (auto item = read_clipboard())
                if (auto* text = std::get_if<sv::transfer::ClipboardText>(&*item)) got = text->text;
            if (got == want) return got;
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < until);
        return got;
    }

    TemporaryHostRoot root_{"sv-e2e-clipboard"};
    const HostEnvironment& env_ = root_.env;
    fs::path clipboard_file_;
};

TEST_F(ClipboardE2e, TextsGoBothWaysOnceAndNeverEchoBack) {
    HostProcess host(PROGRAM, host_args(), env_);
    ASSERT_TRUE(host.started());
    auto [client, facts] = join_streaming(host, "e2e-clipboard", START_TIMEOUT);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(facts->clipboard_sink) << "the host says it has a clipboard";

    // 5,000 bytes in five chunks, shuffled with one repeated and one lost until resent.
    std::string text;
    for (int i = 0; text.size() < 5000; ++i) text += "line " + std::to_string(i) + " of the client's text\n";
    text.resize(5000);
    ClipboardPeer peer;
    ClipboardSendPlan plan;
    plan.order = {3, 0, 4, 0, 1, 2};
    plan.held_back = {2};
    ASSERT_TRUE(send_clipboard_text(*client, peer, 77, text, plan)) << host.out();
    EXPECT_EQ(wait_clipboard_text(text, 10s), std::optional<std::string>(text));

    // The console's copy reaches the client as UTF-8 and is acknowledged.
    host.write("copy h\xc3\xa9llo\n");
    EXPECT_EQ(receive_clipboard_texts(*client, peer, 1, 10s), std::vector<std::string>{"h\xc3\xa9llo"});
    EXPECT_TRUE(host.wait_for_output("Clipboard to the client: 5 characters", 5s)) << host.out();

    // The same copy again, and a copy of what the client itself sent: nothing new leaves.
    host.write("copy h\xc3\xa9llo\n");
    host.write("copy " + text.substr(0, text.find('\n')) + "\n");  // not the client's text: sent
    EXPECT_EQ(receive_clipboard_texts(*client, peer, 1, 10s), std::vector<std::string>{"line 0 of the client's text"});
    ClipboardPeer second;
    ASSERT_TRUE(send_clipboard_text(*client, second, 78, "from the phone", {}));
    EXPECT_EQ(wait_clipboard_text("from the phone", 10s), std::optional<std::string>("from the phone"));
    host.write("copy from the phone\n");
    host.write("copy h\xc3\xa9llo\n");  // no longer the last sent: it goes again
    EXPECT_EQ(receive_clipboard_texts(*client, peer, 2, 3s), std::vector<std::string>{"h\xc3\xa9llo"});

    finish_session(host, std::move(client));
}

TEST_F(ClipboardE2e, ImagesLandAsTheirPngAndABitmapWithinTheLimitsOfAnImage) {
    HostProcess host(PROGRAM, host_args(), env_);
    ASSERT_TRUE(host.started());
    auto [client, facts] = join_streaming(host, "e2e-clipboard-images", START_TIMEOUT);
    ASSERT_NE(client, nullptr);

    // A 4K screenshot copied on the device: its PNG byte for byte, and a bitmap whose pixels
    // are the picture's.
    const RgbaImage picture = test::screenshot_like();
    const auto png = rgba_to_png(picture);
    ASSERT_TRUE(png);
    const auto sent = client->wait_file_sent(client->send_file("photo.png", *png, FileOfferKind::InMemory), 60s);
    ASSERT_TRUE(sent) << host.out();
    EXPECT_EQ(sent->state, SendState::done);
    const auto landed = wait_clipboard_png(*png, 20s);
    ASSERT_TRUE(landed) << "the device's PNG is not on the PC clipboard\n" << host.out();
    ASSERT_TRUE(landed->dib) << "no bitmap beside the PNG";
    const auto pixels = dib_to_rgba(*landed->dib);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->width, picture.width);
    EXPECT_EQ(pixels->height, picture.height);
    EXPECT_TRUE(pixels->pixels == picture.pixels) << "the bitmap's pixels differ from the picture's";
    EXPECT_TRUE(host.wait_for_output("Image from the client: " + std::to_string(png->size()) + " bytes", 10s))
        << host.out();

    // The next cases start from an empty clipboard, so that each look at it is quick.
    ASSERT_TRUE(open_clipboard(0));
    EXPECT_TRUE(sv::platform::empty_clipboard());
    sv::platform::close_clipboard();

    // One byte over an image's 64 MiB: the host ends the offer at once, nothing lands.
    const auto refused = client->send_file_from(
        "huge.png", 67'108'865,
        [](std::uint64_t, std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 7); },
        FileOfferKind::InMemory);
    const auto over = client->wait_file_sent(refused, 30s);
    ASSERT_TRUE(over) << host.out();
    EXPECT_EQ(over->state, SendState::declined) << "the host's FileEnd";

    // A few kilobytes declaring 30,000 × 30,000 pixels (3.6 GB decoded): placed as its PNG
    // alone, with the reason in the log, and never decoded.
    const Bytes bomb = test::png_bomb();
    const std::size_t before = host.out().size();
    const auto bombed = client->wait_file_sent(client->send_file("bomb.png", bomb, FileOfferKind::InMemory), 30s);
    ASSERT_TRUE(bombed && bombed->state == SendState::done) << host.out();
    const auto placed = wait_clipboard_png(bomb, 20s);
    ASSERT_TRUE(placed) << host.out();
    EXPECT_FALSE(placed->dib) << "a bitmap was made of the bomb";
    EXPECT_TRUE(host.wait_for_output("placed as PNG only", 15s, before)) << host.out();
    const auto peak = peak_resident_bytes(host.pid());
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, 1024ull * 1024 * 1024) << "peak resident set " << *peak << " bytes";
    std::printf("host peak resident set after the bomb: %.1f MiB\n", static_cast<double>(*peak) / (1 << 20));

    // The clipboard still works: a text after all this arrives.
    ClipboardPeer peer;
    ASSERT_TRUE(send_clipboard_text(*client, peer, 90, "still here", {}));
    EXPECT_EQ(wait_clipboard_text("still here", 10s), std::optional<std::string>("still here"));

    finish_session(host, std::move(client));
}

std::vector<std::string> record_lines(const fs::path& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// Another program owns the PC clipboard and its thread takes no messages, so the writer's
// EmptyClipboard waits for it: that holds back the client's item and nothing else. Pings,
// input and another device's stream start are answered as before; the item is logged as
// failed after the writer's bound; a paste meanwhile is acknowledged at once and injects its
// keys after its 250 ms, a key typed after it coming after them; once the owner answers, the
// item lands.
TEST_F(ClipboardE2e, AnOwnerThatDoesNotAnswerHoldsUpTheItemAndNotTheSession) {
    namespace in = sv::proto::input;
    namespace sim = sv::platform::clipboard_sim;
    const fs::path record = env_.root / "input-record.txt";
    root_.env.extra.push_back("SORVALA_INPUT_RECORD=" + record.string());
    HostProcess host(PROGRAM, host_args(), env_);
    ASSERT_TRUE(host.started());
    auto [client, facts] = join_streaming(host, "e2e-clipboard-hung-owner", START_TIMEOUT);
    ASSERT_NE(client, nullptr);
    const auto round_trip = [&] {
        const auto sent = Clock::now();
        EXPECT_TRUE(client->ping_pong(5s));
        return Clock::now() - sent;
    };
    Clock::duration usual{};
    for (int i = 0; i < 5; ++i) usual = std::max(usual, round_trip());

    sim::put_as_hung_program({{sv::platform::kCfUnicodeText, {'x', 0, 0, 0}}}, false);
    ClipboardPeer peer;
    const auto sent_at = Clock::now();
    ASSERT_TRUE(send_clipboard_text(*client, peer, 41, "held up", {})) << host.out();
    for (int i = 0; i < 5; ++i) EXPECT_LT(round_trip(), std::max<Clock::duration>(10 * usual, 200ms));
    ASSERT_TRUE(client->send_input({in::Key{0x62, true}, in::Key{0x62, false}}));
    EXPECT_TRUE(client->wait_input_acknowledged(2s));
    const auto typed = [&](std::string_view line) {
        const auto lines = record_lines(record);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    const auto until_typed = Clock::now() + 5s;
    while (!typed("unicode down 0x0062") && Clock::now() < until_typed) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(typed("unicode down 0x0062")) << "input goes on while the clipboard hangs";

    const auto failed = host.wait_for_output("Clipboard: the clipboard did not answer within 1000 ms", 15s);
    ASSERT_TRUE(failed) << host.out();
    EXPECT_GE(Clock::now() - sent_at, 1s);
    EXPECT_EQ(sim::waits_for_hung_owner(), 0u) << "this process never waited: the host's writer did";

    // A paste of that item while the writer still waits.
    const std::size_t before = record_lines(record).size();
    const auto pasted_at = Clock::now();
    ASSERT_TRUE(client->send_input({in::Paste{0, 41}}));
    // The paste is acknowledged before its keys go (they wait for the writer, not the
    // session), a key sent meanwhile comes after them, and a Ping is answered.
    EXPECT_TRUE(client->wait_input_acknowledged(2s));
    EXPECT_EQ(record_lines(record).size(), before) << "the acknowledgement waited for the paste keys";
    ASSERT_TRUE(client->send_input({in::Key{0x63, true}, in::Key{0x63, false}}));
    EXPECT_LT(round_trip(), std::max<Clock::duration>(10 * usual, 200ms));
    std::optional<Clock::time_point> keys_at;
    const std::vector<std::string> expected{"key down vk 0xa2 scan 0x1d", "key down vk 0x56 scan 0x2f",
                                            "key up vk 0x56 scan 0x2f",   "key up vk 0xa2 scan 0x1d",
                                            "unicode down 0x0063",        "unicode up 0x0063"};
    std::vector<std::string> after;
    const auto until_keys = Clock::now() + 10s;
    while (after.size() < expected.size() && Clock::now() < until_keys) {
        const auto lines = record_lines(record);
        after.assign(lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())), lines.end());
        if (!keys_at && !after.empty()) keys_at = Clock::now();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(after, expected);
    ASSERT_TRUE(keys_at);
    EXPECT_GE(*keys_at - pasted_at, 250ms) << "the paste keys wait for the writer's 250 ms";

    // Another device's stream start, still while the writer waits, is answered at once.
    const auto port = host.wait_for_port(1s);
    ASSERT_TRUE(port);
    std::string error;
    auto second = sv::testclient::TestClient::open(sv::testclient::SocketAddress::loopback_v4(*port),
                                                   *sv::testclient::ClientIdentity::generate(), {}, &error);
    ASSERT_NE(second, nullptr) << error;
    ASSERT_TRUE(reached_decision(second->handshake(10s), sv::testclient::ClientState::approved));
    ASSERT_EQ(second->wait_pairing_decision(15s), std::optional<bool>(true));
    ASSERT_TRUE(second->ping_pong(5s));
    sv::testclient::StreamOptions stream;
    stream.screen_width = 320;
    stream.screen_height = 180;
    const auto asked = Clock::now();
    ASSERT_TRUE(second->request_stream(stream));
    EXPECT_TRUE(second->wait_for<sv::proto::HostFacts>(5s));
    EXPECT_LT(Clock::now() - asked, std::max<Clock::duration>(10 * usual, 200ms));
    EXPECT_TRUE(second->wait_for<sv::proto::StreamFormat>(30s));
    client.reset();

    // The owner answers: the writer goes on and the client's text lands.
    sim::hung_owner_answers();
    EXPECT_EQ(wait_clipboard_text("held up", 10s), std::optional<std::string>("held up"));
    EXPECT_TRUE(host.wait_for_output("Clipboard: the item from the client was written after all", 10s)) << host.out();
    finish_session(host, std::move(second));
}

}  // namespace
}  // namespace sorvala::e2e
