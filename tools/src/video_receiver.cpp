/*
 * Rebuilds video frames from fragments that arrive lost, repeated or out of order, and works out
 * what to request again and what to report. on_fragment files each accepted fragment under its
 * frame number, tries parity while data is missing and passes a full frame to finish, which queues
 * it for take_frames. due_requests is the time-driven half: polled with the current time, it lists
 * missing fragments or gives a frame up. Finishing and abandoning both record the frame number, so
 * stragglers are not taken for a new frame, and both feed the interval that take_interval hands
 * out and resets.
 */
#include "sv-testclient/video_receiver.hpp"

#include <algorithm>
#include <cmath>

namespace sv::testclient {

namespace {

constexpr std::size_t MAX_REQUEST_INDEXES = 500;   // what one MissingFragments carries
constexpr std::size_t FINISHED_REMEMBERED = 4096;  // frame numbers kept to recognise late fragments

}  // namespace

// Each unit is a 4-byte big-endian length and then that many bytes: 00 00 00 02 AA BB gives one
// unit, AA BB. A cut-off length or body discards the whole result, while empty input gives an
// empty list, not a failure.
std::optional<std::vector<proto::Bytes>> split_nal_units(proto::ByteView data) {
    std::vector<proto::Bytes> out;
    proto::ByteReader reader(data);
    while (reader.remaining() > 0) {
        auto len = reader.read_u32_be();
        if (!len) return std::nullopt;
        auto body = reader.read_bytes(*len);
        if (!body) return std::nullopt;
        out.emplace_back(body->begin(), body->end());
    }
    return out;
}

VideoReceiver::VideoReceiver(ReceiverConfig config) : config_(config) {}

// The traffic counters come before any check, so late, duplicate and inconsistent fragments still
// count as received.
void VideoReceiver::on_fragment(const proto::VideoFragment& f, Clock::time_point now) {
    stats_.fragments_received += 1;
    stats_.bytes_received += f.payload.size() + proto::FRAGMENT_OVERHEAD;
    if (f.parity) stats_.parity_fragments_received += 1;
    if (f.retransmitted) stats_.resent_fragments_received += 1;

    // Must precede the lookup below: a straggler of a closed frame would otherwise open a new
    // assembly that could be counted, and requested, a second time.
    if (finished_.count(f.frame_number) != 0) {
        stats_.late_fragments += 1;
        return;
    }
    // Parity and data fragments are numbered separately, so each index is checked against its own
    // range before it is used on the vectors below.
    if (f.count == 0 || (f.parity ? f.index >= f.parity_groups : f.index >= f.count)) {
        stats_.inconsistent_fragments += 1;
        return;
    }

    auto it = assemblies_.find(f.frame_number);
    if (it == assemblies_.end()) {
        // At the limit the frame that began earliest makes room, whatever its number; it counts as
        // abandoned.
        if (assemblies_.size() >= config_.max_frames_in_progress) {
            auto oldest = std::min_element(assemblies_.begin(), assemblies_.end(), [](const auto& x, const auto& y) {
                return x.second.first_seen < y.second.first_seen;
            });
            abandon(oldest->first, oldest->second);
            assemblies_.erase(oldest);
        }
        Assembly a;
        a.count = f.count;
        a.groups = f.parity_groups;
        a.keyframe = f.keyframe;
        a.multi_part = f.multi_part;
        a.timestamp = f.timestamp;
        a.extra = f.extra;
        a.extra_flag = f.extra_flag;
        a.data.resize(f.count);
        a.source.assign(f.count, Source::none);
        a.parity.resize(f.parity_groups);
        a.first_seen = now;
        it = assemblies_.emplace(f.frame_number, std::move(a)).first;
    } else if (it->second.count != f.count || it->second.groups != f.parity_groups) {
        stats_.inconsistent_fragments += 1;
        return;
    }

    Assembly& a = it->second;
    a.last_seen = now;
    if (f.parity) {
        auto& slot = a.parity[f.index];
        if (slot) {
            stats_.duplicate_fragments += 1;
            return;
        }
        slot = f.payload;
    } else {
        if (a.source[f.index] != Source::none) {
            stats_.duplicate_fragments += 1;
            return;
        }
        a.data[f.index] = f.payload;
        a.source[f.index] = f.retransmitted ? Source::resent : Source::fresh;
        a.have += 1;
    }
    // Runs after data as well as parity, since either may leave a group with a single gap.
    if (a.have < a.count) try_parity(a);
    if (a.have == a.count) {
        finish(it->first, a, now);
        assemblies_.erase(it);
    }
}

// Group g covers data fragments g, g + groups, g + 2 * groups and so on: with 5 fragments and 2
// groups, 0, 2, 4 and 1, 3. Groups never overlap, so one pass is enough: a repair in one cannot
// help another.
void VideoReceiver::try_parity(Assembly& a) {
    const std::size_t groups = a.groups;
    for (std::size_t g = 0; g < groups; ++g) {
        if (!a.parity[g]) continue;
        std::size_t missing = a.count;
        std::size_t missing_count = 0;
        std::vector<proto::ByteView> present;
        for (std::size_t i = g; i < a.count; i += groups) {
            if (a.source[i] == Source::none) {
                missing = i;
                missing_count += 1;
            } else {
                present.emplace_back(a.data[i]);
            }
        }
        // One parity fragment can restore one gap; with none there is nothing to do, with more the
        // group waits for further data.
        if (missing_count != 1) continue;
        auto rebuilt = proto::recover_missing_fragment(*a.parity[g], present);
        if (!rebuilt) continue;
        // Every data fragment but the last is exactly full; the last holds 1 to 1144 bytes.
        bool last = missing + 1 == a.count;
        bool size_ok = last ? !rebuilt->empty() && rebuilt->size() <= proto::MAX_FRAGMENT_PAYLOAD
                            : rebuilt->size() == proto::MAX_FRAGMENT_PAYLOAD;
        if (!size_ok) continue;
        a.data[missing] = std::move(*rebuilt);
        a.source[missing] = Source::parity;
        a.have += 1;
        stats_.fragments_recovered_by_parity += 1;
    }
}

// Turns a full assembly into a queued frame. One that does not parse is still delivered, with
// well_formed left unset.
void VideoReceiver::finish(std::uint32_t number, Assembly& a, Clock::time_point now) {
    ReceivedFrame frame;
    frame.frame_number = number;
    frame.keyframe = a.keyframe;
    frame.timestamp_us = a.timestamp;
    frame.extra = a.extra;
    frame.extra_flag = a.extra_flag;
    frame.data_fragments = a.count;
    frame.parity_groups = a.groups;
    frame.completed_at = now;

    std::uint32_t fresh = 0;
    for (auto s : a.source) {
        if (s == Source::fresh) fresh += 1;
        if (s == Source::parity) frame.recovered_by_parity += 1;
        if (s == Source::resent) frame.resent_used += 1;
    }

    proto::Bytes payload;
    std::size_t total = 0;
    for (const auto& d : a.data) total += d.size();
    payload.reserve(total);
    for (const auto& d : a.data) payload.insert(payload.end(), d.begin(), d.end());
    if (auto content = proto::parse_frame_payload(payload, a.multi_part)) {
        frame.parameter_sets = std::move(content->parameter_sets);
        frame.frame_data = std::move(content->data);
        frame.parts = std::move(content->parts);
        // A payload that came with parts is not split into NAL units.
        if (frame.parts) {
            frame.well_formed = true;
        } else if (auto nals = split_nal_units(frame.frame_data)) {
            frame.nal_units = std::move(*nals);
            frame.well_formed = true;
        }
    }

    stats_.frames_complete += 1;
    if (frame.keyframe) stats_.keyframes_complete += 1;
    if (frame.recovered_by_parity > 0) stats_.frames_recovered_by_parity += 1;
    if (frame.resent_used > 0) stats_.frames_completed_by_resend += 1;
    if (!frame.well_formed) stats_.frames_malformed += 1;
    if (frame.keyframe && frame.well_formed) keyframe_needed_ = false;

    interval_.fragments_expected += a.count;
    // Loss means what did not arrive at the first sending: of 10 fragments with 8 fresh, 1 rebuilt
    // and 1 resent, 2 count as lost although the frame is complete.
    interval_.fragments_lost += a.count - fresh;
    interval_.frames_completed += 1;

    double ms = std::chrono::duration<double, std::milli>(now - a.first_seen).count();
    // The first frame sets the average, later ones move it by an eighth: 8 ms followed by a 16 ms
    // frame gives 9 ms.
    delay_ewma_ms_ = delay_ewma_ms_ ? 0.875 * *delay_ewma_ms_ + 0.125 * ms : ms;

    completed_.push_back(std::move(frame));
    while (completed_.size() > config_.max_completed_held) completed_.pop_front();
    remember_finished(number);
}

// Does the bookkeeping only; the caller must erase the map entry afterwards. The keyframe request
// it raises stands until a well-formed keyframe completes.
void VideoReceiver::abandon(std::uint32_t number, Assembly& a) {
    std::uint32_t fresh = 0;
    for (auto s : a.source)
        if (s == Source::fresh) fresh += 1;
    stats_.frames_abandoned += 1;
    interval_.fragments_expected += a.count;
    interval_.fragments_lost += a.count - fresh;
    interval_.frames_abandoned += 1;
    keyframe_needed_ = true;
    remember_finished(number);
}

// The set answers lookups and the queue holds the order of arrival, so the oldest number is
// forgotten first. Queueing only newly inserted numbers keeps the two in step.
void VideoReceiver::remember_finished(std::uint32_t number) {
    if (finished_.insert(number).second) finished_order_.push_back(number);
    while (finished_order_.size() > FINISHED_REMEMBERED) {
        finished_.erase(finished_order_.front());
        finished_order_.pop_front();
    }
}

std::vector<FragmentRequest> VideoReceiver::due_requests(Clock::time_point now) {
    std::vector<FragmentRequest> out;
    for (auto it = assemblies_.begin(); it != assemblies_.end();) {
        Assembly& a = it->second;
        bool expired = now - a.first_seen >= config_.give_up_after;
        bool spaced = !a.last_request_at || now - *a.last_request_at >= config_.request_interval;
        // The spacing test gives the last permitted request one full interval to be answered
        // before the frame is dropped.
        if (expired || (a.requests >= config_.max_requests_per_frame && spaced)) {
            abandon(it->first, a);
            it = assemblies_.erase(it);
            continue;
        }
        // The delay counts from the latest stored or duplicate fragment, so nothing is requested
        // while the frame is still arriving.
        if (spaced && now - a.last_seen >= config_.request_delay) {
            FragmentRequest req;
            req.frame_number = it->first;
            // Complete frames leave the map at once, so at least one index is found here, and an
            // empty list can stand for the whole frame.
            for (std::size_t i = 0; i < a.count; ++i)
                if (a.source[i] == Source::none) req.indexes.push_back(static_cast<std::uint16_t>(i));
            // More than one message can list: ask for the whole frame instead.
            if (req.indexes.size() > MAX_REQUEST_INDEXES) req.indexes.clear();
            stats_.requests_sent += 1;
            stats_.request_indexes_sent += req.indexes.size();
            a.requests += 1;
            a.last_request_at = now;
            out.push_back(std::move(req));
        }
        ++it;
    }
    return out;
}

std::vector<ReceivedFrame> VideoReceiver::take_frames() {
    std::vector<ReceivedFrame> out(std::make_move_iterator(completed_.begin()),
                                   std::make_move_iterator(completed_.end()));
    completed_.clear();
    return out;
}

// Fragment and frame counts restart with each call, but bytes_received is the running total, and
// the keyframe flag and delay average carry over.
ReportInterval VideoReceiver::take_interval() {
    ReportInterval out = interval_;
    out.bytes_received = stats_.bytes_received;
    out.needs_keyframe = keyframe_needed_;
    if (delay_ewma_ms_) out.delay_ms = static_cast<std::uint16_t>(std::min(65535.0, std::round(*delay_ewma_ms_)));
    interval_ = ReportInterval{};
    return out;
}

}  // namespace sv::testclient
