// The audio stream: the client switches the PC's audio capture, whose blocks leave
// Opus-encoded as numbered AudioPackets for the approved session peer.
#include "sv-host/server.hpp"

namespace sv::host {

void HostServer::handle_audio_enable(bool enabled) {
    const bool want = enabled && io_.audio != nullptr;
    if (want == audio_.audio_on) return;
    audio_.audio_on = want;
    if (io_.audio) io_.audio->set_enabled(want);
    if (!want) audio_.stream.reset();
}

void HostServer::encode_audio_block(std::span<const float> samples) {
    if (!audio_.audio_on || !approved_session_peer()) return;
    const SocketAddress to = *session_.session_peer;
    audio_.stream.encode_block(samples, [&](const proto::WireMessage& packet) { send_message(to, packet); });
}

void HostServer::switch_audio_off() {
    if (!audio_.audio_on) return;
    audio_.audio_on = false;
    if (io_.audio) io_.audio->set_enabled(false);
    // The part-frame still waiting belongs to this session (perhaps to another device's
    // sound): the next session starts clean, as after the client's own switch-off.
    audio_.stream.reset();
}

}  // namespace sv::host
