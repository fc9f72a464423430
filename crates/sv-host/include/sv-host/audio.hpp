// The audio stream to the client. Written only by audio.cpp.
#pragma once

#include "sv-host/audio_stream.hpp"

namespace sv::host {

struct AudioState {
    // The session's client has switched audio on (and the program offers an audio control).
    bool audio_on = false;
    // The Opus encoder, made by the first block sent and kept for the server's life, and the
    // packet counter numbering every AudioPacket of the server's life from 1.
    AudioStream stream;
};

}  // namespace sv::host
