// End to end: the real sorvala-host program (--synthetic --console) over loopback with the
// project's test client, the PC clipboard being the simulated clipboard in a file that this
// test opens too. Client texts land on that clipboard; the console's `copy` reaches the
// client, once, and never as the echo of what the client sent.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app_e2e_client.hpp"
#include "clipboard/access.hpp"
#include "sv-testclient/clipboard_peer.hpp"

#ifndef SORVALA_HOST_PATH
#error "SORVALA_HOST_PATH must name the program under test"
#endif

namespace sorvala::e2e {
namespace {

using sv::testclient::ClipboardPeer;
using sv::testclient::ClipboardSendPlan;
using sv::testclient::TestClient;
using Clock = std::chrono::steady_clock;

const fs::path PROGRAM = SORVALA_HOST_PATH;
constexpr auto START_TIMEOUT = 30s;  // the encoder probe runs first, slowly under sanitizers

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

    // Sends the client's text by `plan` and its resends until the host acknowledges it; true
    // once acknowledged within the deadline. No acknowledgement may come while a held-back
    // chunk has not been sent yet.
    static bool send_text(TestClient& client, ClipboardPeer& peer, std::uint32_t id, const std::string& text,
                          const ClipboardSendPlan& plan) {
        for (const auto& c : peer.start_text(id, text, plan, Clock::now())) client.send(c);
        if (!plan.held_back.empty()) {
            const auto early = client.wait_for<sv::proto::ClipboardAck>(200ms);
            EXPECT_FALSE(early.has_value()) << "acknowledged before every chunk was sent";
        }
        const auto until = Clock::now() + 15s;
        while (Clock::now() < until) {
            for (const auto& c : peer.due_resends(Clock::now())) client.send(c);
            if (const auto ack = client.wait_for<sv::proto::ClipboardAck>(50ms)) {
                peer.on_ack(ack->item_id);
                if (peer.acknowledged(id)) return true;
            }
        }
        return false;
    }

    // Takes the host's chunks (acknowledging complete items) until `want` texts are complete
    // or the time is over; the texts complete by then.
    static std::vector<std::string> receive_texts(TestClient& client, ClipboardPeer& peer, std::size_t want,
                                                  std::chrono::milliseconds within) {
        std::vector<std::string> texts;
        const auto until = Clock::now() + within;
        while (texts.size() < want && Clock::now() < until) {
            const auto chunk = client.wait_for<sv::proto::ClipboardChunk>(50ms);
            if (!chunk) continue;
            if (const auto ack = peer.on_chunk(*chunk)) client.send(*ack);
            for (auto& [id, text] : peer.take_texts()) texts.push_back(std::move(text));
        }
        return texts;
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
    ASSERT_TRUE(send_text(*client, peer, 77, text, plan)) << host.out();
    EXPECT_EQ(wait_clipboard_text(text, 10s), std::optional<std::string>(text));

    // The console's copy reaches the client as UTF-8 and is acknowledged.
    host.write("copy h\xc3\xa9llo\n");
    EXPECT_EQ(receive_texts(*client, peer, 1, 10s), std::vector<std::string>{"h\xc3\xa9llo"});
    EXPECT_TRUE(host.wait_for_output("Clipboard to the client: 5 characters", 5s)) << host.out();

    // The same copy again, and a copy of what the client itself sent: nothing new leaves.
    host.write("copy h\xc3\xa9llo\n");
    host.write("copy " + text.substr(0, text.find('\n')) + "\n");  // not the client's text: sent
    EXPECT_EQ(receive_texts(*client, peer, 1, 10s), std::vector<std::string>{"line 0 of the client's text"});
    ClipboardPeer second;
    ASSERT_TRUE(send_text(*client, second, 78, "from the phone", {}));
    EXPECT_EQ(wait_clipboard_text("from the phone", 10s), std::optional<std::string>("from the phone"));
    host.write("copy from the phone\n");
    host.write("copy h\xc3\xa9llo\n");  // no longer the last sent: it goes again
    EXPECT_EQ(receive_texts(*client, peer, 2, 3s), std::vector<std::string>{"h\xc3\xa9llo"});

    finish_session(host, std::move(client));
}

}  // namespace
}  // namespace sorvala::e2e
