// The Windows.Graphics.Capture interfaces the capture calls, declared by hand: mingw-w64 10
// ships no header for them, and the version-12 header declares only the session interfaces
// and does not mix with version 10's. Each interface mirrors its declaration in the Windows
// SDK header named beside it: the IID, then every vtable slot in order (slots the capture does
// not call are declared too, so that later slots keep their place). WinRT interfaces derive
// from IInspectable (their own methods start at slot 6), the two interop interfaces and the
// two delegates from IUnknown (slot 3). `boolean` is one byte.
#pragma once

#include <dxgi.h>
#include <inspectable.h>
#include <unknwn.h>
#include <windows.h>

#include <cstdint>

#include "sv-platform/graphics_capture.hpp"

namespace sv::platform::wgc_abi {

struct SizeInt32 {
    INT32 Width;
    INT32 Height;
};
struct TimeSpan {
    INT64 Duration;  // 100-nanosecond units
};
struct EventRegistrationToken {
    INT64 value;
};

inline constexpr INT32 PIXEL_FORMAT_B8G8R8A8_UINT_NORMALIZED = 87;  // DirectXPixelFormat

struct IDirect3D11CaptureFramePool;
struct IGraphicsCaptureItem;
struct IGraphicsCaptureSession;
struct IDirect3D11CaptureFrame;
struct IDirect3DDevice;
struct IDirect3DSurface;

// windows.graphics.capture.h: TypedEventHandler<Direct3D11CaptureFramePool, IInspectable>.
// The IID is WinRT's parameterised IID of
// pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};rc(Windows.Graphics.Capture.Direct3D11CaptureFramePool;{24eb6d22-1975-422e-82e7-780dbd8ddf24});cinterface(IInspectable)):
// SHA-1 over the namespace 11f47ad5-7b73-42c0-abae-878b1e16adee and that signature, as a
// version-5 name-based UUID.
inline constexpr GUID IID_FRAME_ARRIVED_HANDLER = {
    0x51a947f7, 0x79cf, 0x5a3e, {0xa3, 0xa5, 0x12, 0x89, 0xcf, 0xa6, 0xdf, 0xe8}};
struct IFrameArrivedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IDirect3D11CaptureFramePool* sender, IInspectable* args) = 0;
};

// windows.graphics.capture.h: TypedEventHandler<GraphicsCaptureItem, IInspectable>, the IID of
// pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};rc(Windows.Graphics.Capture.GraphicsCaptureItem;{79c3f95b-31f7-4ec2-a464-632ef5d30760});cinterface(IInspectable))
// by the same derivation.
inline constexpr GUID IID_CLOSED_HANDLER = {
    0xe9c610c0, 0xa68c, 0x5bd9, {0x80, 0x21, 0x85, 0x89, 0x34, 0x6e, 0xee, 0xe2}};
struct IClosedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IGraphicsCaptureItem* sender, IInspectable* args) = 0;
};

// windows.graphics.capture.h
inline constexpr GUID IID_IGRAPHICS_CAPTURE_ITEM = {
    0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};
struct IGraphicsCaptureItem : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Closed(IClosedHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) = 0;
};

// windows.graphics.capture.interop.h
inline constexpr GUID IID_IGRAPHICS_CAPTURE_ITEM_INTEROP = {
    0x3628e81b, 0x3cac, 0x4c60, {0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56}};
struct IGraphicsCaptureItemInterop : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void** result) = 0;
};

// windows.graphics.capture.h
inline constexpr GUID IID_IGRAPHICS_CAPTURE_SESSION = {
    0x814e42a9, 0xf70f, 0x4ad7, {0x93, 0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d}};
struct IGraphicsCaptureSession : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

// windows.graphics.capture.h
inline constexpr GUID IID_IGRAPHICS_CAPTURE_SESSION2 = {
    0x2c39ae40, 0x7d2e, 0x5044, {0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e}};
struct IGraphicsCaptureSession2 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};

// windows.graphics.capture.h
inline constexpr GUID IID_IGRAPHICS_CAPTURE_SESSION3 = {
    0xf2cdd966, 0x22ae, 0x5ea1, {0x95, 0x96, 0x3a, 0x28, 0x93, 0x44, 0xc3, 0xbe}};
struct IGraphicsCaptureSession3 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
};

// windows.graphics.capture.h (Windows 11 24H2 and later; older systems answer E_NOINTERFACE).
// MinUpdateInterval's TimeSpan is passed by value, in a register like the INT64 it holds.
inline constexpr GUID IID_IGRAPHICS_CAPTURE_SESSION5 = {
    0x67c0ea62, 0x1f85, 0x5061, {0x92, 0x5a, 0x23, 0x9b, 0xe0, 0xac, 0x09, 0xcb}};
struct IGraphicsCaptureSession5 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_MinUpdateInterval(TimeSpan* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MinUpdateInterval(TimeSpan value) = 0;
};

// AsyncInfo.idl: the status side of every WinRT operation, reached by QueryInterface. Its own
// copy here, in this namespace, beside mingw-w64's global one, which the program never includes.
inline constexpr GUID IID_IASYNC_INFO = {0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr INT32 ASYNC_STATUS_COMPLETED = 1;  // AsyncStatus: Started 0, Completed 1, Canceled 2, Error 3
inline constexpr INT32 ASYNC_STATUS_ERROR = 3;
struct IAsyncInfo : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* status) = 0;  // AsyncStatus
    virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error_code) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

struct IAccessOperation;

// windows.graphics.capture.h: AsyncOperationCompletedHandler<AppCapabilityAccessStatus>, the IID of
// pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};enum(Windows.Security.Authorization.AppCapabilityAccess.AppCapabilityAccessStatus;i4))
// by the same derivation as the event handlers'.
inline constexpr GUID IID_ACCESS_COMPLETED_HANDLER = {
    0x6ea0f2e9, 0xbc97, 0x58e8, {0xa3, 0xa6, 0xc8, 0x29, 0xb9, 0xe5, 0xf2, 0xaa}};
struct IAccessCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IAccessOperation* operation, INT32 status) = 0;  // AsyncStatus
};

// windows.graphics.capture.h: IAsyncOperation<AppCapabilityAccessStatus>, the IID of
// pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};enum(Windows.Security.Authorization.AppCapabilityAccess.AppCapabilityAccessStatus;i4)).
inline constexpr GUID IID_ACCESS_OPERATION = {
    0x827caf42, 0x5fe6, 0x5b5b, {0x84, 0xce, 0xc4, 0x48, 0x34, 0x13, 0x4d, 0x3d}};
struct IAccessOperation : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IAccessCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IAccessCompletedHandler** handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResults(INT32* result) = 0;  // AppCapabilityAccessStatus
};

// windows.graphics.capture.h (build 20348 and later): the statics of GraphicsCaptureAccess.
inline constexpr GUID IID_IGRAPHICS_CAPTURE_ACCESS_STATICS = {
    0x743ed370, 0x06ec, 0x5040, {0xa5, 0x8a, 0x90, 0x1f, 0x0f, 0x75, 0x70, 0x95}};
inline constexpr INT32 ACCESS_KIND_BORDERLESS = 0;  // GraphicsCaptureAccessKind: Borderless 0, Programmatic 1
struct IGraphicsCaptureAccessStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(INT32 request, IAccessOperation** operation) = 0;
};

// windows.graphics.capture.h
inline constexpr GUID IID_IGRAPHICS_CAPTURE_SESSION_STATICS = {
    0x2224a540, 0x5974, 0x49aa, {0xb2, 0x32, 0x08, 0x82, 0x53, 0x6f, 0x4c, 0xb5}};
struct IGraphicsCaptureSessionStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE IsSupported(boolean* result) = 0;
};

// windows.graphics.capture.h
inline constexpr GUID IID_IDIRECT3D11_CAPTURE_FRAME_POOL = {
    0x24eb6d22, 0x1975, 0x422e, {0x82, 0xe7, 0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24}};
struct IDirect3D11CaptureFramePool : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Recreate(IDirect3DDevice* device, INT32 pixel_format, INT32 buffers,
                                               SizeInt32 size) = 0;
    virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IFrameArrivedHandler* handler,
                                                       EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                           IGraphicsCaptureSession** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** value) = 0;
};

// windows.graphics.capture.h
inline constexpr GUID IID_IDIRECT3D11_CAPTURE_FRAME_POOL_STATICS2 = {
    0x589b103f, 0x6bbc, 0x5df5, {0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5}};
struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IDirect3DDevice* device, INT32 pixel_format, INT32 buffers,
                                                         SizeInt32 size, IDirect3D11CaptureFramePool** result) = 0;
};

// windows.graphics.capture.h
inline constexpr GUID IID_IDIRECT3D11_CAPTURE_FRAME = {
    0xfa50c623, 0x38da, 0x4b32, {0xac, 0xf3, 0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e}};
struct IDirect3D11CaptureFrame : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Surface(IDirect3DSurface** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

// windows.foundation.h
inline constexpr GUID IID_ICLOSABLE = {0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};
struct IClosable : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// windows.graphics.directx.direct3d11.h
inline constexpr GUID IID_IDIRECT3D_DEVICE = {
    0xa37624ab, 0x8d5f, 0x4650, {0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70}};
struct IDirect3DDevice : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

// windows.graphics.directx.direct3d11.h
inline constexpr GUID IID_IDIRECT3D_SURFACE = {
    0x0bf4a146, 0x13c1, 0x4694, {0xbe, 0xe3, 0x7a, 0xbf, 0x15, 0xea, 0xf5, 0x86}};
struct IDirect3DSurface : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Description(void* value) = 0;  // Direct3DSurfaceDescription, unused
};

// windows.graphics.directx.direct3d11.interop.h
inline constexpr GUID IID_IDIRECT3D_DXGI_INTERFACE_ACCESS = {
    0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};
struct IDirect3DDxgiInterfaceAccess : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** p) = 0;
};

// windows.graphics.directx.direct3d11.interop.h: the WinRT device over a DXGI device
// (exported by d3d11.dll).
extern "C" HRESULT WINAPI CreateDirect3D11DeviceFromDXGIDevice(::IDXGIDevice* dxgi_device,
                                                               ::IInspectable** graphics_device);

// objidlbase.h
inline constexpr GUID IID_IAGILE_OBJECT = {
    0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

inline constexpr const wchar_t* CLASS_GRAPHICS_CAPTURE_ITEM = L"Windows.Graphics.Capture.GraphicsCaptureItem";
inline constexpr const wchar_t* CLASS_FRAME_POOL = L"Windows.Graphics.Capture.Direct3D11CaptureFramePool";
inline constexpr const wchar_t* CLASS_GRAPHICS_CAPTURE_SESSION = L"Windows.Graphics.Capture.GraphicsCaptureSession";
inline constexpr const wchar_t* CLASS_GRAPHICS_CAPTURE_ACCESS = L"Windows.Graphics.Capture.GraphicsCaptureAccess";

// The borderless request of wgc_request_borderless_access over statics already obtained from
// the activation factory; the Windows side's tests call it over stand-ins.
HRESULT request_borderless_access(IGraphicsCaptureAccessStatics* statics, WgcAccessHandler when_done);

}  // namespace sv::platform::wgc_abi
