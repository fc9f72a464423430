// Shared pieces of the program's tests: a host server without sockets around fakes of its
// PC side, so that the application object and the hooks run against the real server.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sv-capture/capture.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-host/event_channel.hpp"
#include "sv-host/handle.hpp"
#include "sv-host/server.hpp"

namespace sorvala::test {

class NoCapture final : public sv::capture::CaptureSource {
public:
    std::vector<sv::capture::DisplayInfo> displays() override { return {{"Only", 1, 1920, 1080}}; }
    sv::capture::StartResult start(const sv::capture::CaptureRequest&) override {
        return sv::capture::StartResult::success();
    }
    void stop() override {}
};

class NoVideo final : public sv::capture::VideoBackend {
public:
    std::vector<sv::proto::Choice> supported_choices() override { return {sv::proto::Choice::yuv420()}; }
    std::uint64_t split_count_for(std::uint32_t, std::uint32_t) override { return 1; }
    std::optional<sv::capture::CaptureLimit> capture_limit() override { return std::nullopt; }
    sv::capture::SpawnResult spawn_encoder(const sv::capture::EncoderSpawnRequest&) override {
        return sv::capture::SpawnResult::failure("no encoder in this test");
    }
};

class MemoryRegistry final : public sv::host::PairedDeviceRegistry {
public:
    bool is_paired(const sv::host::Array32&) override { return false; }
    std::optional<std::string> name_of(const sv::host::Array32&) override { return std::nullopt; }
    void add(const sv::host::Array32&, const std::string&) override {}
    void remove(const sv::host::Array32&) override {}
};

// A host server with its HostHandle but no socket: operations run, the flush sends nothing,
// and the events reach `events`.
struct SocketlessServer {
    std::shared_ptr<sv::host::HostHandle> handle;
    sv::host::HostEventReceiver events;

    SocketlessServer() {
        sv::host::HostConfig config;
        config.is_local = &sv::host::is_local_network_address;
        sv::host::HostInterfaces io;
        io.capture = std::make_unique<NoCapture>();
        io.video = std::make_unique<NoVideo>();
        io.paired = std::make_unique<MemoryRegistry>();
        io.keys = std::make_unique<sv::host::SystemKeyProvider>();
        auto [sender, receiver] = sv::host::HostEventChannel::create();
        events = std::move(receiver);
        handle = std::make_shared<sv::host::HostHandle>(&sv::host::host_clock_now,
                                                        sv::host::new_host_server(std::move(config), std::move(io)),
                                                        std::nullopt, std::nullopt, std::move(sender));
    }

    // Reads the server under its lock.
    template <class F>
    auto read(F&& f) {
        std::lock_guard lock(handle->server_mutex());
        return f(handle->server_unlocked());
    }

    // Every event queued so far.
    std::vector<sv::host::HostEvent> drain() {
        std::vector<sv::host::HostEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return out;
    }
};

// Polls `predicate` every 5 ms until it holds or `timeout` has passed.
template <class P>
bool eventually(P&& predicate, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate();
}

}  // namespace sorvala::test
