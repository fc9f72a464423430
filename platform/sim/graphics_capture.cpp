/*
 * Simulates screen capture of a monitor without a compositor: present() draws a picture into a
 * free buffer of each started session on that monitor, queues a frame in the session's pool and
 * calls the pool's handlers on threads of their own. The caller makes an item and a pool, joins
 * them in a session, starts it, then takes frames and releases them so that their buffers can be
 * used again. Objects are counted by hand: a session holds its pool and item, a frame holds its
 * pool and texture. One mutex in State guards the queues, handler maps, failures and counters; it
 * is not recursive, so handlers and most releases run outside it. Tests steer answers and failures
 * through graphics_capture_sim and wait with settle().
 */
#include "sv-platform/graphics_capture.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sv-platform/displays_sim.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "sv-platform/graphics_capture_sim.hpp"
#include "sv-platform/machine_file_sim.hpp"
#include "sv-platform/perf_counter.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sv::platform {

// Whether Windows removed the simulated device (sim/gpu.cpp).
bool sim_device_removed(D3d11Device* device);
namespace {

// The count starts at 1, which is the creator's own reference. There is no virtual destructor, so
// an object must be deleted as its concrete type; that is why each type has its own wgc_release
// overload.
struct Counted {
    std::atomic<std::int64_t> references{1};
};

}  // namespace

struct WinrtDevice : Counted {
    D3d11Device* device = nullptr;  // one reference
};

struct WgcItem : Counted {
    MonitorHandle monitor = 0;
    // Taken from the monitor when the item is created and not updated afterwards, so a later
    // change of the monitor's rectangle shows in the frames' content size but not here.
    WgcSize size;
    std::map<WgcEventToken, std::shared_ptr<WgcClosedHandler>> closed_handlers;  // under the state's lock
};

struct WgcFrame;

// `buffers` and `buffer_busy` run in parallel: entry i of one describes entry i of the other, so
// they must be replaced together. A buffer is busy from the moment present() fills it until its
// frame is closed or released; taking the frame from `ready` does not free it.
struct WgcFramePool : Counted {
    WinrtDevice* device = nullptr;  // one reference
    std::int32_t buffer_count = 0;
    WgcSize size;
    std::vector<D3d11Texture*> buffers;  // one reference each
    std::vector<bool> buffer_busy;
    std::deque<WgcFrame*> ready;  // frames not yet taken, one reference each
    std::map<WgcEventToken, std::shared_ptr<WgcFrameArrivedHandler>> frame_handlers;
    bool closed = false;
    MonitorHandle monitor = 0;
};

struct WgcSession : Counted {
    WgcFramePool* pool = nullptr;  // one reference
    WgcItem* item = nullptr;       // one reference
    bool started = false;
    bool closed = false;
};

// `time` and `content` are filled in before the frame enters the pool's queue and stay fixed from
// then on, which is why wgc_frame_info can read them without the lock.
struct WgcFrame : Counted {
    WgcFramePool* pool = nullptr;  // one reference
    std::size_t buffer = 0;
    D3d11Texture* texture = nullptr;  // one reference
    std::int64_t time = 0;
    WgcSize content;
    bool closed = false;
};

namespace {

using graphics_capture_sim::Call;

WgcAccessOutcome default_access_answer() { return {WgcAsyncStatus::Completed, HR_OK, WgcAccessStatus::Allowed}; }

// `sessions` and `items` hold plain pointers, so the final wgc_release of such an object has to
// take it off its list, under the mutex, before deleting it. `next_token` serves pools and items
// alike and starts at 1, so no two registrations share a token and 0 is not handed out. An empty
// `access_answer` means that requests stay open until answer_access().
struct State {
    std::mutex mutex;
    bool supported = true;
    std::map<Call, std::pair<int, HResult>> failures;
    graphics_capture_sim::Counters counters;
    WgcEventToken next_token = 1;
    std::vector<WgcSession*> sessions;               // live sessions (not owned)
    std::vector<WgcItem*> items;                     // live items (not owned)
    std::map<MonitorHandle, WgcSize> content_sizes;  // set by the test in place of the monitor's size
    int running_handlers = 0;
    std::condition_variable handlers_done;
    std::optional<WgcAccessOutcome> access_answer = default_access_answer();
    WgcAccessHandler open_access_request;
};

// Never destroyed: a handler thread (detached, as the system's own are) may still be ending,
// and notifying `handlers_done`, when the process exits.
State& state() {
    static State* const s = new State;
    return *s;
}

// Under the state's lock.
HResult injected(State& s, Call call) {
    // Each call uses up one planned failure. After fail(call, 2, code) the next two calls get the
    // code and the third gets HR_OK. Callers that return early, for a null argument for instance,
    // do so before asking and use up nothing.
    auto it = s.failures.find(call);
    if (it == s.failures.end() || it->second.first <= 0) return HR_OK;
    --it->second.first;
    return it->second.second;
}

// Relaxed order is enough because whoever adds a reference already has one, or reaches the object
// through an owner that does, so the object cannot go away meanwhile.
template <class T>
void add_ref(T* object) {
    object->references.fetch_add(1, std::memory_order_relaxed);
}

// The performance counter in units of 100 ns: 36,000,000 ticks at 24,000,000 per second give
// 15,000,000, that is 1.5 s. The product is taken in 128 bits because in 64 it would overflow once
// the counter passes about 922 billion, roughly 25.6 hours at 10 MHz. Gives 0 if the counter
// cannot be read.
std::int64_t system_relative_now() {
    std::int64_t counter = 0;
    std::int64_t frequency = 0;
    if (!query_performance_counter(&counter) || !query_performance_frequency(&frequency) || frequency <= 0) return 0;
    return static_cast<std::int64_t>(static_cast<__int128>(counter) * 10'000'000 / frequency);
}

// A handler called as the Windows side's delegates call it: an exception that reaches it is
// answered as a failure, never let into the system's thread.
template <class F>
HResult delegate_answer(F&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return hresult_of_current_exception();
    }
}

// Runs `work` on a new thread of the simulation, counted so that `settle` can wait for it.
template <class F>
void on_system_thread(F work) {
    State& s = state();
    {
        // Counted before the thread exists, so a settle() called straight after this cannot find
        // zero and return before the work has begun. As the mutex is taken here, callers must not
        // hold it.
        std::lock_guard lock(s.mutex);
        ++s.running_handlers;
        s.counters.most_handlers_at_once = std::max(s.counters.most_handlers_at_once, s.running_handlers);
    }
    std::thread([work = std::move(work)]() mutable {
        {
            // What the call holds goes before the call counts as done.
            F call = std::move(work);
            // An exception leaving this call would end the process, as nothing on this thread
            // catches it; the callers wrap their handlers in delegate_answer for that reason.
            call();
        }
        State& st = state();
        {
            std::lock_guard lock(st.mutex);
            --st.running_handlers;
        }
        st.handlers_done.notify_all();
    }).detach();
}

// Drops only the pool's references. A texture that a frame or a caller still holds lives on until
// they release it too.
void release_buffers(WgcFramePool* pool) {
    for (D3d11Texture* t : pool->buffers) gpu_release(t);
    pool->buffers.clear();
    pool->buffer_busy.clear();
}

// Under the state's lock.
HResult make_buffers(WgcFramePool* pool, WgcSize size) {
    // The new set is built completely before the old one is touched. If the third of three
    // textures fails, the first two are released and the pool keeps its former buffers, busy flags
    // and size.
    std::vector<D3d11Texture*> made;
    for (std::int32_t i = 0; i < pool->buffer_count; ++i) {
        Texture2dDesc desc;
        desc.width = static_cast<std::uint32_t>(std::max(size.width, 1));
        desc.height = static_cast<std::uint32_t>(std::max(size.height, 1));
        desc.format = GPU_FORMAT_B8G8R8A8_UNORM;
        desc.bind_flags = GPU_BIND_SHADER_RESOURCE;
        D3d11Texture* t = nullptr;
        const HResult hr = gpu_create_texture_2d(pool->device->device, desc, &t);
        if (hresult_failed(hr)) {
            for (D3d11Texture* m : made) gpu_release(m);
            return hr;
        }
        made.push_back(t);
    }
    release_buffers(pool);
    pool->buffers = std::move(made);
    // The new buffers all start free, even while frames made from the old ones are still out;
    // those frames keep their own textures.
    pool->buffer_busy.assign(pool->buffers.size(), false);
    pool->size = size;
    return HR_OK;
}

// The size is the difference of the rectangle's edges, so a monitor placed from 1920 to 3840 is
// 1920 wide. An unknown handle gives nullopt, which wgc_create_item_for_monitor answers with
// HR_INVALID_ARG and present() with 0.
std::optional<WgcSize> monitor_size(MonitorHandle monitor) {
    for (const auto& m : displays_sim::machine().monitors) {
        if (m.handle == monitor) return WgcSize{m.rect.right - m.rect.left, m.rect.bottom - m.rect.top};
    }
    return std::nullopt;
}

}  // namespace

HResult wgc_is_supported(bool* supported) {
    machine_file_sim::load_from_environment_once();
    if (supported == nullptr) return HR_POINTER;
    // Each of these starts with a WinRT activation factory, which needs COM on the thread.
    if (!process_setup_sim::com_reachable()) return HR_NOT_INITIALIZED;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The simulated answer "not supported" is itself a success with `*supported` false. On a
    // failure `*supported` keeps the value the caller had put there.
    if (const HResult hr = injected(s, Call::IsSupported); hresult_failed(hr)) return hr;
    *supported = s.supported;
    return HR_OK;
}

HResult wgc_create_item_for_monitor(MonitorHandle monitor, WgcItem** out) {
    machine_file_sim::load_from_environment_once();
    if (out == nullptr) return HR_POINTER;
    *out = nullptr;
    if (!process_setup_sim::com_reachable()) return HR_NOT_INITIALIZED;
    const auto size = monitor_size(monitor);
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Checked before the planned failures, so an unsupported system does not use one up. An
    // unknown monitor is reported only after both.
    if (!s.supported) return HR_CLASS_NOT_REGISTERED;
    if (const HResult hr = injected(s, Call::CreateForMonitor); hresult_failed(hr)) return hr;
    if (!size) return HR_INVALID_ARG;
    auto* item = new WgcItem;
    item->monitor = monitor;
    item->size = *size;
    s.items.push_back(item);
    *out = item;
    return HR_OK;
}

HResult wgc_item_size(WgcItem* item, WgcSize* size) {
    if (item == nullptr || size == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const HResult hr = injected(s, Call::ItemSize); hresult_failed(hr)) return hr;
    *size = item->size;
    return HR_OK;
}

HResult wgc_request_borderless_access(WgcAccessHandler when_done) {
    machine_file_sim::load_from_environment_once();
    if (!when_done) return HR_POINTER;
    if (!process_setup_sim::com_reachable()) return HR_NOT_INITIALIZED;
    // The answer is copied out so that the thread can be started after the lock is released;
    // on_system_thread takes the same mutex and would deadlock inside this block.
    std::optional<WgcAccessOutcome> answer;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (!s.supported) return HR_CLASS_NOT_REGISTERED;
        if (const HResult hr = injected(s, Call::RequestAccess); hresult_failed(hr)) return hr;
        ++s.counters.access_requests;
        answer = s.access_answer;
        // With no answer set, the handler is parked here and nothing runs until answer_access().
        // There is one place only, so a second open request replaces the first, whose handler is
        // then not called.
        if (!answer) s.open_access_request = std::move(when_done);
    }
    if (answer)
        on_system_thread([when_done = std::move(when_done), outcome = *answer] {
            (void)delegate_answer([&] {
                when_done(outcome);
                return HR_OK;
            });
        });
    return HR_OK;
}

HResult wgc_create_free_threaded_pool(WinrtDevice* device, std::uint32_t pixel_format, std::int32_t buffers,
                                      WgcSize size, WgcFramePool** out) {
    if (device == nullptr || out == nullptr) return HR_POINTER;
    *out = nullptr;
    if (pixel_format != WGC_PIXEL_FORMAT_B8G8R8A8 || buffers < 1 || size.width < 1 || size.height < 1) {
        return HR_INVALID_ARG;
    }
    if (!process_setup_sim::com_reachable()) return HR_NOT_INITIALIZED;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const HResult hr = injected(s, Call::CreatePool); hresult_failed(hr)) return hr;
    auto* pool = new WgcFramePool;
    pool->device = device;
    add_ref(device);
    pool->buffer_count = buffers;
    // The pool is not yet counted in `live_pools`, so a failure deletes it directly: wgc_release
    // on the pool would lock the mutex again and subtract a pool that was never added. Releasing
    // the device here is possible because that overload does not take the mutex.
    if (const HResult hr = make_buffers(pool, size); hresult_failed(hr)) {
        wgc_release(device);
        delete pool;
        return hr;
    }
    ++s.counters.pools_created;
    ++s.counters.live_pools;
    *out = pool;
    return HR_OK;
}

HResult wgc_pool_recreate(WgcFramePool* pool, WinrtDevice* device, std::uint32_t pixel_format, std::int32_t buffers,
                          WgcSize size) {
    if (pool == nullptr || device == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // `recreate_calls` counts attempts, including those refused below, while `recreates` counts
    // only those that succeeded. Two calls with one planned failure leave them at 2 and 1.
    ++s.counters.recreate_calls;
    if (pixel_format != WGC_PIXEL_FORMAT_B8G8R8A8 || buffers < 1 || size.width < 1 || size.height < 1) {
        return HR_INVALID_ARG;
    }
    if (const HResult hr = injected(s, Call::Recreate); hresult_failed(hr)) return hr;
    if (pool->closed) return HR_FAIL;
    pool->buffer_count = buffers;
    // Frames already queued or taken are left alone: they still show the old textures at the old
    // size, and closing them frees no buffer of the new set.
    if (const HResult hr = make_buffers(pool, size); hresult_failed(hr)) return hr;
    ++s.counters.recreates;
    return HR_OK;
}

HResult wgc_pool_try_get_next_frame(WgcFramePool* pool, WgcFrame** out) {
    if (pool == nullptr || out == nullptr) return HR_POINTER;
    *out = nullptr;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const HResult hr = injected(s, Call::TryGetNextFrame); hresult_failed(hr)) return hr;
    // An empty queue is a success with a null frame, so callers must test `*out` as well as the
    // result.
    if (pool->ready.empty()) return HR_OK;
    *out = pool->ready.front();
    // Frames come out oldest first. The queue's reference passes to the caller, so none is added
    // here and the caller has to release the frame.
    pool->ready.pop_front();
    return HR_OK;
}

HResult wgc_pool_create_session(WgcFramePool* pool, WgcItem* item, WgcSession** out) {
    if (pool == nullptr || item == nullptr || out == nullptr) return HR_POINTER;
    *out = nullptr;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const HResult hr = injected(s, Call::CreateSession); hresult_failed(hr)) return hr;
    // The session keeps pool and item alive, so the caller may release its own references to them.
    // It receives no frames until wgc_session_start, because present() skips sessions that are not
    // started.
    auto* session = new WgcSession;
    session->pool = pool;
    add_ref(pool);
    session->item = item;
    add_ref(item);
    pool->monitor = item->monitor;
    s.sessions.push_back(session);
    ++s.counters.live_sessions;
    *out = session;
    return HR_OK;
}

HResult wgc_pool_add_frame_arrived(WgcFramePool* pool, std::shared_ptr<WgcFrameArrivedHandler> handler,
                                   WgcEventToken* token) {
    if (pool == nullptr || !handler || token == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const HResult hr = injected(s, Call::AddFrameArrived); hresult_failed(hr)) return hr;
    *token = s.next_token++;
    // Only presents that follow reach this handler; frames queued earlier are not announced to it
    // again.
    pool->frame_handlers.emplace(*token, std::move(handler));
    ++s.counters.frame_handlers;
    return HR_OK;
}

HResult wgc_pool_remove_frame_arrived(WgcFramePool* pool, WgcEventToken token) {
    if (pool == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Removal stops later presents from calling the handler, but present() copies the handlers
    // before starting threads, so a call already under way can still run after this returns. An
    // unknown or already removed token gives HR_INVALID_ARG and leaves the counter alone.
    if (pool->frame_handlers.erase(token) == 0) return HR_INVALID_ARG;
    --s.counters.frame_handlers;
    return HR_OK;
}

HResult wgc_item_add_closed(WgcItem* item, std::shared_ptr<WgcClosedHandler> handler, WgcEventToken* token) {
    if (item == nullptr || !handler || token == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const HResult hr = injected(s, Call::AddClosed); hresult_failed(hr)) return hr;
    *token = s.next_token++;
    item->closed_handlers.emplace(*token, std::move(handler));
    ++s.counters.closed_handlers;
    return HR_OK;
}

HResult wgc_item_remove_closed(WgcItem* item, WgcEventToken token) {
    if (item == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // As with the pool's handlers, a call that unplug() has already copied can still arrive after
    // the removal.
    if (item->closed_handlers.erase(token) == 0) return HR_INVALID_ARG;
    --s.counters.closed_handlers;
    return HR_OK;
}

HResult wgc_session_set_cursor_capture_enabled(WgcSession* session, bool enabled) {
    if (session == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const HResult hr = injected(s, Call::SetCursorCapture); hresult_failed(hr)) return hr;
    // This setter and the two that follow only record the value for tests to read; present() does
    // not look at it. The record is shared by all sessions, so it shows the latest successful
    // call, whichever session made it.
    s.counters.last_cursor = enabled;
    return HR_OK;
}

HResult wgc_session_set_border_required(WgcSession* session, bool required) {
    if (session == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const HResult hr = injected(s, Call::SetBorderRequired); hresult_failed(hr)) return hr;
    s.counters.last_border_required = required;
    return HR_OK;
}

HResult wgc_session_set_min_update_interval(WgcSession* session, std::int64_t hundred_ns) {
    if (session == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const HResult hr = injected(s, Call::SetMinUpdateInterval); hresult_failed(hr)) return hr;
    s.counters.last_min_update_interval = hundred_ns;
    return HR_OK;
}

HResult wgc_session_start(WgcSession* session) {
    if (session == nullptr) return HR_POINTER;
    // Called before the lock is taken, so the time it takes does not hold up other capture calls
    // or handler threads.
    machine_file_sim::hold_capture_start();
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const HResult hr = injected(s, Call::StartCapture); hresult_failed(hr)) return hr;
    session->started = true;
    return HR_OK;
}

HResult wgc_frame_info(WgcFrame* frame, std::int64_t* system_relative_time, WgcSize* content_size) {
    if (frame == nullptr || system_relative_time == nullptr || content_size == nullptr) return HR_POINTER;
    *system_relative_time = frame->time;
    *content_size = frame->content;
    return HR_OK;
}

HResult wgc_frame_texture(WgcFrame* frame, D3d11Texture** out) {
    if (frame == nullptr || out == nullptr) return HR_POINTER;
    *out = nullptr;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (const HResult hr = injected(s, Call::FrameTexture); hresult_failed(hr)) return hr;
    }
    // The caller gets a reference of its own and must release it, which lets the texture outlive
    // the frame. The frame's reference keeps the texture alive while this one is added, so the
    // lock is not needed here.
    gpu_add_ref(frame->texture);
    *out = frame->texture;
    return HR_OK;
}

HResult wgc_close(WgcSession* session) {
    if (session == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Closing twice is a success but counts once. A closed session stays in State's list until its
    // last release, and present() passes over it.
    if (!session->closed) ++s.counters.sessions_closed;
    session->closed = true;
    return HR_OK;
}

HResult wgc_close(WgcFramePool* pool) {
    if (pool == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Closing keeps the buffers and the queue; it makes present() skip the pool and
    // wgc_pool_recreate answer HR_FAIL. The memory goes with the last release.
    if (!pool->closed) ++s.counters.pools_closed;
    pool->closed = true;
    return HR_OK;
}

HResult wgc_close(WgcFrame* frame) {
    if (frame == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // wgc_release closes the frame as well, so a frame closed by hand comes through here twice.
    // Without this return the second pass could free a buffer that present() has since filled for
    // a newer frame.
    if (frame->closed) return HR_OK;
    frame->closed = true;
    ++s.counters.frames_closed;
    WgcFramePool* pool = frame->pool;
    // The buffer goes back to the pool unless it was recreated meanwhile.
    for (std::size_t i = 0; i < pool->buffers.size(); ++i) {
        // Matched by texture rather than by slot number, since after a recreate the same slot
        // holds another texture. The frame's own reference keeps the old texture alive, so a new
        // one cannot have the same address.
        if (pool->buffers[i] == frame->texture) pool->buffer_busy[i] = false;
    }
    return HR_OK;
}

void wgc_release(WgcItem* object) noexcept {
    // The release that takes the count from 1 to 0 does the clean-up. Acquire and release order
    // make the other threads' earlier writes to the object visible before it is deleted.
    if (object == nullptr || object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.items.erase(std::remove(s.items.begin(), s.items.end(), object), s.items.end());
        // Handlers still registered go with the item, so they leave the counter here: with 3 in
        // all and 2 on this item, 1 remains.
        s.counters.closed_handlers -= static_cast<std::int64_t>(object->closed_handlers.size());
    }
    delete object;
}

void wgc_release(WgcFrame* object) noexcept {
    if (object == nullptr || object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    (void)wgc_close(object);
    // The order matters: closing needs both the texture, to find its buffer, and the pool, to mark
    // that buffer free. The pool goes last, as this may be its final reference.
    gpu_release(object->texture);
    wgc_release(object->pool);
    delete object;
}

void wgc_release(WgcFramePool* object) noexcept {
    if (object == nullptr || object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::deque<WgcFrame*> ready;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        ready.swap(object->ready);
        s.counters.frame_handlers -= static_cast<std::int64_t>(object->frame_handlers.size());
        --s.counters.live_pools;
    }
    // Queued frames hold the pool; a pool can only go once none is left, so `ready` is empty.
    release_buffers(object);
    wgc_release(object->device);
    delete object;
}

void wgc_release(WgcSession* object) noexcept {
    if (object == nullptr || object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // The session leaves the list before it lets go of pool and item. present() follows those
        // pointers under the same lock, so they stay valid for every session it can still find.
        s.sessions.erase(std::remove(s.sessions.begin(), s.sessions.end(), object), s.sessions.end());
        --s.counters.live_sessions;
    }
    wgc_release(object->pool);
    wgc_release(object->item);
    delete object;
}

void wgc_release(WinrtDevice* object) noexcept {
    if (object == nullptr || object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    gpu_release(object->device);
    delete object;
}

namespace graphics_capture_sim {

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.supported = true;
    s.failures.clear();
    // Counts of things that still exist are carried over, since their release will subtract from
    // them later. With one pool alive, a `live_pools` set to 0 would become -1 when that pool
    // goes. The lists of sessions and items and the running handlers are left as they are for the
    // same reason.
    const auto live = s.counters;
    s.counters = Counters{};
    s.counters.frame_handlers = live.frame_handlers;
    s.counters.closed_handlers = live.closed_handlers;
    s.counters.live_sessions = live.live_sessions;
    s.counters.live_pools = live.live_pools;
    s.content_sizes.clear();
    s.access_answer = default_access_answer();
    s.open_access_request = nullptr;
}

// Holds for every later request until changed or reset. A request that is already open is not
// answered by this; that takes answer_access().
void set_access_answer(std::optional<WgcAccessOutcome> outcome) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.access_answer = outcome;
}

bool answer_access(WgcAccessOutcome outcome) {
    WgcAccessHandler open;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Taken out under the lock, so two answers given at once cannot both call the handler: the
        // second finds nothing and returns false.
        open = std::exchange(s.open_access_request, nullptr);
    }
    if (!open) return false;
    on_system_thread([open = std::move(open), outcome] {
        (void)delegate_answer([&] {
            open(outcome);
            return HR_OK;
        });
    });
    return true;
}

void set_content_size(MonitorHandle monitor, std::optional<WgcSize> size) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (size) {
        s.content_sizes[monitor] = *size;
    } else {
        s.content_sizes.erase(monitor);
    }
}

void set_supported(bool supported) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.supported = supported;
}

// Replaces what was planned for this call before and does not add to it; a count of 0 cancels it.
void fail(Call call, int count, HResult code) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failures[call] = {count, code};
}

WinrtDevice* create_winrt_device(D3d11Device* device) {
    auto* winrt = new WinrtDevice;
    winrt->device = device;
    gpu_sim::add_ref(device);
    return winrt;
}

int present(MonitorHandle monitor) {
    const auto size = monitor_size(monitor);
    if (!size) return 0;
    static std::atomic<std::uint64_t> frame_numbers{0};
    State& s = state();
    // Filled under the lock and used after it: starting a thread and releasing a pool both take
    // the mutex. Each entry holds one reference to its pool.
    std::vector<std::pair<WgcFramePool*, std::vector<std::shared_ptr<WgcFrameArrivedHandler>>>> to_call;
    int queued = 0;
    {
        std::lock_guard lock(s.mutex);
        const auto set_content = s.content_sizes.find(monitor);
        const WgcSize content = set_content != s.content_sizes.end() ? set_content->second : *size;
        for (WgcSession* session : s.sessions) {
            WgcFramePool* pool = session->pool;
            if (!session->started || session->closed || pool->closed || session->item->monitor != monitor) continue;
            // A pool of a device Windows removed gets nothing more, and nothing says so.
            if (pool->device != nullptr && pool->device->device != nullptr &&
                sim_device_removed(pool->device->device)) {
                continue;
            }
            // Set to the number of buffers as the mark for "none free". With two buffers and no
            // frame released, the third present finds both busy, counts a dropped frame and queues
            // nothing for that session.
            std::size_t free = pool->buffers.size();
            for (std::size_t i = 0; i < pool->buffers.size(); ++i) {
                if (!pool->buffer_busy[i]) {
                    free = i;
                    break;
                }
            }
            if (free == pool->buffers.size()) {
                ++s.counters.frames_dropped;
                continue;
            }
            pool->buffer_busy[free] = true;
            D3d11Texture* texture = pool->buffers[free];
            const Texture2dDesc desc = gpu_sim::describe(texture);
            // The compositor draws the monitor's current picture into the buffer as far as
            // it fits; ContentSize tells the whole size.
            const auto picture = displays_sim::picture(monitor, static_cast<std::uint32_t>(size->width),
                                                       static_cast<std::uint32_t>(size->height), ++frame_numbers);
            // The rows differ in length, so each is copied separately. With a 1920x1080 buffer and
            // a monitor and content of 2560x1440, w and h become 1920 and 1080; row 1 is read at
            // byte 10240 and written at byte 7680. Whatever the picture does not cover stays zero,
            // and a negative content size counts as 0.
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(desc.width) * desc.height * 4, 0);
            const std::uint32_t w = std::min({desc.width, static_cast<std::uint32_t>(size->width),
                                              static_cast<std::uint32_t>(std::max(content.width, 0))});
            const std::uint32_t h = std::min({desc.height, static_cast<std::uint32_t>(size->height),
                                              static_cast<std::uint32_t>(std::max(content.height, 0))});
            for (std::uint32_t y = 0; y < h; ++y) {
                std::memcpy(bytes.data() + static_cast<std::size_t>(y) * desc.width * 4,
                            picture.data() + static_cast<std::size_t>(y) * static_cast<std::uint32_t>(size->width) * 4,
                            static_cast<std::size_t>(w) * 4);
            }
            gpu_sim::write_pixels(texture, bytes);
            auto* frame = new WgcFrame;
            frame->pool = pool;
            add_ref(pool);
            frame->buffer = free;
            frame->texture = texture;
            gpu_add_ref(texture);
            frame->time = system_relative_now();
            frame->content = content;
            pool->ready.push_back(frame);
            ++s.counters.frames_queued;
            ++queued;
            std::vector<std::shared_ptr<WgcFrameArrivedHandler>> handlers;
            // The shared pointers are copied so that a handler removed before its thread runs is
            // still there to be called.
            for (auto& [token, h] : pool->frame_handlers) handlers.push_back(h);
            add_ref(pool);  // held by the calls below
            to_call.emplace_back(pool, std::move(handlers));
        }
    }
    for (auto& [pool, handlers] : to_call) {
        if (handlers.empty()) {
            wgc_release(pool);
            continue;
        }
        // Turns the single reference taken above into one shared by all the handlers' threads: the
        // pool is released once, when the last copy goes. Each thread drops its copy before it
        // counts as done, so after settle() none of them still holds the pool.
        auto shared_pool = std::shared_ptr<WgcFramePool>(pool, [](WgcFramePool* p) { wgc_release(p); });
        for (auto& handler : handlers) {
            on_system_thread([handler, shared_pool] {
                if (hresult_failed(delegate_answer([&] { return handler->invoke(shared_pool.get()); }))) {
                    State& st = state();
                    std::lock_guard lock(st.mutex);
                    ++st.counters.handler_failures;
                }
            });
        }
    }
    return queued;
}

// Calls every closed handler on the monitor's items `times` times, each on its own thread: two
// handlers and 3 times make six calls, in no fixed order. The monitor itself stays in the
// simulated machine.
void unplug(MonitorHandle monitor, int times) {
    State& s = state();
    std::vector<std::shared_ptr<WgcClosedHandler>> handlers;
    {
        std::lock_guard lock(s.mutex);
        for (WgcItem* item : s.items) {
            if (item->monitor != monitor) continue;
            for (auto& [token, h] : item->closed_handlers) handlers.push_back(h);
        }
    }
    for (int i = 0; i < times; ++i) {
        for (auto& handler : handlers)
            on_system_thread([handler] {
                if (hresult_failed(delegate_answer([&] { return handler->invoke(); }))) {
                    State& st = state();
                    std::lock_guard lock(st.mutex);
                    ++st.counters.closed_handler_failures;
                }
            });
    }
}

void settle() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // A handler that starts further work adds to the count before its own call is subtracted, so
    // that work is waited for too. An access request still open has no thread and is not waited
    // for. Calling this from a handler would wait for itself without end.
    s.handlers_done.wait(lock, [&s] { return s.running_handlers == 0; });
}

Counters counters() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A copy made under the lock, so the values belong to one moment; call settle() first if
    // running handlers should be included.
    return s.counters;
}

}  // namespace graphics_capture_sim
}  // namespace sv::platform
