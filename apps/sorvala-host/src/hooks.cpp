#include "hooks.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace sorvala {

sv::host::NetworkFacts synthetic_network_facts() {
    sv::host::NetworkFacts facts;
    facts.wake_macs.push_back({0x02, 0x53, 0x56, 0x00, 0x00, 0x01});
    facts.wake_on_lan_on = false;
    return facts;
}

std::pair<std::uint16_t, std::uint16_t> synthetic_cursor_position(float seconds) {
    const float a = 0.8f * seconds;
    const float x = 960.0f + 400.0f * std::cos(a);
    const float y = 540.0f + 300.0f * std::sin(a);
    auto to_u16 = [](float v) { return static_cast<std::uint16_t>(std::clamp(v, 0.0f, 65535.0f)); };
    return {to_u16(x), to_u16(y)};
}

void SyntheticCursor::set_active(bool on, const ServerHandle& server) {
    const bool was = running_.exchange(on);
    if (!on || was) return;
    if (server) server->set_cursor_shape(SHAPE_ID, 0, 0, default_cursor_png());
    {
        std::lock_guard lock(mutex_);
        ++alive_;
    }
    // A thread that cannot be started is a fault the host does not survive.
    std::thread([self = shared_from_this(), weak = std::weak_ptr<sv::host::HostHandle>(server)] {
        self->thread_body(weak);
    }).detach();
}

void SyntheticCursor::thread_body(std::weak_ptr<sv::host::HostHandle> server) {
    const auto t0 = std::chrono::steady_clock::now();
    while (running_.load()) {
        ServerHandle strong = server.lock();
        if (!strong) break;
        const float t = std::chrono::duration<float>(std::chrono::steady_clock::now() - t0).count();
        const auto [x, y] = synthetic_cursor_position(t);
        strong->update_cursor_position(SHAPE_ID, x, y, true);
        strong.reset();
        std::this_thread::sleep_for(PERIOD);
    }
    std::lock_guard lock(mutex_);
    --alive_;
    changed_.notify_all();
}

std::size_t SyntheticCursor::threads_alive() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

bool SyntheticCursor::wait_until_stopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return alive_ == 0; });
}

std::string encoder_label(std::uint8_t input_kind, sv::media::EncoderBackend backend) {
    if (input_kind == INPUT_KIND_NONE) return "no";
    std::string label(sv::media::backend_encoder_name(backend));
    label += input_kind == INPUT_KIND_TEXTURE ? " (D3D11)" : " (memory)";
    return label;
}

}  // namespace sorvala
