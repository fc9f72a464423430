// The host's PC-side interfaces that the end-to-end tests do not exercise: input is taken
// and ignored, no file is ever received, and the paired devices live in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sv-capture/capture.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-host/interfaces.hpp"

namespace sv::testclient::stand_in {

// Handlers with empty bodies and no fields: events arriving from a client leave no trace, so a
// test cannot observe input through this sink.
class IgnoredInput final : public host::InputSink {
public:
    bool input_allowed() override { return true; }
    void handle_event(const proto::InputEvent&, const host::DisplayGeometry&) override {}
    void paste() override {}
    void release_all() override {}
    void display_geometry(const host::DisplayGeometry&) override {}
};

// Holds no state, so the calls may come in any order and each gives the same refusal for every id
// and size, zero bytes included.
class RefusedDownloads final : public host::DownloadSink {
public:
    bool has_room(std::uint64_t) override { return false; }
    bool begin(std::uint32_t, const std::string&, std::uint8_t, std::uint64_t) override { return false; }
    bool write_at(std::uint32_t, std::uint64_t, proto::ByteView) override { return false; }
    std::pair<bool, std::uint64_t> finish(std::uint32_t) override { return {false, 0}; }
    void discard(std::uint32_t) override {}
    std::optional<std::string> finished_path(std::uint32_t) override { return std::nullopt; }
};

// A screen that starts and delivers nothing, for tests that are not about pictures.
class StillCapture final : public capture::CaptureSource {
public:
    std::vector<proto::DisplayInfo> displays() override { return {{"Main", 1, 1280, 720}}; }
    // Reports success although nothing starts, so the caller carries on as with a running capture
    // while no frame ever follows.
    capture::StartResult start(const capture::CaptureRequest&) override { return capture::StartResult::success(); }
    void stop() override {}
};

// Encoders that take no frame.
class IdleEncoder final : public capture::EncoderHandle {
public:
    capture::SubmitOutcome submit_frame(const capture::CaptureFrame&, std::uint32_t, std::uint32_t, std::uint64_t,
                                        std::uint8_t) override {
        // The same answer for every frame, the first included, so a caller must cope with an
        // encoder that never accepts one.
        return capture::SubmitOutcome::NotTaken;
    }
    void set_bitrate(std::uint32_t) override {}
    void set_fps(std::uint32_t) override {}
    void frame_feedback(std::uint32_t) override {}
    std::uint32_t handle_value() const override { return 0; }
};

class IdleVideo final : public capture::VideoBackend {
public:
    std::vector<proto::Choice> supported_choices() override { return {proto::Choice::yuv420()}; }
    std::uint64_t split_count_for(std::uint32_t, std::uint32_t) override { return 1; }
    std::optional<capture::CaptureLimit> capture_limit() override { return std::nullopt; }
    capture::SpawnResult spawn_encoder(const capture::EncoderSpawnRequest&) override {
        // Each call makes a new encoder and hands its ownership over in the result; the backend
        // keeps no pointer to it.
        return capture::SpawnResult::success(std::make_unique<IdleEncoder>());
    }
};

// The paired devices in memory, starting with the one given.
class KnownDevices final : public host::PairedDeviceRegistry {
public:
    // Starts empty, so every key counts as unpaired until add() is called.
    KnownDevices() = default;
    KnownDevices(const crypto::Array32& key, std::string name) { devices_.emplace(key, std::move(name)); }
    bool is_paired(const crypto::Array32& k) override {
        std::lock_guard lock(mutex_);
        return devices_.count(k) != 0;
    }
    std::optional<std::string> name_of(const crypto::Array32& k) override {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(k);
        // The name is copied into the result while the lock is still held, so it stays valid if
        // another thread removes the device right afterwards.
        return it == devices_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void add(const crypto::Array32& k, const std::string& n) override {
        std::lock_guard lock(mutex_);
        // emplace leaves an existing entry alone: adding a key as "A" and then as "B" keeps "A". A
        // new name needs remove() first.
        devices_.emplace(k, n);
    }
    void remove(const crypto::Array32& k) override {
        std::lock_guard lock(mutex_);
        devices_.erase(k);
    }

private:
    // Guards devices_ in every method. It is not recursive, so a method holding it must not call
    // another one of this class.
    std::mutex mutex_;
    std::map<crypto::Array32, std::string> devices_;
};

}  // namespace sv::testclient::stand_in
