// The capture interface: what a picture source offers the server, the records that cross it,
// and the set-once callback holder through which frames and capture events leave a source.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sv-platform/expected.hpp"
#include "sv-platform/picture_memory.hpp"
#include "sv-proto/wire.hpp"

namespace sv::capture {

// One display as the client sees it (name, id, width, height).
using DisplayInfo = sv::proto::DisplayInfo;

// The host clock as the capture side reads it: nanoseconds since the host clock's origin.
// The application hands in its own clock, e.g. `[] { return host_clock_now().as_nanos(); }`.
using HostClockNs = std::function<std::uint64_t()>;

// What the server asks a source to deliver.
struct CaptureRequest {
    std::uint32_t display_id = 0;  // as listed by the source's displays()
    std::uint32_t width = 0;       // even, at least 2
    std::uint32_t height = 0;      // even, at least 2
    std::uint32_t fps = 0;         // the session's frame rate
    bool show_cursor = false;      // false when the client draws the cursor itself
    bool full_chroma = false;      // the session negotiated 4:4:4; no source reads it

    friend bool operator==(const CaptureRequest&, const CaptureRequest&) = default;
};

// Storage for pictures: large ones in memory the system backs with large pages where it can,
// since the encode sink reads every frame whole on another thread.
template <class T>
struct PictureAllocator {
    using value_type = T;
    PictureAllocator() = default;
    template <class U>
    PictureAllocator(const PictureAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(sv::platform::allocate_picture_memory(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { sv::platform::free_picture_memory(p, n * sizeof(T)); }
    template <class U>
    friend bool operator==(const PictureAllocator&, const PictureAllocator<U>&) noexcept {
        return true;
    }
};

// The pixels of a CPU frame: BGRA rows packed tightly, width x height x 4 bytes.
using PixelBuffer = std::vector<std::uint8_t, PictureAllocator<std::uint8_t>>;

// A captured picture in CPU memory (the synthetic source).
struct CpuFrame {
    std::shared_ptr<const PixelBuffer> pixels;
    std::uint64_t frame_index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t timestamp_ns = 0;  // host clock at capture
};

// A pooled GPU texture held by a frame. The GPU port derives its pooled B8G8R8A8 texture from
// this; the pool reuses a texture only once no frame holds it any more.
struct TextureRef {
    virtual ~TextureRef() = default;
};

// How a captured picture lies in its texture: the clockwise turn that shows it as the display
// does. Desktop Duplication hands out a turned display's image in the output's own orientation.
enum class PictureRotation : std::uint8_t {
    None = 0,
    Clockwise90 = 1,  // the texture's top-left corner is the picture's top-right
    Half = 2,
    Clockwise270 = 3,  // the texture's top-left corner is the picture's bottom-left
};

// A captured picture in a pooled texture on the capture device.
struct TextureFrame {
    std::shared_ptr<const TextureRef> texture;
    std::uint32_t content_width = 0;  // size of the picture inside the texture, in the texture's axes
    std::uint32_t content_height = 0;
    std::uint32_t target_width = 0;  // the requested size in force at delivery
    std::uint32_t target_height = 0;
    std::uint64_t timestamp_ns = 0;  // host clock at capture
    PictureRotation rotation = PictureRotation::None;
};

// One captured picture in either form. Copies share the picture; dropping the last copy
// releases the buffer or texture for reuse. Consumers outside the encode sinks look only at
// width(), height() and timestamp_ns().
class CaptureFrame {
public:
    CaptureFrame(CpuFrame frame) : form_(std::move(frame)) {}
    CaptureFrame(TextureFrame frame) : form_(std::move(frame)) {}

    // The delivered size: the picture size of a CPU frame, the target size of a texture frame.
    std::uint32_t width() const noexcept;
    std::uint32_t height() const noexcept;
    std::uint64_t timestamp_ns() const noexcept;

    // The form this frame has, or null for the other one.
    const CpuFrame* cpu() const noexcept { return std::get_if<CpuFrame>(&form_); }
    const TextureFrame* texture() const noexcept { return std::get_if<TextureFrame>(&form_); }

private:
    std::variant<CpuFrame, TextureFrame> form_;
};

// Why a capture, a frame sink or an encoder could not start: a text meant for people, which
// the server passes on as the stream's failure. No caller branches on it, so there is no code.
struct CaptureError {
    std::string text;
};

// A failed start, for `return capture_failure("no display 3");`.
inline sv::unexpected<CaptureError> capture_failure(std::string text) {
    return sv::unexpected(CaptureError{std::move(text)});
}

// The outcome of a start: nothing, or why it failed.
using StartResult = sv::expected<void, CaptureError>;

// A picture source, driven by the capture's start thread (capture_start.hpp), never under the
// server's lock: a start may wait for the window manager and the driver. None of the operations
// waits for a capture thread or calls a callback slot itself; frames arrive later on the
// source's threads.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual std::vector<DisplayInfo> displays() = 0;
    virtual StartResult start(const CaptureRequest& request) = 0;
    // Once stop returns, the stopped capture starts no further delivery to the frame slot and
    // sends no capture-event text.
    virtual void stop() = 0;
};

// A shared holder of at most one callback taking a T. It is created empty and set at most
// once; once set, testing and calling take no lock. The callback is published with release
// and read with acquire, and stays in place (immutable) until the slot is destroyed.
template <class T>
class CallbackSlot {
public:
    using Callback = std::function<void(T)>;

    CallbackSlot() = default;
    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;
    ~CallbackSlot() { delete callback_.load(std::memory_order_acquire); }

    // Fills the slot. A second set, or an empty callback, is refused: false, and the callback
    // given is dropped.
    bool set(Callback callback) {
        if (!callback) return false;
        auto fresh = std::make_unique<const Callback>(std::move(callback));
        const Callback* expected = nullptr;
        if (!callback_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
            return false;
        }
        fresh.release();
        return true;
    }

    bool is_set() const noexcept { return callback_.load(std::memory_order_acquire) != nullptr; }

    // Calls the callback with the value when the slot is set and answers whether it did;
    // otherwise the value is dropped.
    bool call(T value) const {
        const Callback* callback = callback_.load(std::memory_order_acquire);
        if (callback == nullptr) return false;
        (*callback)(std::move(value));
        return true;
    }

private:
    std::atomic<const Callback*> callback_{nullptr};
};

using FrameSlot = CallbackSlot<CaptureFrame>;
using CaptureEventSlot = CallbackSlot<std::string>;

}  // namespace sv::capture
