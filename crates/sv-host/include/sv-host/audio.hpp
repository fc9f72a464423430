// The audio stream to the client. Written only by audio.cpp.
#pragma once

#include <cstdint>

namespace sv::host {

struct AudioState {
    bool audio_on = false;
    std::uint32_t audio_sequence = 0;
    // (the AudioStream of audio_stream.hpp joins here)
};

}  // namespace sv::host
