// Windows.Graphics.Capture, passed straight through over the hand-declared interfaces. The two
// event delegates and the access request's completion are small COM objects of ours that hold
// the host's handler and answer IUnknown, IAgileObject and their own IID, so the system may
// call them on any thread. Each Invoke catches every exception of the handler and answers a
// failure instead: the system calls them on threads of its own pool, where an exception that
// left our method would end the process.
#include "sv-platform/graphics_capture.hpp"

#include <d3d11.h>
#include <roapi.h>
#include <winstring.h>

#include <atomic>
#include <cwchar>
#include <utility>

#include "graphics_capture_interfaces.hpp"

namespace sv::platform {
namespace {

namespace abi = wgc_abi;

// Captures a monitor: an item names what to capture, a frame pool holds the buffers, and a session
// joins the two and delivers frames. The frame handler is best added before wgc_session_start;
// when it is called, it takes a frame from the pool and reads its time, size and texture. Objects
// leave as opaque pointers carrying one reference. Closing stops an object's work while releasing
// drops the reference, so an owner does both. Factory lookups need an initialized Windows Runtime,
// which is the caller's to provide.
template <class To, class From>
To* as(From* object) {
    return reinterpret_cast<To*>(object);
}

template <class T>
void release_unknown(T* object) noexcept {
    if (object != nullptr) reinterpret_cast<IUnknown*>(object)->Release();
}

// Fetches the static interface of a runtime class. The iid must be that of T, since the result is
// stored through an untyped pointer. On a Windows without the class this fails, and the callers
// pass the failure on.
template <class T>
HRESULT factory(const wchar_t* class_name, REFIID iid, T** out) {
    *out = nullptr;
    HSTRING_HEADER header{};
    HSTRING name = nullptr;
    // The reference copies nothing: it lives in header and points at class_name, so both must
    // outlast it, and it is not to be deleted.
    HRESULT hr = WindowsCreateStringReference(class_name, static_cast<UINT32>(wcslen(class_name)), &header, &name);
    if (FAILED(hr)) return hr;
    return RoGetActivationFactory(name, iid, reinterpret_cast<void**>(out));
}

// A delegate of ours: answers IUnknown, IAgileObject and its own IID with itself, so that the
// system may call it on any thread, and goes when the last reference does.
template <class Derived, class Interface>
class Delegate : public Interface {
public:
    explicit Delegate(const GUID& iid) : iid_(iid) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        // IAgileObject has no methods of its own; answering it only declares that the pointer
        // needs no marshaling, so the same pointer serves.
        if (IsEqualGUID(riid, __uuidof(IUnknown)) || IsEqualGUID(riid, iid_) ||
            IsEqualGUID(riid, abi::IID_IAGILE_OBJECT)) {
            *out = static_cast<Interface*>(this);
            // COM hands out every interface with a reference added, which the asker releases.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // fetch_add gives the count before the change, hence the plus one.
    ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count comes from the subtraction itself, not from a second read, so exactly one
        // thread sees zero and deletes.
        const ULONG left = references_.fetch_sub(1) - 1;
        // Deleted as Derived, so that the derived members, the handler among them, are destroyed
        // too.
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

private:
    // Starts at one, the creator's reference, which the creator drops after registering the
    // delegate.
    std::atomic<ULONG> references_{1};
    GUID iid_;
};

// Shares ownership of the host's handler, which therefore stays alive while the event, or a call
// in progress, still refers to the delegate.
class FrameDelegate final : public Delegate<FrameDelegate, abi::IFrameArrivedHandler> {
public:
    explicit FrameDelegate(std::shared_ptr<WgcFrameArrivedHandler> handler)
        : Delegate(abi::IID_FRAME_ARRIVED_HANDLER), handler_(std::move(handler)) {}
    HRESULT STDMETHODCALLTYPE Invoke(abi::IDirect3D11CaptureFramePool* sender, IInspectable*) override {
        try {
            // The pool is lent for the call with no reference added, so the handler must not
            // release it.
            return handler_->invoke(as<WgcFramePool>(sender));
        } catch (...) {
            // Works only inside the catch block, where the exception is still the current one.
            return hresult_of_current_exception();
        }
    }

private:
    std::shared_ptr<WgcFrameArrivedHandler> handler_;
};

// Passes on that the captured item is gone, for instance a monitor that was unplugged. The sender
// is dropped, so the handler has to know which item it watches.
class ClosedDelegate final : public Delegate<ClosedDelegate, abi::IClosedHandler> {
public:
    explicit ClosedDelegate(std::shared_ptr<WgcClosedHandler> handler)
        : Delegate(abi::IID_CLOSED_HANDLER), handler_(std::move(handler)) {}
    HRESULT STDMETHODCALLTYPE Invoke(abi::IGraphicsCaptureItem*, IInspectable*) override {
        try {
            return handler_->invoke();
        } catch (...) {
            return hresult_of_current_exception();
        }
    }

private:
    std::shared_ptr<WgcClosedHandler> handler_;
};

// The completion of the access request. It holds the operation until it has finished, so that
// the answer is read from a live object whoever else lets go of it.
class AccessDelegate final : public Delegate<AccessDelegate, abi::IAccessCompletedHandler> {
public:
    // Takes over the caller's reference to the operation without adding one.
    AccessDelegate(WgcAccessHandler handler, abi::IAccessOperation* operation)
        : Delegate(abi::IID_ACCESS_COMPLETED_HANDLER), handler_(std::move(handler)), operation_(operation) {}
    // Finds an operation only if neither Invoke nor forget_operation has taken it.
    ~AccessDelegate() { release_unknown(operation_.exchange(nullptr)); }

    HRESULT STDMETHODCALLTYPE Invoke(abi::IAccessOperation* operation, INT32 status) override {
        // The exchange claims the operation: of several calls only the first gets a pointer, so
        // the handler runs at most once.
        abi::IAccessOperation* held = operation_.exchange(nullptr);
        if (held == nullptr) return S_OK;  // told already
        // Falls back on the held operation when the system names none.
        if (operation == nullptr) operation = held;
        WgcAccessOutcome outcome;
        outcome.status = static_cast<WgcAsyncStatus>(status);
        // Results exist only after completion. The code says whether GetResults worked, so it has
        // to be read before access. A canceled operation enters neither branch and reports its
        // status alone.
        if (status == abi::ASYNC_STATUS_COMPLETED) {
            INT32 result = 0;
            outcome.code = operation->GetResults(&result);
            outcome.access = static_cast<WgcAccessStatus>(result);
        } else if (status == abi::ASYNC_STATUS_ERROR) {
            abi::IAsyncInfo* info = nullptr;
            // The reason for an error sits on a separate interface. The code ends up as the
            // failure to get that interface, the failure to read it, or the operation's own error.
            outcome.code = operation->QueryInterface(abi::IID_IASYNC_INFO, reinterpret_cast<void**>(&info));
            if (SUCCEEDED(outcome.code) && info != nullptr) {
                // Stands in should the read succeed without writing a code.
                HRESULT code = E_FAIL;
                const HRESULT read = info->get_ErrorCode(&code);
                outcome.code = FAILED(read) ? read : code;
                info->Release();
            }
        }
        HRESULT answer = S_OK;
        // Caught here so that the release below also happens when the handler throws.
        try {
            handler_(outcome);
        } catch (...) {
            answer = hresult_of_current_exception();
        }
        // Comes last, because operation may be this very pointer.
        held->Release();
        return answer;
    }

    // Lets go of the operation when it will never call.
    void forget_operation() noexcept { release_unknown(operation_.exchange(nullptr)); }

private:
    WgcAccessHandler handler_;
    // The operation keeps the delegate through put_Completed while the delegate keeps the
    // operation, a cycle that would leak both. Emptying this member, in Invoke or
    // forget_operation, breaks it. It is atomic because Invoke may run on another thread.
    std::atomic<abi::IAccessOperation*> operation_;
};

// Close ends the object's work but leaves the caller's reference in place, so wgc_release is still
// due. The reference from QueryInterface is dropped whatever Close answers.
template <class Object>
HRESULT close_object(Object* object) {
    if (object == nullptr) return E_POINTER;
    abi::IClosable* closable = nullptr;
    HRESULT hr = object->QueryInterface(abi::IID_ICLOSABLE, reinterpret_cast<void**>(&closable));
    if (FAILED(hr)) return hr;
    hr = closable->Close();
    closable->Release();
    return hr;
}

}  // namespace

// A Windows without the class gives a failure, not false, and *supported is then left unwritten.
// Callers have to look at the result first.
HResult wgc_is_supported(bool* supported) {
    if (supported == nullptr) return E_POINTER;
    abi::IGraphicsCaptureSessionStatics* statics = nullptr;
    HRESULT hr = factory(abi::CLASS_GRAPHICS_CAPTURE_SESSION, abi::IID_IGRAPHICS_CAPTURE_SESSION_STATICS, &statics);
    if (FAILED(hr)) return hr;
    boolean result = 0;
    hr = statics->IsSupported(&result);
    statics->Release();
    if (FAILED(hr)) return hr;
    *supported = result != 0;
    return S_OK;
}

HResult wgc_create_item_for_monitor(MonitorHandle monitor, WgcItem** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    abi::IGraphicsCaptureItemInterop* interop = nullptr;
    // The item's own factory also offers this interop interface, which accepts a desktop monitor
    // handle.
    HRESULT hr = factory(abi::CLASS_GRAPHICS_CAPTURE_ITEM, abi::IID_IGRAPHICS_CAPTURE_ITEM_INTEROP, &interop);
    if (FAILED(hr)) return hr;
    abi::IGraphicsCaptureItem* item = nullptr;
    hr = interop->CreateForMonitor(reinterpret_cast<HMONITOR>(monitor), abi::IID_IGRAPHICS_CAPTURE_ITEM,
                                   reinterpret_cast<void**>(&item));
    interop->Release();
    if (FAILED(hr)) return hr;
    *out = as<WgcItem>(item);
    return S_OK;
}

// The size at this moment; a change of display mode changes it.
HResult wgc_item_size(WgcItem* item, WgcSize* size) {
    if (item == nullptr || size == nullptr) return E_POINTER;
    abi::SizeInt32 s{};
    const HRESULT hr = as<abi::IGraphicsCaptureItem>(item)->get_Size(&s);
    if (FAILED(hr)) return hr;
    *size = WgcSize{s.Width, s.Height};
    return S_OK;
}

// The result tells only whether the request was set up. The answer goes to when_done, possibly on
// another thread and possibly before this call returns.
HResult wgc_request_borderless_access(WgcAccessHandler when_done) {
    if (!when_done) return E_POINTER;
    abi::IGraphicsCaptureAccessStatics* statics = nullptr;
    HRESULT hr = factory(abi::CLASS_GRAPHICS_CAPTURE_ACCESS, abi::IID_IGRAPHICS_CAPTURE_ACCESS_STATICS, &statics);
    if (FAILED(hr)) return hr;
    hr = abi::request_borderless_access(statics, std::move(when_done));
    statics->Release();
    return hr;
}

// Free-threaded means the calling thread needs no dispatcher queue and the frame event comes on a
// worker thread. The buffers limit how many frames can be out at once: with 2, holding two
// unclosed frames stops new ones.
HResult wgc_create_free_threaded_pool(WinrtDevice* device, std::uint32_t pixel_format, std::int32_t buffers,
                                      WgcSize size, WgcFramePool** out) {
    if (device == nullptr || out == nullptr) return E_POINTER;
    *out = nullptr;
    abi::IDirect3D11CaptureFramePoolStatics2* statics = nullptr;
    HRESULT hr = factory(abi::CLASS_FRAME_POOL, abi::IID_IDIRECT3D11_CAPTURE_FRAME_POOL_STATICS2, &statics);
    if (FAILED(hr)) return hr;
    abi::IDirect3D11CaptureFramePool* pool = nullptr;
    hr = statics->CreateFreeThreaded(as<abi::IDirect3DDevice>(device), static_cast<INT32>(pixel_format), buffers,
                                     abi::SizeInt32{size.width, size.height}, &pool);
    statics->Release();
    if (FAILED(hr)) return hr;
    *out = as<WgcFramePool>(pool);
    return S_OK;
}

// Changes buffers, format or size while keeping the pool, its session and its handlers. Needed
// when the content outgrows the buffers, for instance after going from 1920x1080 to 2560x1440.
HResult wgc_pool_recreate(WgcFramePool* pool, WinrtDevice* device, std::uint32_t pixel_format, std::int32_t buffers,
                          WgcSize size) {
    if (pool == nullptr || device == nullptr) return E_POINTER;
    return as<abi::IDirect3D11CaptureFramePool>(pool)->Recreate(as<abi::IDirect3DDevice>(device),
                                                                static_cast<INT32>(pixel_format), buffers,
                                                                abi::SizeInt32{size.width, size.height});
}

// An empty pool is not a failure: the result is S_OK with *out null, so test the pointer too. A
// frame that was taken keeps its buffer until it is closed.
HResult wgc_pool_try_get_next_frame(WgcFramePool* pool, WgcFrame** out) {
    if (pool == nullptr || out == nullptr) return E_POINTER;
    *out = nullptr;
    abi::IDirect3D11CaptureFrame* frame = nullptr;
    const HRESULT hr = as<abi::IDirect3D11CaptureFramePool>(pool)->TryGetNextFrame(&frame);
    if (FAILED(hr)) return hr;
    *out = as<WgcFrame>(frame);
    return S_OK;
}

// The session stays idle until wgc_session_start, which leaves room to set its options.
HResult wgc_pool_create_session(WgcFramePool* pool, WgcItem* item, WgcSession** out) {
    if (pool == nullptr || item == nullptr || out == nullptr) return E_POINTER;
    *out = nullptr;
    abi::IGraphicsCaptureSession* session = nullptr;
    const HRESULT hr =
        as<abi::IDirect3D11CaptureFramePool>(pool)->CreateCaptureSession(as<abi::IGraphicsCaptureItem>(item), &session);
    if (FAILED(hr)) return hr;
    *out = as<WgcSession>(session);
    return S_OK;
}

HResult wgc_pool_add_frame_arrived(WgcFramePool* pool, std::shared_ptr<WgcFrameArrivedHandler> handler,
                                   WgcEventToken* token) {
    if (pool == nullptr || !handler || token == nullptr) return E_POINTER;
    // The count goes from 1 to 2 when the event takes the delegate and back to 1 at the Release
    // below. If adding fails, that same Release deletes the delegate and lets go of the handler.
    auto* delegate = new FrameDelegate(std::move(handler));
    abi::EventRegistrationToken t{};
    const HRESULT hr = as<abi::IDirect3D11CaptureFramePool>(pool)->add_FrameArrived(delegate, &t);
    delegate->Release();  // the event keeps its own reference
    if (FAILED(hr)) return hr;
    *token = t.value;
    return S_OK;
}

// The token must come from this pool. A handler call already under way on another thread may still
// be running when this returns.
HResult wgc_pool_remove_frame_arrived(WgcFramePool* pool, WgcEventToken token) {
    if (pool == nullptr) return E_POINTER;
    return as<abi::IDirect3D11CaptureFramePool>(pool)->remove_FrameArrived(abi::EventRegistrationToken{token});
}

HResult wgc_item_add_closed(WgcItem* item, std::shared_ptr<WgcClosedHandler> handler, WgcEventToken* token) {
    if (item == nullptr || !handler || token == nullptr) return E_POINTER;
    // Counted as in wgc_pool_add_frame_arrived: after the Release, only the event keeps the
    // delegate.
    auto* delegate = new ClosedDelegate(std::move(handler));
    abi::EventRegistrationToken t{};
    const HRESULT hr = as<abi::IGraphicsCaptureItem>(item)->add_Closed(delegate, &t);
    delegate->Release();
    if (FAILED(hr)) return hr;
    *token = t.value;
    return S_OK;
}

// Takes a token given by wgc_item_add_closed for the same item.
HResult wgc_item_remove_closed(WgcItem* item, WgcEventToken token) {
    if (item == nullptr) return E_POINTER;
    return as<abi::IGraphicsCaptureItem>(item)->remove_Closed(abi::EventRegistrationToken{token});
}

HResult wgc_session_set_cursor_capture_enabled(WgcSession* session, bool enabled) {
    if (session == nullptr) return E_POINTER;
    abi::IGraphicsCaptureSession2* session2 = nullptr;
    // Newer session options live on separate interfaces. Where Windows lacks this one the query
    // fails and the session goes on with the cursor drawn, as by default.
    HRESULT hr = as<abi::IGraphicsCaptureSession>(session)->QueryInterface(abi::IID_IGRAPHICS_CAPTURE_SESSION2,
                                                                           reinterpret_cast<void**>(&session2));
    if (FAILED(hr)) return hr;
    hr = session2->put_IsCursorCaptureEnabled(enabled ? 1 : 0);
    session2->Release();
    return hr;
}

// Turning the border off depends on access having been granted, so wgc_request_borderless_access
// comes first.
HResult wgc_session_set_border_required(WgcSession* session, bool required) {
    if (session == nullptr) return E_POINTER;
    abi::IGraphicsCaptureSession3* session3 = nullptr;
    HRESULT hr = as<abi::IGraphicsCaptureSession>(session)->QueryInterface(abi::IID_IGRAPHICS_CAPTURE_SESSION3,
                                                                           reinterpret_cast<void**>(&session3));
    if (FAILED(hr)) return hr;
    hr = session3->put_IsBorderRequired(required ? 1 : 0);
    session3->Release();
    return hr;
}

// Counts in units of 100 ns: about 60 frames a second is 166,667, or 16.67 ms.
HResult wgc_session_set_min_update_interval(WgcSession* session, std::int64_t hundred_ns) {
    if (session == nullptr) return E_POINTER;
    abi::IGraphicsCaptureSession5* session5 = nullptr;
    HRESULT hr = as<abi::IGraphicsCaptureSession>(session)->QueryInterface(abi::IID_IGRAPHICS_CAPTURE_SESSION5,
                                                                           reinterpret_cast<void**>(&session5));
    if (FAILED(hr)) return hr;
    // Guards the call below against a query that succeeds without giving a pointer.
    if (session5 == nullptr) return E_NOINTERFACE;
    hr = session5->put_MinUpdateInterval(abi::TimeSpan{hundred_ns});
    session5->Release();
    return hr;
}

// Frames may arrive on another thread before this returns, so whatever the handler uses must be
// ready.
HResult wgc_session_start(WgcSession* session) {
    if (session == nullptr) return E_POINTER;
    return as<abi::IGraphicsCaptureSession>(session)->StartCapture();
}

// The time is in units of 100 ns. Both outputs are written only after both reads have succeeded,
// so they belong to the same frame or stay unchanged. A content size other than the pool's is the
// sign to call wgc_pool_recreate.
HResult wgc_frame_info(WgcFrame* frame, std::int64_t* system_relative_time, WgcSize* content_size) {
    if (frame == nullptr || system_relative_time == nullptr || content_size == nullptr) return E_POINTER;
    abi::TimeSpan time{};
    HRESULT hr = as<abi::IDirect3D11CaptureFrame>(frame)->get_SystemRelativeTime(&time);
    if (FAILED(hr)) return hr;
    abi::SizeInt32 size{};
    hr = as<abi::IDirect3D11CaptureFrame>(frame)->get_ContentSize(&size);
    if (FAILED(hr)) return hr;
    *system_relative_time = time.Duration;
    *content_size = WgcSize{size.Width, size.Height};
    return S_OK;
}

// Goes from the frame's surface to its DXGI access interface and on to the texture, releasing each
// step once the next has been asked for. The texture is the pool's own buffer, which may be reused
// after the frame is closed, so copy it before that. The reference returned is dropped with
// gpu_release.
HResult wgc_frame_texture(WgcFrame* frame, D3d11Texture** out) {
    if (frame == nullptr || out == nullptr) return E_POINTER;
    *out = nullptr;
    abi::IDirect3DSurface* surface = nullptr;
    HRESULT hr = as<abi::IDirect3D11CaptureFrame>(frame)->get_Surface(&surface);
    if (FAILED(hr)) return hr;
    if (surface == nullptr) return E_POINTER;
    abi::IDirect3DDxgiInterfaceAccess* access = nullptr;
    hr = surface->QueryInterface(abi::IID_IDIRECT3D_DXGI_INTERFACE_ACCESS, reinterpret_cast<void**>(&access));
    surface->Release();
    if (FAILED(hr)) return hr;
    ID3D11Texture2D* texture = nullptr;
    hr = access->GetInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
    access->Release();
    if (FAILED(hr)) return hr;
    *out = as<D3d11Texture>(texture);
    return S_OK;
}

// A null object is an error for the close calls, while the release calls below ignore it.
HResult wgc_close(WgcSession* session) { return close_object(as<abi::IGraphicsCaptureSession>(session)); }
HResult wgc_close(WgcFramePool* pool) { return close_object(as<abi::IDirect3D11CaptureFramePool>(pool)); }
HResult wgc_close(WgcFrame* frame) { return close_object(as<abi::IDirect3D11CaptureFrame>(frame)); }

// Drops the reference alone; sessions, pools and frames should be closed before this.
void wgc_release(WgcItem* object) noexcept { release_unknown(object); }
void wgc_release(WgcFramePool* object) noexcept { release_unknown(object); }
void wgc_release(WgcSession* object) noexcept { release_unknown(object); }
void wgc_release(WgcFrame* object) noexcept { release_unknown(object); }
void wgc_release(WinrtDevice* object) noexcept { release_unknown(object); }

namespace wgc_abi {

// Borrows statics, which the caller still releases. Once the request has started, the operation
// and the delegate hold each other until the answer comes.
HRESULT request_borderless_access(IGraphicsCaptureAccessStatics* statics, WgcAccessHandler when_done) {
    if (statics == nullptr || !when_done) return E_POINTER;
    IAccessOperation* operation = nullptr;
    HRESULT hr = statics->RequestAccessAsync(ACCESS_KIND_BORDERLESS, &operation);
    if (FAILED(hr)) return hr;
    if (operation == nullptr) return E_POINTER;
    // The delegate takes over this reference to the operation. An operation that finished
    // already calls it from put_Completed.
    auto* delegate = new AccessDelegate(std::move(when_done), operation);
    // The operation takes a second reference to the delegate. If Invoke runs inside this call, it
    // has already emptied the delegate's operation by the time put_Completed returns.
    hr = operation->put_Completed(delegate);
    // No answer will come, so the operation is let go here; the Release below then drops the
    // creator's reference.
    if (FAILED(hr)) delegate->forget_operation();
    delegate->Release();
    return hr;
}

}  // namespace wgc_abi
}  // namespace sv::platform
