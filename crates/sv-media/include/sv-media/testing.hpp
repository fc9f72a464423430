// Hooks for tests only; nothing in the program reaches them.
#pragma once

#include <optional>
#include <string>

#include "sv-media/encoder.hpp"

namespace sv::media::testing {

// Makes an FFmpeg backend resolve to another encoder name (for instance "libx265", a software
// HEVC encoder, in place of a hardware one this machine lacks); nullopt restores the own name.
// Set it before opening encoders; it is read at every open.
void set_encoder_name_override(EncoderBackend backend, std::optional<std::string> name);

// Sets one override for the life of the object, then restores that backend's own name.
class EncoderNameOverride {
public:
    EncoderNameOverride(EncoderBackend backend, std::string name) : backend_(backend) {
        set_encoder_name_override(backend, std::move(name));
    }
    ~EncoderNameOverride() { set_encoder_name_override(backend_, std::nullopt); }
    EncoderNameOverride(const EncoderNameOverride&) = delete;
    EncoderNameOverride& operator=(const EncoderNameOverride&) = delete;

private:
    EncoderBackend backend_;
};

// Forgets the backends noted as hung (note_backend_hung), which are left out for the life of
// the process otherwise.
void forget_hung_backends();
// Forgets them when it goes, at the end of a test that made one hang.
struct HungBackendsForgottenAtEnd {
    HungBackendsForgottenAtEnd() = default;
    HungBackendsForgottenAtEnd(const HungBackendsForgottenAtEnd&) = delete;
    HungBackendsForgottenAtEnd& operator=(const HungBackendsForgottenAtEnd&) = delete;
    ~HungBackendsForgottenAtEnd() { forget_hung_backends(); }
};

}  // namespace sv::media::testing
