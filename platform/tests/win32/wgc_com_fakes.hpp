// Recording stand-ins at the COM level for the Graphics Capture objects whose calls Wine cannot
// make for real: a capture session with its numbered interfaces, the GraphicsCaptureAccess
// statics and the operation its request returns. They are C-style objects, a vtable of plain
// function pointers each, laid out slot by slot from the Windows SDK's declarations (checked
// below by offset), and independent of the C++ declarations the program calls them through:
// a slot out of place there calls another method here, and the record shows it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sv::platform::wgc_fakes {

// The six slots every WinRT interface starts with: IUnknown's, then IInspectable's.
struct InspectableSlots {
    // The order of the fields is the contract: a caller reaches a method by its position, not by
    // its name. `self` is the interface pointer the caller used, passed as C++ passes `this`.
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void* self, REFIID iid, void** out);
    ULONG(STDMETHODCALLTYPE* AddRef)(void* self);
    ULONG(STDMETHODCALLTYPE* Release)(void* self);
    HRESULT(STDMETHODCALLTYPE* GetIids)(void* self, ULONG* count, IID** iids);
    HRESULT(STDMETHODCALLTYPE* GetRuntimeClassName)(void* self, void** name);
    HRESULT(STDMETHODCALLTYPE* GetTrustLevel)(void* self, int* level);
};

// IGraphicsCaptureSession: StartCapture.
struct SessionSlots {
    // Embedded as the first member, so the six common slots come first and the interface's own
    // methods start at slot 6.
    InspectableSlots base;
    HRESULT(STDMETHODCALLTYPE* StartCapture)(void* self);
};
// IGraphicsCaptureSession2 and 3: a boolean (one byte) property each, getter then setter.
struct BooleanPropertySlots {
    InspectableSlots base;
    // One layout serves both interfaces; they differ in their id and in the name their calls are
    // recorded under.
    HRESULT(STDMETHODCALLTYPE* get)(void* self, unsigned char* value);
    HRESULT(STDMETHODCALLTYPE* put)(void* self, unsigned char value);
};
// IGraphicsCaptureSession5: MinUpdateInterval, a TimeSpan, which travels by value as the
// 64-bit integer it holds.
struct TimeSpanPropertySlots {
    InspectableSlots base;
    HRESULT(STDMETHODCALLTYPE* get)(void* self, std::int64_t* value);
    HRESULT(STDMETHODCALLTYPE* put)(void* self, std::int64_t value);
};
// IGraphicsCaptureAccessStatics: RequestAccessAsync(GraphicsCaptureAccessKind, operation).
struct AccessStaticsSlots {
    InspectableSlots base;
    HRESULT(STDMETHODCALLTYPE* RequestAccessAsync)(void* self, std::int32_t kind, void** operation);
};
// IAsyncOperation<AppCapabilityAccessStatus>.
struct AccessOperationSlots {
    InspectableSlots base;
    // The setter comes before the getter here, the reverse of the property interfaces above, so
    // the two must not be swapped to match them.
    HRESULT(STDMETHODCALLTYPE* put_Completed)(void* self, void* handler);
    HRESULT(STDMETHODCALLTYPE* get_Completed)(void* self, void** handler);
    HRESULT(STDMETHODCALLTYPE* GetResults)(void* self, std::int32_t* result);
};
// IAsyncInfo.
struct AsyncInfoSlots {
    InspectableSlots base;
    HRESULT(STDMETHODCALLTYPE* get_Id)(void* self, std::uint32_t* id);
    HRESULT(STDMETHODCALLTYPE* get_Status)(void* self, std::int32_t* status);
    HRESULT(STDMETHODCALLTYPE* get_ErrorCode)(void* self, HRESULT* code);
    HRESULT(STDMETHODCALLTYPE* Cancel)(void* self);
    HRESULT(STDMETHODCALLTYPE* Close)(void* self);
};
// What the program implements and the operation calls: AsyncOperationCompletedHandler, whose
// Invoke follows IUnknown's three.
struct CompletedHandlerSlots {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void* self, REFIID iid, void** out);
    ULONG(STDMETHODCALLTYPE* AddRef)(void* self);
    ULONG(STDMETHODCALLTYPE* Release)(void* self);
    // `operation` is the interface pointer of the operation that ended, and `status` travels by
    // value.
    HRESULT(STDMETHODCALLTYPE* Invoke)(void* self, void* operation, std::int32_t status);
};

// Direct3D11CaptureFramePool: Recreate, TryGetNextFrame, FrameArrived's add and remove,
// CreateCaptureSession, DispatcherQueue.
struct FramePoolSlots {
    InspectableSlots base;
    // `size` is a pair of 32-bit numbers, width and height, passed by value as one 64-bit integer,
    // the same packing get_ContentSize writes out below.
    HRESULT(STDMETHODCALLTYPE* Recreate)
    (void* self, void* device, std::int32_t format, std::int32_t buffers, std::int64_t size);
    HRESULT(STDMETHODCALLTYPE* TryGetNextFrame)(void* self, void** frame);
    HRESULT(STDMETHODCALLTYPE* add_FrameArrived)(void* self, void* handler, std::int64_t* token);
    HRESULT(STDMETHODCALLTYPE* remove_FrameArrived)(void* self, std::int64_t token);
    HRESULT(STDMETHODCALLTYPE* CreateCaptureSession)(void* self, void* item, void** session);
    HRESULT(STDMETHODCALLTYPE* get_DispatcherQueue)(void* self, void** queue);
};
// GraphicsCaptureItem: DisplayName, Size, Closed's add and remove.
struct ItemSlots {
    InspectableSlots base;
    HRESULT(STDMETHODCALLTYPE* get_DisplayName)(void* self, void** name);
    HRESULT(STDMETHODCALLTYPE* get_Size)(void* self, std::int64_t* size);
    HRESULT(STDMETHODCALLTYPE* add_Closed)(void* self, void* handler, std::int64_t* token);
    HRESULT(STDMETHODCALLTYPE* remove_Closed)(void* self, std::int64_t token);
};
// Direct3D11CaptureFrame: Surface, SystemRelativeTime, ContentSize; and IClosable.
struct FrameSlots {
    InspectableSlots base;
    HRESULT(STDMETHODCALLTYPE* get_Surface)(void* self, void** surface);
    HRESULT(STDMETHODCALLTYPE* get_SystemRelativeTime)(void* self, std::int64_t* time);
    HRESULT(STDMETHODCALLTYPE* get_ContentSize)(void* self, std::int64_t* size);
};
// A separate interface with its own table, so a caller gets to Close by querying the frame for
// CLOSABLE, not through a slot of FrameSlots.
struct ClosableSlots {
    InspectableSlots base;
    HRESULT(STDMETHODCALLTYPE* Close)(void* self);
};
// IDirect3DSurface, and IDirect3DDxgiInterfaceAccess (IUnknown's three, then GetInterface).
struct SurfaceSlots {
    InspectableSlots base;
    HRESULT(STDMETHODCALLTYPE* get_Description)(void* self, void* description);
};
// A classic COM interface without IInspectable's three slots. It cannot start with
// InspectableSlots, which would move GetInterface from slot 3 to slot 6.
struct DxgiAccessSlots {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void* self, REFIID iid, void** out);
    ULONG(STDMETHODCALLTYPE* AddRef)(void* self);
    ULONG(STDMETHODCALLTYPE* Release)(void* self);
    HRESULT(STDMETHODCALLTYPE* GetInterface)(void* self, REFIID iid, void** out);
};
// What the program implements and the system calls: the TypedEventHandler of the two events,
// whose Invoke (sender, arguments) follows IUnknown's three.
struct EventHandlerSlots {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void* self, REFIID iid, void** out);
    ULONG(STDMETHODCALLTYPE* AddRef)(void* self);
    ULONG(STDMETHODCALLTYPE* Release)(void* self);
    HRESULT(STDMETHODCALLTYPE* Invoke)(void* self, void* sender, void* arguments);
};

// WinRT's codes for a handler set twice and a result read too early (winerror.h).
inline constexpr HRESULT ILLEGAL_DELEGATE_ASSIGNMENT = static_cast<HRESULT>(0x80000018);
inline constexpr HRESULT ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000E);

// The byte offset of the n-th function pointer: slot(6) is 48 where pointers have 8 bytes and 24
// where they have 4.
constexpr std::size_t slot(std::size_t n) { return n * sizeof(void*); }
// A field added, removed or moved in a table above stops the build here, instead of letting a call
// land silently in the wrong method.
static_assert(offsetof(InspectableSlots, QueryInterface) == slot(0) && offsetof(InspectableSlots, Release) == slot(2));
static_assert(offsetof(InspectableSlots, GetTrustLevel) == slot(5));
static_assert(offsetof(SessionSlots, StartCapture) == slot(6));
static_assert(offsetof(BooleanPropertySlots, get) == slot(6) && offsetof(BooleanPropertySlots, put) == slot(7));
static_assert(offsetof(TimeSpanPropertySlots, get) == slot(6) && offsetof(TimeSpanPropertySlots, put) == slot(7));
static_assert(offsetof(AccessStaticsSlots, RequestAccessAsync) == slot(6));
static_assert(offsetof(AccessOperationSlots, put_Completed) == slot(6) &&
              offsetof(AccessOperationSlots, get_Completed) == slot(7) &&
              offsetof(AccessOperationSlots, GetResults) == slot(8));
static_assert(offsetof(AsyncInfoSlots, get_Id) == slot(6) && offsetof(AsyncInfoSlots, get_Status) == slot(7) &&
              offsetof(AsyncInfoSlots, get_ErrorCode) == slot(8) && offsetof(AsyncInfoSlots, Close) == slot(10));
static_assert(offsetof(CompletedHandlerSlots, Invoke) == slot(3));
// CreateCaptureSession has no check of its own, but with slots 9 and 11 fixed on either side it
// can only be slot 10.
static_assert(offsetof(FramePoolSlots, Recreate) == slot(6) && offsetof(FramePoolSlots, TryGetNextFrame) == slot(7) &&
              offsetof(FramePoolSlots, add_FrameArrived) == slot(8) &&
              offsetof(FramePoolSlots, remove_FrameArrived) == slot(9) &&
              offsetof(FramePoolSlots, get_DispatcherQueue) == slot(11));
static_assert(offsetof(ItemSlots, get_Size) == slot(7) && offsetof(ItemSlots, add_Closed) == slot(8) &&
              offsetof(ItemSlots, remove_Closed) == slot(9));
// get_SystemRelativeTime is held at slot 7 in the same way, by its neighbours at 6 and 8.
static_assert(offsetof(FrameSlots, get_Surface) == slot(6) && offsetof(FrameSlots, get_ContentSize) == slot(8));
static_assert(offsetof(ClosableSlots, Close) == slot(6) && offsetof(SurfaceSlots, get_Description) == slot(6));
static_assert(offsetof(DxgiAccessSlots, GetInterface) == slot(3) && offsetof(EventHandlerSlots, Invoke) == slot(3));

// The interface ids, as the Windows SDK gives them.
inline constexpr GUID IUNKNOWN = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IINSPECTABLE = {0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};
// No fake in this header answers this id. It is listed so that a query for it is recorded by name,
// with " refused" where answer_query records it.
inline constexpr GUID IAGILE_OBJECT = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
inline constexpr GUID SESSION = {0x814e42a9, 0xf70f, 0x4ad7, {0x93, 0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d}};
inline constexpr GUID SESSION2 = {0x2c39ae40, 0x7d2e, 0x5044, {0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e}};
inline constexpr GUID SESSION3 = {0xf2cdd966, 0x22ae, 0x5ea1, {0x95, 0x96, 0x3a, 0x28, 0x93, 0x44, 0xc3, 0xbe}};
// FakeSession has no face for this id or for SESSION6, so a query for either one is refused
// whatever its flags say.
inline constexpr GUID SESSION4 = {0xae99813c, 0xc257, 0x5759, {0x8e, 0xd0, 0x66, 0x8c, 0x9b, 0x55, 0x7e, 0xd4}};
inline constexpr GUID SESSION5 = {0x67c0ea62, 0x1f85, 0x5061, {0x92, 0x5a, 0x23, 0x9b, 0xe0, 0xac, 0x09, 0xcb}};
inline constexpr GUID SESSION6 = {0xd7419236, 0xbe20, 0x5e9f, {0xbc, 0xd6, 0xc4, 0xe9, 0x8f, 0xd6, 0xaf, 0xdc}};
inline constexpr GUID ACCESS_OPERATION = {0x827caf42, 0x5fe6, 0x5b5b, {0x84, 0xce, 0xc4, 0x48, 0x34, 0x13, 0x4d, 0x3d}};
inline constexpr GUID ASYNC_INFO = {0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The id of an interface the program implements. The fakes do not query a handler for it; they
// call the handler through its slots directly.
inline constexpr GUID ACCESS_COMPLETED_HANDLER = {
    0x6ea0f2e9, 0xbc97, 0x58e8, {0xa3, 0xa6, 0xc8, 0x29, 0xb9, 0xe5, 0xf2, 0xaa}};
inline constexpr GUID FRAME_POOL = {0x24eb6d22, 0x1975, 0x422e, {0x82, 0xe7, 0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24}};
inline constexpr GUID ITEM = {0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};
inline constexpr GUID FRAME = {0xfa50c623, 0x38da, 0x4b32, {0xac, 0xf3, 0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e}};
inline constexpr GUID CLOSABLE = {0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};
inline constexpr GUID SURFACE = {0x0bf4a146, 0x13c1, 0x4694, {0xbe, 0xe3, 0x7a, 0xbf, 0x15, 0xea, 0xf5, 0x86}};
inline constexpr GUID DXGI_INTERFACE_ACCESS = {
    0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};
inline constexpr GUID FRAME_ARRIVED_HANDLER = {
    0x51a947f7, 0x79cf, 0x5a3e, {0xa3, 0xa5, 0x12, 0x89, 0xcf, 0xa6, 0xdf, 0xe8}};
inline constexpr GUID CLOSED_HANDLER = {0xe9c610c0, 0xa68c, 0x5bd9, {0x80, 0x21, 0x85, 0x89, 0x34, 0x6e, 0xee, 0xe2}};

// Turns an id into the text used in the record. The table is searched in order, and an id that is
// not in it is shown by its first 32 bits only: a Data1 of 0x12345678 gives "{12345678-...}".
inline std::string iid_name(REFIID iid) {
    const struct {
        const GUID* iid;
        const char* name;
    } names[] = {{&IUNKNOWN, "IUnknown"},
                 {&IINSPECTABLE, "IInspectable"},
                 {&IAGILE_OBJECT, "IAgileObject"},
                 {&SESSION, "Session"},
                 {&SESSION2, "Session2"},
                 {&SESSION3, "Session3"},
                 {&SESSION4, "Session4"},
                 {&SESSION5, "Session5"},
                 {&SESSION6, "Session6"},
                 {&ACCESS_OPERATION, "AccessOperation"},
                 {&ASYNC_INFO, "AsyncInfo"},
                 {&ACCESS_COMPLETED_HANDLER, "AccessCompletedHandler"},
                 {&FRAME_POOL, "FramePool"},
                 {&ITEM, "Item"},
                 {&FRAME, "Frame"},
                 {&CLOSABLE, "Closable"},
                 {&SURFACE, "Surface"},
                 {&DXGI_INTERFACE_ACCESS, "DxgiInterfaceAccess"},
                 {&FRAME_ARRIVED_HANDLER, "FrameArrivedHandler"},
                 {&CLOSED_HANDLER, "ClosedHandler"}};
    for (const auto& n : names) {
        if (IsEqualGUID(iid, *n.iid)) return n.name;
    }
    // Large enough: the text is one brace, eight hex digits and five closing characters, 14 in
    // all, plus the terminating zero.
    char text[40];
    std::snprintf(text, sizeof text, "{%08lx-...}", static_cast<unsigned long>(iid.Data1));
    return text;
}

// What an interface pointer points to. COM reads the first word of an object as the pointer to its
// table, so `slots` must stay the first member. `object` leads back to the fake, which lets one
// fake carry several interfaces, each at its own address.
template <class Object>
struct Face {
    const void* slots;
    Object* object;
};
// The way back from the `self` of a call to the fake behind it. Nothing is checked: `self` must be
// a face of exactly this Object type, so each table has to be filled with functions made for its
// own fake.
template <class Object>
Object* owner(void* self) {
    return static_cast<Face<Object>*>(self)->object;
}

// These three fill IInspectable's slots for every fake. They leave their out parameters unwritten
// and add nothing to the record.
inline HRESULT STDMETHODCALLTYPE no_iids(void*, ULONG*, IID**) { return E_NOTIMPL; }
inline HRESULT STDMETHODCALLTYPE no_class_name(void*, void**) { return E_NOTIMPL; }
inline HRESULT STDMETHODCALLTYPE no_trust_level(void*, int*) { return E_NOTIMPL; }

// Reference counts and a record shared by every interface of one object.
struct Recorded {
    // One list for all interfaces of the object, so a test can check the order of calls across
    // them.
    std::vector<std::string> calls;
    // Starts at the one reference the test itself holds, so a program that releases all it took
    // brings the count back to 1. Reaching 0 frees nothing: the test owns the fake and must keep
    // it alive while the program holds pointers to it.
    long references = 1;

    // QueryInterface's answer with the interface found (none: refused), recorded.
    HRESULT answer_query(REFIID iid, void* face, void** out) {
        // Written for refusals too, for example "QueryInterface Session5 refused", so a test sees
        // what was asked for and not only what was granted.
        calls.push_back("QueryInterface " + iid_name(iid) + (face ? "" : " refused"));
        *out = face;
        // The out pointer was already set, so a refused caller finds null there, as COM requires.
        if (face == nullptr) return E_NOINTERFACE;
        // The reference is counted for the whole object, so a Release through any of its faces
        // balances it.
        ++references;
        return S_OK;
    }
};

// Builds the six common slots for one kind of fake. The lambdas capture nothing, which is what
// lets them become plain function pointers; they find their object through `self`. Object must
// have a `query` method and a `references` count.
template <class Object>
InspectableSlots inspectable_slots() {
    // `self` is passed on because a fake may answer differently depending on which face was asked,
    // as FakeFrame does.
    return {[](void* self, REFIID iid, void** out) -> HRESULT { return owner<Object>(self)->query(self, iid, out); },
            [](void* self) -> ULONG { return static_cast<ULONG>(++owner<Object>(self)->references); },
            [](void* self) -> ULONG { return static_cast<ULONG>(--owner<Object>(self)->references); },
            &no_iids,
            &no_class_name,
            &no_trust_level};
}

// A capture session of a system that has the interfaces asked for. Every setter is recorded
// with its value and answers `answer`.
struct FakeSession : Recorded {
    // With one of these flags false the matching query gets E_NOINTERFACE, as on a system without
    // that interface. A flag counts at the moment of the query; a pointer already handed out keeps
    // working.
    bool has_session2 = true;
    bool has_session3 = true;
    bool has_session5 = true;
    // Returned by StartCapture and by the setters. The getters ignore it.
    HRESULT answer = S_OK;

    FakeSession() = default;
    // Each face stores `this`, so the faces of a copy would still lead to the original and record
    // their calls there.
    FakeSession(const FakeSession&) = delete;
    FakeSession& operator=(const FakeSession&) = delete;

    // The object as the port's WgcSession* is: its IGraphicsCaptureSession.
    void* session() { return &session_face; }

    // The face asked makes no difference here. IUnknown gives session_face whichever interface is
    // queried, which keeps COM's rule that one object has one IUnknown pointer.
    HRESULT query(void*, REFIID iid, void** out) {
        void* face = nullptr;
        if (IsEqualGUID(iid, IUNKNOWN) || IsEqualGUID(iid, IINSPECTABLE) || IsEqualGUID(iid, SESSION)) {
            face = &session_face;
        } else if (IsEqualGUID(iid, SESSION2) && has_session2) {
            face = &cursor_face;
        } else if (IsEqualGUID(iid, SESSION3) && has_session3) {
            face = &border_face;
        } else if (IsEqualGUID(iid, SESSION5) && has_session5) {
            face = &interval_face;
        }
        return answer_query(iid, face, out);
    }

    // Only declared here. The definitions follow the class because their functions use its members
    // and need the complete type.
    static const SessionSlots session_slots;
    static const BooleanPropertySlots cursor_slots;
    static const BooleanPropertySlots border_slots;
    static const TimeSpanPropertySlots interval_slots;

    // The address of a face is the interface pointer the program receives. Each face joins the
    // table shared by all sessions to this one object.
    Face<FakeSession> session_face{&session_slots, this};
    Face<FakeSession> cursor_face{&cursor_slots, this};
    Face<FakeSession> border_face{&border_slots, this};
    Face<FakeSession> interval_face{&interval_slots, this};
};

inline const SessionSlots FakeSession::session_slots = {inspectable_slots<FakeSession>(), [](void* self) -> HRESULT {
                                                            owner<FakeSession>(self)->calls.push_back("StartCapture");
                                                            // The call is recorded even if `answer` is a
                                                            // failure, so an attempt to start shows in the
                                                            // record either way.
                                                            return owner<FakeSession>(self)->answer;
                                                        }};

// A property of the session: its getter is recorded by name, its setter by name and value.
template <class Slots, class Value, const char* Name>
Slots session_property_slots() {
    // The property's name is a template argument because a lambda turned into a function pointer
    // cannot capture it. Each name therefore gets its own pair of functions.
    return {inspectable_slots<FakeSession>(),
            [](void* self, Value*) -> HRESULT {
                owner<FakeSession>(self)->calls.push_back(std::string("get_") + Name);
                // The value is left unwritten, so a caller must look at the result before using
                // it.
                return E_NOTIMPL;
            },
            [](void* self, Value value) -> HRESULT {
                // std::to_string prints an unsigned char as a number, not as a character: turning
                // the border off is recorded as "put_IsBorderRequired 0".
                owner<FakeSession>(self)->calls.push_back(std::string("put_") + Name + " " + std::to_string(value));
                return owner<FakeSession>(self)->answer;
            }};
}
// Named arrays and not literals at the place of use, because a string literal cannot be a template
// argument of pointer type.
inline constexpr char CURSOR_PROPERTY[] = "IsCursorCaptureEnabled";
inline constexpr char BORDER_PROPERTY[] = "IsBorderRequired";
inline constexpr char INTERVAL_PROPERTY[] = "MinUpdateInterval";

// The cursor and border tables have the same type, so the compiler would not notice if the two
// names were swapped.
inline const BooleanPropertySlots FakeSession::cursor_slots =
    session_property_slots<BooleanPropertySlots, unsigned char, CURSOR_PROPERTY>();
inline const BooleanPropertySlots FakeSession::border_slots =
    session_property_slots<BooleanPropertySlots, unsigned char, BORDER_PROPERTY>();
inline const TimeSpanPropertySlots FakeSession::interval_slots =
    session_property_slots<TimeSpanPropertySlots, std::int64_t, INTERVAL_PROPERTY>();

// The operation RequestAccessAsync returns: IAsyncOperation<AppCapabilityAccessStatus> and
// IAsyncInfo on one object. It keeps the completion handler it is given and calls it when the
// test finishes it.
struct FakeAccessOperation : Recorded {
    std::int32_t result = 4;        // AppCapabilityAccessStatus: Allowed
    // Independent of `result`: GetResults writes the result even when this is a failure, so a test
    // can check that the program looks at the code first.
    HRESULT results_answer = S_OK;  // of GetResults
    HRESULT error_code = S_OK;      // IAsyncInfo's ErrorCode
    bool has_async_info = true;
    // The program's object, kept from put_Completed until finish or the destructor lets go of it.
    void* handler = nullptr;  // one reference while held
    // Counts the calls finish makes, whatever the handler answers.
    int invoke_answers = 0;   // handler calls made

    FakeAccessOperation() = default;
    FakeAccessOperation(const FakeAccessOperation&) = delete;
    FakeAccessOperation& operator=(const FakeAccessOperation&) = delete;
    // Gives back the handler of an operation that was not finished, so the program's object does
    // not outlive the test through this reference.
    ~FakeAccessOperation() { drop_handler(); }

    void* operation() { return &operation_face; }

    // Two dereferences: the handler's first word points to its table, and the table is then read
    // as CompletedHandlerSlots. The handler must not be null.
    static const CompletedHandlerSlots& handler_slots(void* handler) {
        return **static_cast<const CompletedHandlerSlots* const*>(handler);
    }
    // Calls the handler as the system does when the operation ends, and lets go of it.
    HRESULT finish(std::int32_t status) {
        // Without a handler nothing is called or counted. This is also what a second finish gets,
        // since the first one let go of the handler.
        if (handler == nullptr) return E_UNEXPECTED;
        const HRESULT hr = handler_slots(handler).Invoke(handler, operation(), status);
        ++invoke_answers;
        // Only after Invoke has returned: this may be the last reference, and an earlier release
        // could destroy the handler while it runs.
        drop_handler();
        return hr;
    }
    // Clearing the pointer makes a repeated call harmless, which the destructor relies on when
    // finish has already run.
    void drop_handler() {
        if (handler != nullptr) handler_slots(handler).Release(handler);
        handler = nullptr;
    }

    // The operation and its IAsyncInfo are two faces of one object and share its record and count.
    // With has_async_info false the second is refused, and the program then has no way to read the
    // error code.
    HRESULT query(void*, REFIID iid, void** out) {
        void* face = nullptr;
        if (IsEqualGUID(iid, IUNKNOWN) || IsEqualGUID(iid, IINSPECTABLE) || IsEqualGUID(iid, ACCESS_OPERATION)) {
            face = &operation_face;
        } else if (IsEqualGUID(iid, ASYNC_INFO) && has_async_info) {
            face = &info_face;
        }
        return answer_query(iid, face, out);
    }

    static const AccessOperationSlots operation_slots;
    static const AsyncInfoSlots info_slots;

    Face<FakeAccessOperation> operation_face{&operation_slots, this};
    Face<FakeAccessOperation> info_face{&info_slots, this};
};

inline const AccessOperationSlots FakeAccessOperation::operation_slots = {
    inspectable_slots<FakeAccessOperation>(),
    [](void* self, void* given) -> HRESULT {
        auto* op = owner<FakeAccessOperation>(self);
        // Recorded before the check, so a refused second attempt shows up as well.
        op->calls.push_back("put_Completed");
        // Only one handler can be set at a time. On a refusal the one already held stays, and the
        // one offered gets no reference.
        if (given == nullptr || op->handler != nullptr) return ILLEGAL_DELEGATE_ASSIGNMENT;
        // The operation needs a reference of its own, because the program may release the handler
        // as soon as this call returns. The handler is not called from here; that is left to
        // finish.
        handler_slots(given).AddRef(given);
        op->handler = given;
        return S_OK;
    },
    [](void* self, void**) -> HRESULT {
        owner<FakeAccessOperation>(self)->calls.push_back("get_Completed");
        return E_NOTIMPL;
    },
    [](void* self, std::int32_t* result) -> HRESULT {
        auto* op = owner<FakeAccessOperation>(self);
        // Answers at any time, whether or not the operation has been finished. The order of the
        // record shows when the program read the result.
        op->calls.push_back("GetResults");
        *result = op->result;
        return op->results_answer;
    }};

inline const AsyncInfoSlots FakeAccessOperation::info_slots = {
    inspectable_slots<FakeAccessOperation>(),
    [](void* self, std::uint32_t*) -> HRESULT {
        // Of the methods in this table only get_ErrorCode gives an answer. The others leave a
        // trace in the record, fail with E_NOTIMPL and write nothing.
        owner<FakeAccessOperation>(self)->calls.push_back("get_Id");
        return E_NOTIMPL;
    },
    [](void* self, std::int32_t*) -> HRESULT {
        owner<FakeAccessOperation>(self)->calls.push_back("get_Status");
        return E_NOTIMPL;
    },
    [](void* self, HRESULT* code) -> HRESULT {
        auto* op = owner<FakeAccessOperation>(self);
        op->calls.push_back("get_ErrorCode");
        *code = op->error_code;
        // The call itself succeeds even when the code it delivers is a failure: the operation's
        // error travels in `code`, not in the return value.
        return S_OK;
    },
    [](void* self) -> HRESULT {
        owner<FakeAccessOperation>(self)->calls.push_back("Cancel");
        return E_NOTIMPL;
    },
    [](void* self) -> HRESULT {
        owner<FakeAccessOperation>(self)->calls.push_back("Close");
        return E_NOTIMPL;
    }};

// GraphicsCaptureAccess's statics: RequestAccessAsync hands out `operation` (one reference)
// unless `answer` is a failure.
struct FakeAccessStatics : Recorded {
    // Not owned: the test keeps the operation alive. If it stays null, a request succeeds but
    // hands out a null operation.
    FakeAccessOperation* operation = nullptr;
    HRESULT answer = S_OK;

    void* statics() { return &statics_face; }

    // Refuses every id, IUnknown included. It does not go through answer_query, so its entries
    // carry no " refused" at the end.
    HRESULT query(void*, REFIID iid, void** out) {
        calls.push_back("QueryInterface " + iid_name(iid));
        *out = nullptr;
        return E_NOINTERFACE;
    }

    static const AccessStaticsSlots statics_slots;

    Face<FakeAccessStatics> statics_face{&statics_slots, this};
};

inline const AccessStaticsSlots FakeAccessStatics::statics_slots = {
    inspectable_slots<FakeAccessStatics>(), [](void* self, std::int32_t kind, void** out) -> HRESULT {
        auto* statics = owner<FakeAccessStatics>(self);
        // The requested kind is part of the entry, so a kind of 1 reads "RequestAccessAsync 1".
        statics->calls.push_back("RequestAccessAsync " + std::to_string(kind));
        *out = nullptr;
        // The out pointer has been cleared by now, so a failed request leaves null and does not
        // touch the operation's count.
        if (FAILED(statics->answer)) return statics->answer;
        if (statics->operation != nullptr) {
            // This reference belongs to the caller, which has to release it: the operation's count
            // goes from 1 to 2 here and back to 1 when the program is done.
            ++statics->operation->references;
            *out = statics->operation->operation();
        }
        return S_OK;
    }};

// A delegate the program handed to an event: called as the system calls it.
inline const EventHandlerSlots& event_handler_slots(void* handler) {
    // As in FakeAccessOperation::handler_slots, the first word of the object points to its table.
    // The handler must not be null.
    return **static_cast<const EventHandlerSlots* const*>(handler);
}

// The one handler an event of a stand-in keeps (one reference while added), raised as the
// system raises it, with the stand-in as the sender.
struct FakeEvent {
    void* handler = nullptr;
    // Handed out by `add`. The fake that owns the event sets it in its constructor, and the two
    // values in use, 7 and 9, differ, so a mixed-up token shows in the record.
    std::int64_t token = 0;

    FakeEvent() = default;
    FakeEvent(const FakeEvent&) = delete;
    FakeEvent& operator=(const FakeEvent&) = delete;
    // Releases a handler the program did not remove, so the reference ends with the fake.
    ~FakeEvent() { remove(); }

    HRESULT add(void* given, std::int64_t* out) {
        // A second handler is refused while one is held. On a refusal `out` is left unwritten and
        // the given handler gets no reference.
        if (given == nullptr || handler != nullptr) return E_INVALIDARG;
        // Taken for the event itself, and given back by `remove`.
        event_handler_slots(given).AddRef(given);
        handler = given;
        *out = token;
        return S_OK;
    }
    // Takes no token: the table functions record the one the program passed and then remove the
    // only handler there is. Calling it with no handler does nothing.
    void remove() {
        if (handler != nullptr) event_handler_slots(handler).Release(handler);
        handler = nullptr;
    }
    // What the handler answered.
    HRESULT raise(void* sender) {
        // Runs the handler on the calling thread and returns after it. The event's arguments are
        // null, and E_UNEXPECTED means that no handler was there.
        return handler == nullptr ? E_UNEXPECTED : event_handler_slots(handler).Invoke(handler, sender, nullptr);
    }
};

// A frame pool whose FrameArrived keeps the one handler added and whose TryGetNextFrame hands
// out the frames queued in `ready` (one reference each), then none.
struct FakeFramePool : Recorded {
    FakeEvent frame_arrived;
    // Interface pointers that are handed out as they are. The pool adds no reference, so each
    // entry must come with one for the program to release; for a FakeFrame that can be the 1 it
    // starts with. Entries still here when the pool goes away are not released.
    std::vector<void*> ready;

    FakeFramePool() { frame_arrived.token = 7; }
    FakeFramePool(const FakeFramePool&) = delete;
    FakeFramePool& operator=(const FakeFramePool&) = delete;

    void* pool() { return &pool_face; }
    // The system raising FrameArrived on one of its threads.
    HRESULT raise() { return frame_arrived.raise(pool()); }

    // The pool has a single face, so every accepted id leads to the same pointer. Other ids,
    // IClosable among them, are refused.
    HRESULT query(void*, REFIID iid, void** out) {
        void* face = IsEqualGUID(iid, IUNKNOWN) || IsEqualGUID(iid, IINSPECTABLE) || IsEqualGUID(iid, FRAME_POOL)
                         ? &pool_face
                         : nullptr;
        return answer_query(iid, face, out);
    }

    static const FramePoolSlots pool_slots;
    Face<FakeFramePool> pool_face{&pool_slots, this};
};

inline const FramePoolSlots FakeFramePool::pool_slots = {
    inspectable_slots<FakeFramePool>(),
    [](void* self, void*, std::int32_t, std::int32_t, std::int64_t) -> HRESULT {
        // Accepts any device, format, buffer count and size, and records only that the call was
        // made.
        owner<FakeFramePool>(self)->calls.push_back("Recreate");
        return S_OK;
    },
    [](void* self, void** frame) -> HRESULT {
        auto* pool = owner<FakeFramePool>(self);
        pool->calls.push_back("TryGetNextFrame");
        *frame = nullptr;
        // An empty queue is not an error: the call returns S_OK with a null frame, so the program
        // has to check the pointer and not only the result.
        if (!pool->ready.empty()) {
            *frame = pool->ready.front();
            // Taken from the front, so frames come out in the order the test queued them.
            pool->ready.erase(pool->ready.begin());
        }
        return S_OK;
    },
    [](void* self, void* handler, std::int64_t* token) -> HRESULT {
        // Recorded whether or not the event then accepts the handler.
        owner<FakeFramePool>(self)->calls.push_back("add_FrameArrived");
        return owner<FakeFramePool>(self)->frame_arrived.add(handler, token);
    },
    [](void* self, std::int64_t token) -> HRESULT {
        // The token only goes into the record, for example "remove_FrameArrived 7". The handler is
        // removed even if the token is another one, so a test must check the entry to catch a
        // wrong token.
        owner<FakeFramePool>(self)->calls.push_back("remove_FrameArrived " + std::to_string(token));
        owner<FakeFramePool>(self)->frame_arrived.remove();
        return S_OK;
    },
    [](void* self, void*, void**) -> HRESULT {
        // This pool creates no sessions; a test that needs one uses a FakeSession directly.
        owner<FakeFramePool>(self)->calls.push_back("CreateCaptureSession");
        return E_NOTIMPL;
    },
    [](void* self, void**) -> HRESULT {
        owner<FakeFramePool>(self)->calls.push_back("get_DispatcherQueue");
        return E_NOTIMPL;
    }};

// A capture item whose Closed keeps the one handler added.
struct FakeItem : Recorded {
    FakeEvent closed;

    FakeItem() { closed.token = 9; }
    FakeItem(const FakeItem&) = delete;
    FakeItem& operator=(const FakeItem&) = delete;

    void* item() { return &item_face; }
    // Calls the Closed handler on the calling thread with the item as sender, and returns what the
    // handler answered.
    HRESULT raise() { return closed.raise(item()); }

    HRESULT query(void*, REFIID iid, void** out) {
        void* face = IsEqualGUID(iid, IUNKNOWN) || IsEqualGUID(iid, IINSPECTABLE) || IsEqualGUID(iid, ITEM) ? &item_face
                                                                                                            : nullptr;
        return answer_query(iid, face, out);
    }

    static const ItemSlots item_slots;
    Face<FakeItem> item_face{&item_slots, this};
};

inline const ItemSlots FakeItem::item_slots = {
    inspectable_slots<FakeItem>(),
    [](void* self, void**) -> HRESULT {
        owner<FakeItem>(self)->calls.push_back("get_DisplayName");
        return E_NOTIMPL;
    },
    [](void* self, std::int64_t*) -> HRESULT {
        // The size is left unwritten and the call fails, so a program that asks the item for its
        // size has to cope with the failure.
        owner<FakeItem>(self)->calls.push_back("get_Size");
        return E_NOTIMPL;
    },
    [](void* self, void* handler, std::int64_t* token) -> HRESULT {
        owner<FakeItem>(self)->calls.push_back("add_Closed");
        return owner<FakeItem>(self)->closed.add(handler, token);
    },
    [](void* self, std::int64_t token) -> HRESULT {
        // As with the pool, the token is recorded and not compared: the expected entry is
        // "remove_Closed 9".
        owner<FakeItem>(self)->calls.push_back("remove_Closed " + std::to_string(token));
        owner<FakeItem>(self)->closed.remove();
        return S_OK;
    }};

// A captured frame: its time, content size and a surface whose DXGI access hands out
// `texture` (a real Direct3D 11 texture of the test, one reference per call). Closed and
// references are counted.
struct FakeFrame : Recorded {
    // A TimeSpan, counted in units of 100 nanoseconds.
    std::int64_t time = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Not owned: the test holds its own reference for as long as the frame is used. Null makes
    // GetInterface fail.
    IUnknown* texture = nullptr;
    // Counts every Close without refusing later ones, so a frame closed twice shows 2.
    int closes = 0;

    FakeFrame() = default;
    FakeFrame(const FakeFrame&) = delete;
    FakeFrame& operator=(const FakeFrame&) = delete;

    void* frame() { return &frame_face; }

    // Unlike the other fakes, this one looks at `self`, because a frame and its surface are
    // separate COM objects to the program. A query for IUnknown gives surface_face when asked of
    // the surface and frame_face when asked of the frame, though both share one count and one
    // record.
    HRESULT query(void* self, REFIID iid, void** out) {
        void* face = nullptr;
        // Only IUnknown and its own id are answered here. This table ends after GetInterface and
        // has no IInspectable methods, so handing it out as IInspectable would make a caller run
        // other functions or read past the end.
        if (self == &access_face) {
            face = IsEqualGUID(iid, IUNKNOWN) || IsEqualGUID(iid, DXGI_INTERFACE_ACCESS) ? &access_face : nullptr;
        } else if (self == &surface_face) {
            // The surface is the way to the texture: from here a query for DXGI_INTERFACE_ACCESS
            // leads to access_face. Asked of the frame itself, that id is refused.
            if (IsEqualGUID(iid, IUNKNOWN) || IsEqualGUID(iid, IINSPECTABLE) || IsEqualGUID(iid, SURFACE))
                face = &surface_face;
            else if (IsEqualGUID(iid, DXGI_INTERFACE_ACCESS))
                face = &access_face;
        } else if (IsEqualGUID(iid, IUNKNOWN) || IsEqualGUID(iid, IINSPECTABLE) || IsEqualGUID(iid, FRAME)) {
            face = &frame_face;
        } else if (IsEqualGUID(iid, CLOSABLE)) {
            // Reached from the frame or from this face itself, but not from the surface, so a
            // program has to close the frame and not its surface.
            face = &closable_face;
        }
        return answer_query(iid, face, out);
    }

    static const FrameSlots frame_slots;
    static const ClosableSlots closable_slots;
    static const SurfaceSlots surface_slots;
    static const DxgiAccessSlots access_slots;
    Face<FakeFrame> frame_face{&frame_slots, this};
    Face<FakeFrame> closable_face{&closable_slots, this};
    Face<FakeFrame> surface_face{&surface_slots, this};
    Face<FakeFrame> access_face{&access_slots, this};
};

inline const FrameSlots FakeFrame::frame_slots = {inspectable_slots<FakeFrame>(),
                                                  [](void* self, void** surface) -> HRESULT {
                                                      auto* frame = owner<FakeFrame>(self);
                                                      frame->calls.push_back("get_Surface");
                                                      // Added by hand because no query is involved. The
                                                      // surface has no count of its own, so one the
                                                      // program forgets to release shows up as a reference
                                                      // too many on the frame.
                                                      ++frame->references;
                                                      *surface = &frame->surface_face;
                                                      return S_OK;
                                                  },
                                                  [](void* self, std::int64_t* time) -> HRESULT {
                                                      *time = owner<FakeFrame>(self)->time;
                                                      // Reading the time leaves no entry in `calls`, so a
                                                      // test that compares the whole record does not
                                                      // depend on it.
                                                      return S_OK;
                                                  },
                                                  [](void* self, std::int64_t* size) -> HRESULT {
                                                      auto* frame = owner<FakeFrame>(self);
                                                      frame->calls.push_back("get_ContentSize");
                                                      // Width first, then height, copied as bytes into the
                                                      // 64-bit slot. On a little-endian machine 1920 x
                                                      // 1080 becomes 0x0000043800000780, with the width in
                                                      // the low half.
                                                      const std::int32_t both[2] = {frame->width, frame->height};
                                                      std::memcpy(size, both, sizeof both);
                                                      return S_OK;
                                                  }};

inline const ClosableSlots FakeFrame::closable_slots = {inspectable_slots<FakeFrame>(), [](void* self) -> HRESULT {
                                                            auto* frame = owner<FakeFrame>(self);
                                                            frame->calls.push_back("Close");
                                                            // Closing leaves the count of references alone, so
                                                            // the program still has to release the frame as
                                                            // well.
                                                            ++frame->closes;
                                                            return S_OK;
                                                        }};

// The description is refused without an entry in the record; the texture is the place to read the
// size and format from.
inline const SurfaceSlots FakeFrame::surface_slots = {inspectable_slots<FakeFrame>(),
                                                      [](void*, void*) -> HRESULT { return E_NOTIMPL; }};

// Written out by hand because inspectable_slots would put IInspectable's three methods between
// Release and GetInterface. The first three do the same as there, on the same shared count.
inline const DxgiAccessSlots FakeFrame::access_slots = {
    [](void* self, REFIID iid, void** out) -> HRESULT { return owner<FakeFrame>(self)->query(self, iid, out); },
    [](void* self) -> ULONG { return static_cast<ULONG>(++owner<FakeFrame>(self)->references); },
    [](void* self) -> ULONG { return static_cast<ULONG>(--owner<FakeFrame>(self)->references); },
    [](void* self, REFIID iid, void** out) -> HRESULT {
        auto* frame = owner<FakeFrame>(self);
        frame->calls.push_back("GetInterface");
        *out = nullptr;
        // The out pointer was cleared above, so a frame without a texture gives a clean refusal
        // with null.
        if (frame->texture == nullptr) return E_NOINTERFACE;
        // The real texture answers and adds the reference to itself. The caller releases it there,
        // and the frame's own count does not change.
        return frame->texture->QueryInterface(iid, out);
    }};

}  // namespace sv::platform::wgc_fakes
