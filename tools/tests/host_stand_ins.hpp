// The host's PC-side interfaces that the end-to-end tests do not exercise: input is taken
// and ignored, no file is ever received, and the paired devices live in memory.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sv-host/interfaces.hpp"

namespace sv::testclient::stand_in {

class IgnoredInput final : public host::InputSink {
public:
    bool input_allowed() override { return true; }
    void handle_event(const proto::InputEvent&, const host::DisplayGeometry&) override {}
    void paste() override {}
    void release_all() override {}
    void display_geometry(const host::DisplayGeometry&) override {}
};

class RefusedDownloads final : public host::DownloadSink {
public:
    bool has_room(std::uint64_t) override { return false; }
    bool begin(std::uint32_t, const std::string&, std::uint8_t, std::uint64_t) override { return false; }
    bool write_at(std::uint32_t, std::uint64_t, proto::ByteView) override { return false; }
    std::pair<bool, std::uint64_t> finish(std::uint32_t) override { return {false, 0}; }
    void discard(std::uint32_t) override {}
    std::optional<std::string> finished_path(std::uint32_t) override { return std::nullopt; }
};

// The paired devices in memory, starting with the one given.
class KnownDevices final : public host::PairedDeviceRegistry {
public:
    KnownDevices() = default;
    KnownDevices(const crypto::Array32& key, std::string name) { devices_.emplace(key, std::move(name)); }
    bool is_paired(const crypto::Array32& k) override {
        std::lock_guard lock(mutex_);
        return devices_.count(k) != 0;
    }
    std::optional<std::string> name_of(const crypto::Array32& k) override {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(k);
        return it == devices_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void add(const crypto::Array32& k, const std::string& n) override {
        std::lock_guard lock(mutex_);
        devices_.emplace(k, n);
    }
    void remove(const crypto::Array32& k) override {
        std::lock_guard lock(mutex_);
        devices_.erase(k);
    }

private:
    std::mutex mutex_;
    std::map<crypto::Array32, std::string> devices_;
};

}  // namespace sv::testclient::stand_in
