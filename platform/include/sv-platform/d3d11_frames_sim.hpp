// The simulation's D3D11VA device contexts (Linux builds only). Linux's FFmpeg has no D3D11VA,
// so d3d11va_device_context_new makes a context of the simulation's own: a real AVBufferRef
// that holds one reference to the device and the lock pair set on it, as FFmpeg's does, and
// that only these calls read. Frame pools are never made here.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "sv-platform/d3d11_frames.hpp"
#include "sv-platform/gpu.hpp"

namespace sv::platform::d3d11_frames_sim {

// What a device context was made with.
struct MadeContext {
    D3d11Device* device = nullptr;
    ContextLock* lock = nullptr;
};

// Every device context made since the last reset, live or freed, oldest first.
std::vector<MadeContext> made_contexts();
// Device contexts not yet freed.
std::size_t live_contexts();
void reset();

// One call on the device's immediate context made the way FFmpeg makes its own: between the
// context's lock and unlock callbacks.
void context_call(AVBufferRef* device_context, const std::function<void()>& call);

}  // namespace sv::platform::d3d11_frames_sim
