// A host server on its real sockets over the synthetic source and the synthetic video backend,
// for end-to-end tests: the test gives the encoder selection (and the watch over the worker's
// encoder calls), the source and the workers run on threads the test waits for at its end.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sv-capture/backend.hpp"
#include "sv-capture/capture_start.hpp"
#include "sv-capture/synthetic.hpp"
#include "sv-capture/worker.hpp"
#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "sv-host/handle.hpp"

namespace sv::host::testing {

class LaunchedThreads {
public:
    capture::WorkerLauncher launcher() {
        return [this](std::function<void()> body) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back(std::move(body));
        };
    }
    void join_all() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// One 4:2:0 backend as the probe found it; `select` opens the encoders. The server's fakes
// report to `probe` (called only under the server lock); the frame and encoded-frame slots are
// wired to the started server through weak references.
inline sv::expected<StartedHost, StartHostError> start_synthetic_host(Probe& probe, LaunchedThreads& threads,
                                                                      media::EncoderBackend backend,
                                                                      capture::EncoderSelector select,
                                                                      capture::EncoderCallWatch watch = {}) {
    auto frame_slot = std::make_shared<capture::FrameSlot>();
    auto encoded_slot = std::make_shared<capture::EncodedFrameSlot>();
    const capture::HostClockNs clock_ns = [] { return host_clock_now().as_nanos(); };
    HostConfig config;
    config.is_local = is_local_network_address;
    config.identity = make_identity();
    config.capability_flags = CAPABILITY_INPUT;
    HostInterfaces io;
    io.capture = capture::capture_starter_over(
        std::make_unique<capture::SyntheticSource>(frame_slot, clock_ns, threads.launcher()));
    media::EncoderProbe encoders;
    encoders.backends = {backend};
    encoders.formats = {media::ChromaFormat::Yuv420};
    encoders.allow_software = true;
    encoders.backend_420 = backend;
    io.video = std::make_unique<capture::SyntheticVideoBackend>(
        encoders, encoded_slot, std::make_shared<capture::PipelineStats>(), clock_ns, std::move(select),
        threads.launcher(), std::move(watch));
    io.input = std::make_unique<FakeInput>(probe);
    io.paired = std::make_unique<FakeRegistry>(probe);
    io.downloads = std::make_unique<RefusedDownloads>();

    auto started = start_host_server(new_host_server(std::move(config), std::move(io)), 0, host_clock_now);
    if (!started) return started;
    std::weak_ptr<HostHandle> weak = started->handle;
    frame_slot->set([weak](capture::CaptureFrame frame) {
        if (auto handle = weak.lock()) handle->submit_captured_frame(frame, frame.timestamp_ns());
    });
    encoded_slot->set([weak](capture::EncodedFrameDelivery d) {
        if (auto handle = weak.lock()) handle->submit_encoded_frame(d.generation, std::move(d.frame));
    });
    return started;
}

}  // namespace sv::host::testing
