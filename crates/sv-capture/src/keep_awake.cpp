/*
 * Keeps the PC and its display awake until the last KeepAwakeSender is dropped. spawn_keep_awake
 * starts a detached thread that places the request, waits on the channel's condition variable and
 * then withdraws the request. Both sides hold the channel through a shared_ptr, so it outlives
 * whichever side ends first.
 */
#include "sv-capture/keep_awake.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "sv-platform/power.hpp"
#include "sv-platform/thread_name.hpp"

namespace sv::capture {

struct KeepAwakeChannel {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
};

// Dropping the last sender wakes the receiver, which would otherwise wait for ever.
struct KeepAwakeToken {
    explicit KeepAwakeToken(std::shared_ptr<KeepAwakeChannel> c) : channel(std::move(c)) {}
    ~KeepAwakeToken() {
        {
            // Setting the flag under the mutex keeps the wake-up from falling between the
            // receiver's test of closed and its wait.
            std::lock_guard lock(channel->mutex);
            channel->closed = true;
        }
        channel->changed.notify_all();
    }
    std::shared_ptr<KeepAwakeChannel> channel;
};

KeepAwakeSender keep_awake_channel(KeepAwakeReceiver& receiver) {
    receiver.channel = std::make_shared<KeepAwakeChannel>();
    return KeepAwakeSender(std::make_shared<KeepAwakeToken>(receiver.channel));
}

KeepAwakeSender spawn_keep_awake() {
    KeepAwakeReceiver receiver;
    KeepAwakeSender sender = keep_awake_channel(receiver);
    try {
        std::thread([receiver = std::move(receiver)]() mutable {
            sv::platform::set_current_thread_name("sv-keep-awake");
            run_keep_awake(std::move(receiver));
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread the PC may sleep as it would without a client; nothing to report.
    }
    return sender;
}

void run_keep_awake(KeepAwakeReceiver receiver) {
    using namespace sv::platform;
    // Windows ties this state to the calling thread, so the same thread must withdraw it;
    // CONTINUOUS alone, below, clears both demands.
    set_thread_execution_state(EXEC_STATE_CONTINUOUS | EXEC_STATE_DISPLAY_REQUIRED | EXEC_STATE_SYSTEM_REQUIRED);
    {
        std::unique_lock lock(receiver.channel->mutex);
        receiver.channel->changed.wait(lock, [&] { return receiver.channel->closed; });
    }
    set_thread_execution_state(EXEC_STATE_CONTINUOUS);
}

}  // namespace sv::capture
