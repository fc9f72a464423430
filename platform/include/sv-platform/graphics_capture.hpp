// Windows.Graphics.Capture: whether the system supports it, the capture item of a monitor,
// the free-threaded frame pool with its FrameArrived event, the capture session and its
// settings, the frames with their time, content size and texture, and the item's Closed event.
//
// Objects come back with one reference that the caller releases with `wgc_release`. Event
// handlers are called by the system on threads of its own, possibly several at once; the port
// keeps a handler alive while the system holds it.
//
// Here the calls act on a simulated compositor (graphics_capture_sim.hpp) over the monitors of
// displays_sim.hpp: support that can be switched off, two-buffer pools whose frames arrive on
// threads of the simulation, content that can grow before the pool is recreated, Closed when a
// monitor is unplugged. As on Windows, the calls that start with an activation factory fail with
// HR_NOT_INITIALIZED (CO_E_NOTINITIALIZED) on a thread that can reach no COM apartment
// (process_setup.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sv-platform/d3d11_frames.hpp"
#include "sv-platform/displays.hpp"
#include "sv-platform/hresult.hpp"

namespace sv::platform {

struct WinrtDevice;   // IDirect3DDevice: the capture device in its WinRT form
struct WgcItem;       // IGraphicsCaptureItem
struct WgcFramePool;  // IDirect3D11CaptureFramePool
struct WgcSession;    // IGraphicsCaptureSession
struct WgcFrame;      // IDirect3D11CaptureFrame

inline constexpr std::uint32_t WGC_PIXEL_FORMAT_B8G8R8A8 = 87;  // DirectXPixelFormat B8G8R8A8UIntNormalized
inline constexpr HResult HR_CLASS_NOT_REGISTERED = static_cast<HResult>(0x80040154u);  // REGDB_E_CLASSNOTREG
inline constexpr HResult HR_NO_INTERFACE = static_cast<HResult>(0x80004002u);          // E_NOINTERFACE

struct WgcSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const WgcSize&, const WgcSize&) = default;
};

using WgcEventToken = std::int64_t;

// The operation of GraphicsCaptureAccess.RequestAccessAsync: AsyncStatus and
// AppCapabilityAccessStatus, with the values the system gives them.
enum class WgcAsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };
enum class WgcAccessStatus : std::int32_t {
    DeniedBySystem = 0,
    NotDeclaredByApp = 1,
    DeniedByUser = 2,
    UserPromptRequired = 3,
    Allowed = 4,
};
struct WgcAccessOutcome {
    WgcAsyncStatus status = WgcAsyncStatus::Started;
    // Error: the operation's error code; Completed: what reading the result answered.
    HResult code = HR_OK;
    // The answer, when the status is Completed and `code` is a success.
    WgcAccessStatus access = WgcAccessStatus::DeniedBySystem;
};
// Told once, when the operation has finished.
using WgcAccessHandler = std::function<void(const WgcAccessOutcome&)>;

// The handlers the host registers. Their answer goes back to the system.
class WgcFrameArrivedHandler {
public:
    virtual ~WgcFrameArrivedHandler() = default;
    virtual HResult invoke(WgcFramePool* sender) = 0;
};
class WgcClosedHandler {
public:
    virtual ~WgcClosedHandler() = default;
    virtual HResult invoke() = 0;
};

// GraphicsCaptureSession.IsSupported (the statics of "Windows.Graphics.Capture.GraphicsCaptureSession").
HResult wgc_is_supported(bool* supported);
// IGraphicsCaptureItemInterop::CreateForMonitor for IGraphicsCaptureItem; *out stays null
// when the call succeeds without an item.
HResult wgc_create_item_for_monitor(MonitorHandle monitor, WgcItem** out);
HResult wgc_item_size(WgcItem* item, WgcSize* size);
// GraphicsCaptureAccess.RequestAccessAsync(Borderless). Returns at once: `when_done` is told
// the outcome when the operation finishes, on a thread of the system (on this thread, before
// the call returns, when it finished already). When the request cannot be made its failure is
// returned and `when_done` is never called.
HResult wgc_request_borderless_access(WgcAccessHandler when_done);
// Direct3D11CaptureFramePool.CreateFreeThreaded.
HResult wgc_create_free_threaded_pool(WinrtDevice* device, std::uint32_t pixel_format, std::int32_t buffers,
                                      WgcSize size, WgcFramePool** out);
HResult wgc_pool_recreate(WgcFramePool* pool, WinrtDevice* device, std::uint32_t pixel_format, std::int32_t buffers,
                          WgcSize size);
// *out stays null when no frame is ready.
HResult wgc_pool_try_get_next_frame(WgcFramePool* pool, WgcFrame** out);
HResult wgc_pool_create_session(WgcFramePool* pool, WgcItem* item, WgcSession** out);
HResult wgc_pool_add_frame_arrived(WgcFramePool* pool, std::shared_ptr<WgcFrameArrivedHandler> handler,
                                   WgcEventToken* token);
HResult wgc_pool_remove_frame_arrived(WgcFramePool* pool, WgcEventToken token);
HResult wgc_item_add_closed(WgcItem* item, std::shared_ptr<WgcClosedHandler> handler, WgcEventToken* token);
HResult wgc_item_remove_closed(WgcItem* item, WgcEventToken token);
// IsCursorCaptureEnabled (IGraphicsCaptureSession2), IsBorderRequired (IGraphicsCaptureSession3)
// and MinUpdateInterval in 100-nanosecond units (IGraphicsCaptureSession5); HR_NO_INTERFACE
// where the system lacks the interface.
HResult wgc_session_set_cursor_capture_enabled(WgcSession* session, bool enabled);
HResult wgc_session_set_border_required(WgcSession* session, bool required);
HResult wgc_session_set_min_update_interval(WgcSession* session, std::int64_t hundred_ns);
HResult wgc_session_start(WgcSession* session);
// SystemRelativeTime (100-nanosecond units) and ContentSize.
HResult wgc_frame_info(WgcFrame* frame, std::int64_t* system_relative_time, WgcSize* content_size);
// Surface, IDirect3DDxgiInterfaceAccess, GetInterface(ID3D11Texture2D): one texture reference.
HResult wgc_frame_texture(WgcFrame* frame, D3d11Texture** out);
// IClosable::Close.
HResult wgc_close(WgcSession* session);
HResult wgc_close(WgcFramePool* pool);
HResult wgc_close(WgcFrame* frame);

void wgc_release(WgcItem* object) noexcept;
void wgc_release(WgcFramePool* object) noexcept;
void wgc_release(WgcSession* object) noexcept;
void wgc_release(WgcFrame* object) noexcept;
void wgc_release(WinrtDevice* object) noexcept;

}  // namespace sv::platform
