// The test client's clipboard steps against a running host, shared by the end-to-end tests of
// the Linux program and of the Windows program under Wine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sv-testclient/client.hpp"
#include "sv-testclient/clipboard_peer.hpp"

namespace sorvala::e2e {

// Sends the client's text by `plan` and its resends until the host acknowledges it; true
// once acknowledged within the deadline. No acknowledgement may come while a held-back chunk
// has not been sent yet.
inline bool send_clipboard_text(sv::testclient::TestClient& client, sv::testclient::ClipboardPeer& peer,
                                std::uint32_t id, const std::string& text,
                                const sv::testclient::ClipboardSendPlan& plan) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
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

// Takes the host's chunks (acknowledging complete items) until `want` texts are complete or
// the time is over; the texts complete by then.
inline std::vector<std::string> receive_clipboard_texts(sv::testclient::TestClient& client,
                                                        sv::testclient::ClipboardPeer& peer, std::size_t want,
                                                        std::chrono::milliseconds within) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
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

}  // namespace sorvala::e2e
