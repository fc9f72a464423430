// The receive side of the video stream, without a network: video fragments go in, whole
// frames come out. It reassembles each frame from its data fragments, rebuilds one lost
// data fragment per parity group from the group's parity block, asks for what is still
// missing after a short wait, gives up on frames that stay incomplete, and keeps the
// counts a receiver report needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "sv-proto/video.hpp"

namespace sv::testclient {

using Clock = std::chrono::steady_clock;

// One frame as the decoder would get it.
struct ReceivedFrame {
    std::uint32_t frame_number = 0;
    bool keyframe = false;
    std::uint64_t timestamp_us = 0;
    std::optional<std::uint32_t> extra;
    bool extra_flag = false;
    std::uint16_t data_fragments = 0;
    std::uint8_t parity_groups = 0;

    std::vector<proto::Bytes> parameter_sets;
    proto::Bytes frame_data;                             // the NAL units with their 4-byte lengths
    std::optional<std::vector<proto::FramePart>> parts;  // the multi-part form
    std::vector<proto::Bytes> nal_units;                 // frame_data split, lengths removed
    // False when the payload or its NAL units did not parse; the frame is kept anyway
    // so that a test can see what arrived.
    bool well_formed = false;

    std::uint32_t recovered_by_parity = 0;  // data fragments rebuilt from parity
    std::uint32_t resent_used = 0;          // data fragments that came from a resend
    Clock::time_point completed_at{};
};

// Splits length-prefixed NAL units (4-byte big-endian lengths); nothing when a length runs
// past the end.
std::optional<std::vector<proto::Bytes>> split_nal_units(proto::ByteView data);

// A request to send fragments again: the data fragment indexes of one frame, or an empty
// list for the whole frame.
struct FragmentRequest {
    std::uint32_t frame_number = 0;
    std::vector<std::uint16_t> indexes;
    friend bool operator==(const FragmentRequest&, const FragmentRequest&) = default;
};

// What happened since the last report.
struct ReportInterval {
    std::uint32_t fragments_expected = 0;  // data fragments of the frames finished in the interval
    std::uint32_t fragments_lost = 0;      // of those, not received in their first sending
    std::uint32_t frames_completed = 0;
    std::uint32_t frames_abandoned = 0;
    bool needs_keyframe = false;            // a frame was given up since the last keyframe
    std::uint64_t bytes_received = 0;       // total since the start, payload + 22 per fragment
    std::optional<std::uint16_t> delay_ms;  // smoothed time from a frame's first fragment to its completion
};

struct ReceiverStats {
    std::uint64_t fragments_received = 0;  // every fragment taken in, parity included
    std::uint64_t parity_fragments_received = 0;
    std::uint64_t duplicate_fragments = 0;        // a data fragment already held
    std::uint64_t late_fragments = 0;             // for a frame already finished
    std::uint64_t resent_fragments_received = 0;  // carrying the retransmitted flag
    std::uint64_t inconsistent_fragments = 0;     // count or groups disagree with the frame's first fragment
    std::uint64_t frames_complete = 0;
    std::uint64_t keyframes_complete = 0;
    std::uint64_t frames_recovered_by_parity = 0;  // completed with at least one rebuilt fragment
    std::uint64_t fragments_recovered_by_parity = 0;
    std::uint64_t frames_completed_by_resend = 0;  // completed with at least one resent fragment
    std::uint64_t frames_abandoned = 0;
    std::uint64_t frames_malformed = 0;
    std::uint64_t requests_sent = 0;
    std::uint64_t request_indexes_sent = 0;
    std::uint64_t bytes_received = 0;  // payload + 22 per fragment
};

struct ReceiverConfig {
    // An incomplete frame is asked for once no fragment of it came for this long.
    std::chrono::milliseconds request_delay{20};
    // Time between two requests for the same frame.
    std::chrono::milliseconds request_interval{60};
    std::uint32_t max_requests_per_frame = 4;
    // A frame still incomplete this long after its first fragment is given up.
    std::chrono::milliseconds give_up_after{1500};
    // Frames assembled at once; beyond it the oldest is given up.
    std::size_t max_frames_in_progress = 64;
    // Completed frames held for take_frames(); beyond it the oldest are dropped.
    std::size_t max_completed_held = 1024;
};

class VideoReceiver {
public:
    explicit VideoReceiver(ReceiverConfig config = {});

    // Takes one decoded fragment in.
    void on_fragment(const proto::VideoFragment& fragment, Clock::time_point now);

    // The requests due now for incomplete frames; frames that waited too long are given
    // up here. Each returned request is counted as sent.
    std::vector<FragmentRequest> due_requests(Clock::time_point now);

    // Completed frames in completion order, removed from the receiver.
    std::vector<ReceivedFrame> take_frames();
    std::size_t frames_waiting() const noexcept { return completed_.size(); }

    // The counts since the previous call; starts the next interval.
    ReportInterval take_interval();

    const ReceiverStats& stats() const noexcept { return stats_; }
    std::size_t frames_in_progress() const noexcept { return assemblies_.size(); }

private:
    enum class Source : std::uint8_t { none, fresh, resent, parity };
    struct Assembly {
        std::uint16_t count = 0;
        std::uint8_t groups = 0;
        bool keyframe = false;
        bool multi_part = false;
        std::uint64_t timestamp = 0;
        std::optional<std::uint32_t> extra;
        bool extra_flag = false;
        std::vector<proto::Bytes> data;
        std::vector<Source> source;
        std::vector<std::optional<proto::Bytes>> parity;
        std::size_t have = 0;
        Clock::time_point first_seen{};
        Clock::time_point last_seen{};
        std::optional<Clock::time_point> last_request_at;
        std::uint32_t requests = 0;
    };

    void try_parity(Assembly& a);
    void finish(std::uint32_t number, Assembly& a, Clock::time_point now);
    void abandon(std::uint32_t number, Assembly& a);
    void remember_finished(std::uint32_t number);

    ReceiverConfig config_;
    std::map<std::uint32_t, Assembly> assemblies_;
    std::set<std::uint32_t> finished_;
    std::deque<std::uint32_t> finished_order_;
    std::deque<ReceivedFrame> completed_;
    ReceiverStats stats_;
    ReportInterval interval_;
    std::optional<double> delay_ewma_ms_;
    bool keyframe_needed_ = false;
};

}  // namespace sv::testclient
