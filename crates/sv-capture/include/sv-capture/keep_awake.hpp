// Keeping the PC and its display awake while a client is connected: a thread "sv-keep-awake"
// asks for the system and the display until its sender is dropped, then gives the request up.
#pragma once

#include <memory>

namespace sv::capture {

struct KeepAwakeChannel;
struct KeepAwakeToken;

// The sending end. Copies share one end; when the last copy is dropped the thread ends.
class KeepAwakeSender {
public:
    KeepAwakeSender() = default;
    explicit KeepAwakeSender(std::shared_ptr<KeepAwakeToken> token) : token_(std::move(token)) {}

private:
    std::shared_ptr<KeepAwakeToken> token_;
};

// The receiving end.
struct KeepAwakeReceiver {
    std::shared_ptr<KeepAwakeChannel> channel;
};

// A new channel and its receiving end; the sender comes back.
KeepAwakeSender keep_awake_channel(KeepAwakeReceiver& receiver);

// Starts the detached thread "sv-keep-awake" on a new channel and returns its sending end.
// A thread that cannot be started is not reported.
KeepAwakeSender spawn_keep_awake();

// The thread's body: system and display required (continuously) until every sender is gone,
// then continuous alone.
void run_keep_awake(KeepAwakeReceiver receiver);

}  // namespace sv::capture
