// The audio stream: the client switches the PC's audio capture, whose blocks leave Opus-encoded.
//
// The Opus encoder is not in the server yet: audio blocks are dropped.
#include "sv-host/server.hpp"

namespace sv::host {

void HostServer::handle_audio_enable(bool enabled) {
    const bool want = enabled && io_.audio != nullptr;
    if (want == audio_.audio_on) return;
    audio_.audio_on = want;
    if (io_.audio) io_.audio->set_enabled(want);
    // The pending samples of the audio encoder are emptied and its state reset here once the
    // server holds one.
}

void HostServer::encode_audio_block(std::span<const float>) {}

void HostServer::switch_audio_off() {
    if (!audio_.audio_on) return;
    audio_.audio_on = false;
    if (io_.audio) io_.audio->set_enabled(false);
}

}  // namespace sv::host
