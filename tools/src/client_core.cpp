#include "sv-testclient/client_core.hpp"

#include <algorithm>

namespace sv::testclient {

namespace {

constexpr std::uint32_t MAX_DECISION_RESENDS = 240;  // a pending request lives three minutes on the host

bool all_zero(const crypto::Array32& key) {
    std::uint8_t acc = 0;
    for (auto b : key) acc |= b;
    return acc == 0;
}

// Compares without an early exit, so the time taken says nothing about where they differ.
bool same_bytes(const crypto::Array32& a, const crypto::Array32& b) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

const char* to_string(ClientState state) noexcept {
    switch (state) {
        case ClientState::idle:
            return "idle";
        case ClientState::awaiting_host_hello:
            return "awaiting HostHello";
        case ClientState::awaiting_host_nonce:
            return "awaiting HostNonce";
        case ClientState::awaiting_decision:
            return "awaiting the pairing decision";
        case ClientState::approved:
            return "approved";
        case ClientState::refused:
            return "refused";
        case ClientState::failed:
            return "failed";
    }
    return "?";
}

ClientCore::ClientCore(ClientIdentity identity, ClientConfig config, Clock::time_point now)
    : identity_(std::move(identity)),
      config_(std::move(config)),
      origin_(now),
      video_(config_.receiver),
      files_(config_.files) {}

bool ClientCore::begin_handshake(Clock::time_point now) {
    ephemeral_.reset();
    for (int attempt = 0; attempt < 8 && !ephemeral_; ++attempt) {
        auto pair = crypto::generate_key_pair();
        if (!pair.failed) ephemeral_ = std::move(pair);
    }
    if (!ephemeral_) {
        fail("the system random source failed");
        return false;
    }
    ephemeral_public_ = ephemeral_->public_key;
    state_ = ClientState::awaiting_host_hello;
    failure_.clear();
    host_identity_.reset();
    already_paired_ = false;
    pairing_code_.reset();
    early_decision_.reset();
    keys_.reset();
    window_.reset();
    send_counter_.emplace();
    streaming_ = false;
    host_goodbye_ = false;
    keyframe_wanted_ = false;
    rtt_.reset();
    video_ = VideoReceiver(config_.receiver);
    inbox_.clear();

    proto::ClientHello hello;
    hello.client_identity_key = identity_.public_key;
    hello.client_ephemeral_key = ephemeral_public_;
    hello.device_name = config_.device_name;
    handshake_sendings_ = 0;
    queue_handshake(hello);
    last_handshake_at_ = now;
    return true;
}

void ClientCore::queue_handshake(const proto::HandshakeMessage& m) {
    last_handshake_ = proto::encode_handshake(m);
    outgoing_.push_back(*last_handshake_);
    handshake_sendings_ += 1;
}

void ClientCore::fail(std::string why) {
    state_ = ClientState::failed;
    failure_ = std::move(why);
    ephemeral_.reset();
    streaming_ = false;
}

void ClientCore::on_datagram(proto::ByteView datagram, Clock::time_point now) {
    counters_.datagrams_received += 1;
    if (state_ == ClientState::failed || state_ == ClientState::idle) return;
    if (proto::is_sealed_datagram(datagram)) {
        if (!window_) {
            counters_.unexpected_handshake += 1;
            return;
        }
        on_sealed(datagram.subspan(4), now);
        return;
    }
    auto message = proto::decode_handshake(datagram);
    if (!message) {
        counters_.undecodable += 1;
        return;
    }
    if (auto* hello = std::get_if<proto::HostHello>(&*message)) {
        on_host_hello(*hello, now);
    } else if (auto* nonce = std::get_if<proto::HostNonce>(&*message)) {
        on_host_nonce(*nonce, now);
    } else {
        counters_.unexpected_handshake += 1;
    }
}

void ClientCore::on_host_hello(const proto::HostHello& hello, Clock::time_point now) {
    if (state_ != ClientState::awaiting_host_hello || !ephemeral_) {
        counters_.unexpected_handshake += 1;  // a repeated answer to a resent hello
        return;
    }
    if (all_zero(hello.host_identity_key) || all_zero(hello.host_ephemeral_key)) {
        fail("the host sent no keys");
        return;
    }
    if (config_.expected_host_key && !same_bytes(*config_.expected_host_key, hello.host_identity_key)) {
        fail("the host's identity key is not the expected one");
        return;
    }
    crypto::TranscriptKeys transcript;
    transcript.client_identity_key = identity_.public_key;
    transcript.client_ephemeral_key = ephemeral_public_;
    transcript.host_identity_key = hello.host_identity_key;
    transcript.host_ephemeral_key = hello.host_ephemeral_key;
    auto keys = crypto::derive_session_keys(transcript, identity_.secret, ephemeral_->secret, crypto::Role::client);
    ephemeral_.reset();  // the secret is wiped with the pair
    if (!keys) {
        fail("the host's keys are unusable");
        return;
    }
    keys_ = *keys;
    window_.emplace(keys_->host_to_client_key);
    host_identity_ = hello.host_identity_key;
    commitment_ = hello.commitment;
    already_paired_ = hello.already_paired;

    if (already_paired_) {
        // A paired device skips the nonce exchange: a nonce would raise a new request.
        state_ = ClientState::approved;
        last_handshake_.reset();
        return;
    }
    if (!crypto::fill_random(client_nonce_)) {
        fail("the system random source failed");
        return;
    }
    state_ = ClientState::awaiting_host_nonce;
    handshake_sendings_ = 0;
    queue_handshake(proto::ClientNonce{client_nonce_});
    last_handshake_at_ = now;
}

void ClientCore::on_host_nonce(const proto::HostNonce& nonce, Clock::time_point now) {
    if (state_ != ClientState::awaiting_host_nonce) {
        counters_.unexpected_handshake += 1;  // the answer to a resent nonce
        return;
    }
    auto expected = crypto::commitment(nonce.host_nonce, keys_->transcript);
    if (!same_bytes(expected, commitment_)) {
        fail("the host's nonce does not match its commitment");
        return;
    }
    pairing_code_ = crypto::pairing_code(keys_->transcript, client_nonce_, nonce.host_nonce).str();
    state_ = ClientState::awaiting_decision;
    last_handshake_at_ = now;
    handshake_sendings_ = 0;
    if (early_decision_) {
        bool accepted = *early_decision_;
        early_decision_.reset();
        state_ = accepted ? ClientState::approved : ClientState::refused;
        last_handshake_.reset();
        if (accepted && config_.confirm_approval_with_ping) send(proto::Ping{}, now);
    }
}

void ClientCore::on_sealed(proto::ByteView body, Clock::time_point now) {
    auto plain = crypto::open_datagram(*window_, body);
    if (!plain) {
        counters_.sealed_rejected += 1;
        return;
    }
    auto message = proto::decode_message(*plain);
    if (!message) {
        counters_.undecodable += 1;
        return;
    }
    on_message(std::move(*message), now);
}

void ClientCore::on_message(proto::WireMessage&& message, Clock::time_point now) {
    auto code = proto::message_code(message);
    counters_.received_by_code[code] += 1;

    if (auto* fragment = std::get_if<proto::VideoFragment>(&message)) {
        video_.on_fragment(*fragment, now);
        return;
    }
    if (auto* packet = std::get_if<proto::AudioPacket>(&message)) {
        audio_.on_packet(packet->audio_seq, packet->opus, now);
        return;
    }
    if (code >= 17 && code <= 20 && files_.on_message(message, now)) {
        flush_files(now);
        return;
    }
    if (auto* decision = std::get_if<proto::PairingDecision>(&message)) {
        if (state_ == ClientState::awaiting_decision) {
            state_ = decision->accepted ? ClientState::approved : ClientState::refused;
            last_handshake_.reset();
            if (decision->accepted && config_.confirm_approval_with_ping) send(proto::Ping{}, now);
        } else if (state_ == ClientState::awaiting_host_nonce) {
            early_decision_ = decision->accepted;
        }
    } else if (std::holds_alternative<proto::Goodbye>(message)) {
        host_goodbye_ = true;
        streaming_ = false;
    } else if (auto* report = std::get_if<proto::HostReport>(&message)) {
        auto now_us = micros(now);
        if (report->echo_time != 0 && report->echo_time <= now_us)
            rtt_ = std::chrono::microseconds(now_us - report->echo_time);
        input_.on_report(report->last_input_seq);
    } else if (auto* chunk = std::get_if<proto::CursorShapeChunk>(&message)) {
        shapes_.on_chunk(*chunk);
    } else if (auto* update = std::get_if<proto::CursorUpdate>(&message)) {
        if (auto request = shapes_.on_update(*update, now)) send(*request, now);
    }
    inbox_.push_back(std::move(message));
    while (inbox_.size() > config_.inbox_limit) {
        inbox_.pop_front();
        counters_.inbox_dropped += 1;
    }
}

std::uint64_t ClientCore::micros(Clock::time_point now) const {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - origin_).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0));
}

std::uint64_t ClientCore::next_client_time(Clock::time_point now) {
    // Strictly increasing, so the host takes every report as newer than the one before.
    last_client_time_ = std::max(micros(now), last_client_time_ + 1);
    return last_client_time_;
}

bool ClientCore::send(const proto::WireMessage& message, Clock::time_point now) {
    if (!keys_ || state_ == ClientState::failed) return false;
    auto plain = proto::encode_message(message);
    outgoing_.push_back(crypto::seal_datagram(keys_->client_to_host_key, send_counter_->next(), plain));
    counters_.sealed_sent += 1;
    if (std::holds_alternative<proto::StreamRequest>(message)) {
        if (!streaming_) next_report_at_ = now + config_.report_interval;
        streaming_ = true;
        host_goodbye_ = false;
    } else if (std::holds_alternative<proto::Goodbye>(message)) {
        streaming_ = false;
    }
    return true;
}

void ClientCore::send_report(Clock::time_point now) {
    auto iv = video_.take_interval();
    proto::ReceiverReport r;
    r.client_time = next_client_time(now);
    r.value_2 = static_cast<std::uint32_t>(std::min<std::uint64_t>(video_.stats().frames_complete, UINT32_MAX));
    r.value_3 = iv.frames_completed;
    r.value_4 = iv.frames_abandoned;
    r.needs_keyframe = iv.needs_keyframe || keyframe_wanted_;
    keyframe_wanted_ = false;
    r.fragments_expected = iv.fragments_expected;
    r.fragments_lost = iv.fragments_lost;
    r.delay_ms = iv.delay_ms.value_or(0);
    r.bytes_received = iv.bytes_received;
    if (rtt_) {
        auto ms = (rtt_->count() + 999) / 1000;
        r.rtt_ms = static_cast<std::uint16_t>(std::min<std::int64_t>(ms, 65535));
        r.needs_full_keyframe = false;
    }
    if (send(r, now)) counters_.reports_sent += 1;
}

void ClientCore::on_timer(Clock::time_point now) {
    switch (state_) {
        case ClientState::awaiting_host_hello:
        case ClientState::awaiting_host_nonce:
            if (now - last_handshake_at_ >= config_.handshake_resend && last_handshake_) {
                if (handshake_sendings_ >= config_.handshake_attempts) {
                    fail("no answer from the host");
                    return;
                }
                outgoing_.push_back(*last_handshake_);
                handshake_sendings_ += 1;
                last_handshake_at_ = now;
            }
            return;
        case ClientState::awaiting_decision:
            if (now - last_handshake_at_ >= config_.decision_resend && last_handshake_ &&
                handshake_sendings_ < MAX_DECISION_RESENDS) {
                outgoing_.push_back(*last_handshake_);
                handshake_sendings_ += 1;
                last_handshake_at_ = now;
            }
            return;
        case ClientState::approved:
            break;
        default:
            return;
    }
    if (auto batch = input_.due(now)) send(*batch, now);
    files_.on_timer(now);
    flush_files(now);
    if (!streaming_) return;
    if (config_.request_missing) {
        for (auto& req : video_.due_requests(now)) {
            if (send(proto::MissingFragments{req.frame_number, std::move(req.indexes)}, now))
                counters_.missing_requests_sent += 1;
        }
    }
    if (config_.send_reports && now >= next_report_at_) {
        send_report(now);
        next_report_at_ = now + config_.report_interval;
    }
}

Clock::time_point ClientCore::next_deadline(Clock::time_point now) const {
    switch (state_) {
        case ClientState::awaiting_host_hello:
        case ClientState::awaiting_host_nonce:
            return last_handshake_at_ + config_.handshake_resend;
        case ClientState::awaiting_decision:
            return last_handshake_at_ + config_.decision_resend;
        case ClientState::approved: {
            // Unacknowledged input is looked at often; InputSender decides when to resend.
            auto t = input_.all_acknowledged() ? Clock::time_point::max() : now + std::chrono::milliseconds(10);
            if (streaming_) {
                if (config_.send_reports) t = std::min(t, next_report_at_);
                if (config_.request_missing && video_.frames_in_progress() > 0)
                    t = std::min(t, now + config_.receiver.request_delay);
            }
            if (auto files = files_.next_deadline(now)) t = std::min(t, *files);
            return t;
        }
        default:
            return Clock::time_point::max();
    }
}

bool ClientCore::send_input(std::span<const proto::InputEvent> events, Clock::time_point now) {
    if (!keys_ || state_ == ClientState::failed) return false;
    return send(input_.queue(events, now), now);
}

void ClientCore::flush_files(Clock::time_point now) {
    for (auto& m : files_.take_outgoing()) send(m, now);
}

std::vector<proto::Bytes> ClientCore::take_outgoing() {
    std::vector<proto::Bytes> out;
    out.swap(outgoing_);
    return out;
}

std::optional<proto::WireMessage> ClientCore::take_message(proto::MessageCode code) {
    auto it = std::find_if(inbox_.begin(), inbox_.end(),
                           [code](const proto::WireMessage& m) { return proto::message_kind(m) == code; });
    if (it == inbox_.end()) return std::nullopt;
    proto::WireMessage out = std::move(*it);
    inbox_.erase(it);
    return out;
}

std::size_t ClientCore::received_count(proto::MessageCode code) const noexcept {
    const std::size_t i = proto::code_byte(code);
    return i < counters_.received_by_code.size() ? counters_.received_by_code[i] : 0;
}

}  // namespace sv::testclient
