/*
 * Simulates a hardware HEVC encoder behind the glue interface, so that refusals, delays, failures
 * and timestamps can be scripted. A picture sent to a handle goes from the codec slot to the held
 * frame, then into the hardware stage or the transform queue, then to the ready queue and the
 * single buffered packet that receive_packet gives out. Handles of one glue share a record of
 * counts guarded by its mutex, while the queues belong to each handle and have no lock. A second
 * glue wraps another one and passes timestamps through ticks of a given rate. Two factory
 * functions build specs that imitate the NVENC and Media Foundation encoders of FFmpeg.
 */
#include "sv-media-testing/fake_glue.hpp"

#include <deque>
#include <thread>
#include <utility>

#include "sv-platform/process_setup.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace sv::media::testing {
namespace {

// Only the timestamp and the keyframe request travel through the fake; pixel data is not read.
struct Picture {
    std::int64_t pts = 0;
    bool key = false;
};

struct Packet {
    std::vector<std::uint8_t> bytes;
    std::int64_t pts = 0;
    bool key = false;
    // True while the packet occupies one of the limited input surfaces, which is counted as free
    // again only when the packet is read out successfully.
    bool holds_surface = false;
};

// One and a half times the bitrate in integer arithmetic, so 5 gives 7.
std::int64_t max_rate_of(std::int64_t b) { return b + b / 2; }

// The codec as encode.c drives it: avcodec_send_frame puts the picture into the codec's own
// slot (answering "again" while that is taken) and runs the encoder's receive once; the
// encoder takes the slot's picture into a frame of its own and hands it to the hardware,
// which holds one picture at a time for `receive_latency` receive calls.
class ScriptedHandle final : public HevcGlueHandle {
public:
    ScriptedHandle(const ScriptedEncoderSpec& spec, std::shared_ptr<ScriptedRecord> record, HevcEncoderParams params,
                   std::uint32_t index)
        : spec_(spec), record_(std::move(record)), params_(params), index_(index) {
        // Each of the three sets is four bytes behind a four-byte start code, so the extradata is
        // 24 bytes of Annex B.
        for (const auto& set : scripted_parameter_sets(index)) {
            extradata_.insert(extradata_.end(), {0, 0, 0, 1});
            extradata_.insert(extradata_.end(), set.begin(), set.end());
        }
        // Both rates start equal, so the first picture does not count as a bitrate change and
        // causes no reset.
        applied_ = {params.bitrate, max_rate_of(params.bitrate)};
        requested_ = applied_;
        std::lock_guard lock(record_->mutex);
        // ScriptedGlue::open compares this count with max_sessions, so a handle takes up a session
        // from here until its destructor runs.
        ++record_->alive;
    }
    ~ScriptedHandle() override {
        // hevc_mf's close leaves the multithreaded apartment (ff_free_mf): on a thread in a
        // single-threaded one that would undo the thread's own apartment, and on another thread
        // than the open's it balances neither.
        const bool in_sta = sv::platform::thread_in_single_threaded_apartment();
        const bool unbalanced = spec_.joins_com && std::this_thread::get_id() != opener_;
        std::lock_guard lock(record_->mutex);
        --record_->alive;
        if (in_sta) ++record_->closes_in_sta;
        if (unbalanced) ++record_->com_unbalanced;
    }

    std::int32_t live_bitrate() const override { return spec_.live_bitrate; }
    // Only notes the wish; submit applies it to the next picture the hardware takes. Several
    // changes between two pictures therefore cause one reset at most, and going back to the
    // applied rate in time causes none. The record still lists each accepted call.
    std::int32_t set_bitrate(std::int64_t b) override {
        if (b < 1) return GLUE_BAD_ARGUMENT;
        if (spec_.live_bitrate != 1) return GLUE_UNSUPPORTED;
        requested_ = {b, max_rate_of(b)};
        std::lock_guard lock(record_->mutex);
        record_->bitrates.push_back(b);
        return GLUE_OK;
    }
    std::int32_t send_frame(const std::array<const std::uint8_t*, 3>& planes, const std::array<std::int32_t, 3>&,
                            std::int64_t pts, bool key) override {
        // Only the first plane is checked for null, and the line sizes are ignored. D3D11 handles
        // have to go through get_hw_frame and send_hw_frame instead.
        if (params_.layout == LAYOUT_D3D11 || planes[0] == nullptr) return GLUE_BAD_ARGUMENT;
        return send(Picture{pts, key});
    }
    // Must precede each send_hw_frame. The texture is the address of a plain int, good for
    // comparing or passing on but not for dereferencing. The index cycles through 0 to 3 with the
    // pictures taken so far, so two calls with no picture taken in between give the same index.
    std::int32_t get_hw_frame(sv::platform::D3d11Texture** texture, std::intptr_t* index) override {
        if (params_.layout != LAYOUT_D3D11) return GLUE_BAD_ARGUMENT;
        acquired_ = true;
        if (texture != nullptr) *texture = reinterpret_cast<sv::platform::D3d11Texture*>(&pool_texture_);
        if (index != nullptr) *index = static_cast<std::intptr_t>(numbered_ % 4);
        return GLUE_OK;
    }
    std::int32_t send_hw_frame(std::int64_t pts, bool key) override {
        if (params_.layout != LAYOUT_D3D11 || !acquired_) return GLUE_BAD_ARGUMENT;
        const std::int32_t r = send(Picture{pts, key});
        // After GLUE_AGAIN the frame stays acquired and the same send can be repeated once a
        // packet has been received. Any other answer, errors included, uses it up.
        if (r != GLUE_AGAIN) acquired_ = false;
        return r;
    }
    std::int32_t flush() override {
        // Nothing clears this flag again: later sends answer GLUE_EOF, and receives run the
        // remaining pictures out.
        draining_ = true;
        return GLUE_OK;
    }
    // The data pointer refers to current_ and stays valid until the next receive that yields a
    // packet, or until the handle is destroyed.
    std::int32_t receive_packet(const std::uint8_t** data, std::int32_t* size, std::int64_t* pts, bool* key) override {
        std::uint64_t receive = 0;
        {
            std::lock_guard lock(record_->mutex);
            // Receives are numbered from 0 over all handles that share the record, so a scripted
            // failure is keyed to that common number. It returns before any stage moves, leaving
            // the pictures where they were.
            receive = record_->receives++;
        }
        if (const auto failure = spec_.receive_failure(receive)) return *failure;
        if (!buffered_packet_) {
            const std::int32_t r = encoder_receive();
            if (r != GLUE_OK) return r;
        }
        current_ = std::move(*buffered_packet_);
        buffered_packet_.reset();
        if (data != nullptr) *data = current_.bytes.data();
        if (size != nullptr) *size = static_cast<std::int32_t>(current_.bytes.size());
        if (pts != nullptr) *pts = current_.pts;
        if (key != nullptr) *key = current_.key;
        return GLUE_OK;
    }
    // The buffer is filled once in the constructor, so the pointer stays valid for the life of the
    // handle.
    std::int32_t extradata(const std::uint8_t** data, std::int32_t* size) const override {
        if (data != nullptr) *data = extradata_.data();
        if (size != nullptr) *size = static_cast<std::int32_t>(extradata_.size());
        return GLUE_OK;
    }

private:
    // The defaulted equality is what lets submit notice that a new rate was requested.
    struct Rates {
        std::int64_t bit_rate = 0;
        std::int64_t max_rate = 0;
        friend bool operator==(const Rates&, const Rates&) = default;
    };

    // avcodec_send_frame.
    std::int32_t send(Picture picture) {
        // Runs before the draining and slot checks, so the hook also sees sends that are then
        // refused, and sent_ counts those too.
        if (spec_.send_waits) spec_.send_waits(index_, sent_++);
        if (draining_) return GLUE_EOF;
        if (slot_) {
            std::lock_guard lock(record_->mutex);
            ++record_->again_answers;
            return GLUE_AGAIN;
        }
        slot_ = picture;
        // There is room for one finished packet only, so the encoder does not run while one is
        // waiting. A negative result surfaces from this send although it may belong to an earlier
        // picture that was still held; in that case the new one stays in the slot. GLUE_AGAIN
        // means only that no packet is finished, and the send succeeds.
        if (!buffered_packet_) {
            const std::int32_t r = encoder_receive();
            if (r < 0) return r;
        }
        return GLUE_OK;
    }

    // The encoder's receive_packet: one step of the hardware, the next picture handed to it,
    // and a finished packet into buffered_packet_.
    std::int32_t encoder_receive() {
        for (;;) {
            // With a latency of 3 and one picture inside, a draining call runs three steps and
            // returns the packet; without draining, the first two calls answer GLUE_AGAIN and the
            // third returns it.
            const std::int32_t r = encoder_step();
            // Draining, a receive waits for the hardware rather than answering "again".
            if (r != GLUE_AGAIN || !draining_ || !(inside_ || held_ || slot_ || !transform_.empty())) return r;
        }
    }

    std::int32_t encoder_step() {
        if (spec_.holds_until_next > 0) {
            // mf_receive_packet: no picture to give, no question to the transform (draining
            // gives out what it holds).
            if (draining_) {
                while (!transform_.empty()) {
                    ready_.push_back(std::move(transform_.front()));
                    transform_.pop_front();
                }
            } else if (!held_ && !slot_ && ready_.empty()) {
                return GLUE_AGAIN;
            }
        }
        if (inside_) {
            // The count falls by one each step. At zero the packet moves on and the hardware
            // becomes free within the same step, so a waiting picture can be submitted just below.
            if (inside_->second > 0) --inside_->second;
            if (inside_->second == 0) {
                ready_.push_back(std::move(inside_->first));
                inside_.reset();
            }
        }
        // Emptying the slot before the submit lets the next send be accepted even while the
        // hardware is busy. One picture can then wait in held_ and another in slot_.
        if (!held_ && slot_) {
            held_ = slot_;
            slot_.reset();
        }
        if (held_) {
            const std::int32_t r = submit(*held_);
            if (r < 0) {
                // A kept frame is offered again on the next step; otherwise the failed picture is
                // dropped and the one in the slot follows.
                if (!spec_.keeps_failed_frame) held_.reset();
                return r;
            }
            if (r == GLUE_OK) held_.reset();  // else the hardware is busy and the frame waits
        }
        if (!ready_.empty()) {
            std::optional<std::int32_t> failed;
            {
                std::lock_guard lock(record_->mutex);
                // Read-outs are numbered over all handles of the record, failed ones included. A
                // failed one leaves surfaces_in_use_ as it is, so this handle has one surface
                // fewer from then on.
                failed = spec_.read_out_failure(record_->read_outs++);
                if (failed) {
                    ++record_->read_out_failures;
                    if (ready_.front().holds_surface) ++record_->surfaces_lost;
                }
            }
            if (failed) {
                ready_.pop_front();  // with its surface, which never goes back
                return *failed;
            }
            buffered_packet_ = std::move(ready_.front());
            ready_.pop_front();
            // The packet is read out of its surface, which goes back to the free ones.
            if (buffered_packet_->holds_surface) --surfaces_in_use_;
            return GLUE_OK;
        }
        // ready_ is empty at this point, so end of stream needs a flush and every other stage
        // empty as well. Anything still in progress answers GLUE_AGAIN.
        return draining_ && !held_ && !slot_ && !inside_ && transform_.empty() ? GLUE_EOF : GLUE_AGAIN;
    }

    // Hands one picture to the hardware: GLUE_OK when taken, GLUE_AGAIN when it is busy.
    std::int32_t submit(const Picture& picture) {
        // Only one picture fits inside when there is a latency; without one, inside_ is never
        // filled.
        if (spec_.receive_latency > 0 && inside_) return GLUE_AGAIN;
        const bool surfaces = spec_.input_surfaces > 0;
        if (surfaces && surfaces_in_use_ >= spec_.input_surfaces) {
            std::lock_guard lock(record_->mutex);
            ++record_->no_free_surface;
            return GLUE_AGAIN;
        }
        // Taken before the failure is decided, because a failed offer keeps its surface. With a
        // pool of 4, four failures and no packet read out leave later offers answered with
        // GLUE_AGAIN.
        if (surfaces) ++surfaces_in_use_;
        std::uint64_t offer = 0;
        {
            std::lock_guard lock(record_->mutex);
            // The number of this offer, from 0. Offers turned away above, as busy or for want of a
            // surface, are not counted, so they do not shift the failure script.
            offer = offers_total(*record_);
        }
        std::optional<std::int32_t> failure = spec_.send_failure(offer);
        if (!failure && !spec_.registers(params_)) failure = GLUE_FAILED;
        if (failure) {
            std::lock_guard lock(record_->mutex);
            ++record_->send_failures;
            // nvenc_send_frame returns before the surface reaches the output queue.
            if (surfaces) ++record_->surfaces_lost;
            return *failure;
        }
        // The first picture a handle takes is a keyframe even when none was asked for. numbered_
        // grows only for pictures taken, so if the first offer fails the next one still becomes
        // the keyframe.
        bool key = picture.key || numbered_ == 0;
        // Placed after the failure return, so a failed offer leaves the new rate pending for the
        // next picture.
        if (spec_.live_bitrate == 1 && requested_ != applied_) {
            applied_ = requested_;
            if (spec_.bitrate_change_resets) {
                key = true;
                std::lock_guard lock(record_->mutex);
                ++record_->resets;
            }
        }
        Packet packet =
            make_packet(numbered_++, key, key && spec_.sets_in_band(index_) ? extradata_ : std::vector<std::uint8_t>{});
        packet.pts = spec_.packet_pts(picture.pts);
        if (spec_.decode_time) {
            // mf_sample_to_avpacket: the first decode time fixes the reorder delay for good.
            if (const auto dts = spec_.decode_time(outputs_++, packet.pts)) {
                // If the first packet has pts 100 and decode time 60, the delay is 40 and it
                // leaves with 60. A later packet with pts 200 leaves with 160, whatever decode
                // time it is given.
                if (!reorder_delay_) reorder_delay_ = packet.pts - *dts;
                packet.pts -= *reorder_delay_;
            }
        }
        packet.holds_surface = surfaces;
        {
            std::lock_guard lock(record_->mutex);
            ++record_->pictures_taken;
            if (key) ++record_->keyframes_out;
            record_->packet_pts.push_back(packet.pts);
        }
        if (spec_.holds_until_next > 0) {
            transform_.push_back(std::move(packet));
            // With holds_until_next at 1, taking the second picture releases the packet of the
            // first, and the last one waits for draining.
            while (transform_.size() > spec_.holds_until_next) {
                ready_.push_back(std::move(transform_.front()));
                transform_.pop_front();
            }
        } else if (spec_.receive_latency == 0) {
            ready_.push_back(std::move(packet));
        } else {
            inside_.emplace(std::move(packet), spec_.receive_latency);
        }
        return GLUE_OK;
    }

    // Offers so far over every handle of the glue, this one counted (the record's lock held).
    static std::uint64_t offers_total(ScriptedRecord& record) { return record.pictures_taken + record.send_failures; }

    // Writes the picture number as two groups of seven bits, low group first. Number 300 becomes
    // 0xAC and 0x82. The top bit keeps both bytes from being zero, so they cannot form a start
    // code, and the number repeats after 16384 pictures.
    static Packet make_packet(std::uint64_t number, bool key, const std::vector<std::uint8_t>& sets) {
        Packet p;
        p.key = key;
        p.bytes = sets;
        const std::uint8_t lo = static_cast<std::uint8_t>(0x80 | (number & 0x7F));
        const std::uint8_t hi = static_cast<std::uint8_t>(0x80 | ((number >> 7) & 0x7F));
        if (key) {
            p.bytes.insert(p.bytes.end(), {0, 0, 0, 1, 0x26, 0x01, 0xAF, lo, hi});
        } else {
            p.bytes.insert(p.bytes.end(), {0, 0, 0, 1, 0x02, 0x01, 0xD0, lo, hi});
        }
        return p;
    }

    ScriptedEncoderSpec spec_;
    std::shared_ptr<ScriptedRecord> record_;
    HevcEncoderParams params_;
    std::uint32_t index_;
    std::vector<std::uint8_t> extradata_;
    Rates applied_;
    Rates requested_;
    std::optional<Picture> slot_;
    std::optional<Picture> held_;
    // The second member is the number of encoder steps left before the packet is finished.
    std::optional<std::pair<Packet, std::uint32_t>> inside_;
    std::deque<Packet> transform_;  // held until the next pictures come in
    std::deque<Packet> ready_;
    std::optional<Packet> buffered_packet_;
    // Owns the bytes last handed out by receive_packet.
    Packet current_;
    // Pictures the hardware has taken, unlike sent_, which counts send calls.
    std::uint64_t numbered_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t outputs_ = 0;
    std::optional<std::int64_t> reorder_delay_;
    // Set while the handle is constructed, so it identifies the thread that ran the open; the
    // destructor compares it with its own.
    std::thread::id opener_ = std::this_thread::get_id();
    std::uint32_t surfaces_in_use_ = 0;
    bool draining_ = false;
    bool acquired_ = false;
    int pool_texture_ = 0;
};

// Turns microseconds into ticks of 1/rate second on the way in and back on the way out, so a
// timestamp loses whatever the rounding takes. Everything else is forwarded unchanged.
class RescalingHandle final : public HevcGlueHandle {
public:
    RescalingHandle(HevcGlueHandlePtr inner, int rate) : inner_(std::move(inner)), rate_(rate) {}

    std::int32_t live_bitrate() const override { return inner_->live_bitrate(); }
    std::int32_t set_bitrate(std::int64_t b) override { return inner_->set_bitrate(b); }
    std::int32_t send_frame(const std::array<const std::uint8_t*, 3>& planes,
                            const std::array<std::int32_t, 3>& line_sizes, std::int64_t pts, bool key) override {
        return inner_->send_frame(planes, line_sizes, to_ticks(pts), key);
    }
    std::int32_t get_hw_frame(sv::platform::D3d11Texture** texture, std::intptr_t* index) override {
        return inner_->get_hw_frame(texture, index);
    }
    std::int32_t send_hw_frame(std::int64_t pts, bool key) override {
        return inner_->send_hw_frame(to_ticks(pts), key);
    }
    std::int32_t flush() override { return inner_->flush(); }
    std::int32_t receive_packet(const std::uint8_t** data, std::int32_t* size, std::int64_t* pts, bool* key) override {
        std::int64_t ticks = 0;
        const std::int32_t r = inner_->receive_packet(data, size, &ticks, key);
        // The caller's pts is written only when there is a packet; after any other answer it keeps
        // its old value.
        if (r == GLUE_OK && pts != nullptr) *pts = from_ticks(ticks);
        return r;
    }
    std::int32_t extradata(const std::uint8_t** data, std::int32_t* size) const override {
        return inner_->extradata(data, size);
    }
    const HevcEncoderHandle* native() const override { return inner_->native(); }

private:
    std::int64_t to_ticks(std::int64_t pts) const {
        return av_rescale_q(pts, AVRational{1, 1000000}, AVRational{1, rate_});
    }
    std::int64_t from_ticks(std::int64_t t) const {
        return av_rescale_q(t, AVRational{1, rate_}, AVRational{1, 1000000});
    }

    HevcGlueHandlePtr inner_;
    int rate_;
};

}  // namespace

ScriptedGlue::ScriptedGlue(ScriptedEncoderSpec spec) : spec_(std::move(spec)) {}

std::int32_t ScriptedGlue::open(const char* name, const HevcEncoderParams& params, HevcGlueHandlePtr* out) {
    if (out == nullptr) return GLUE_BAD_ARGUMENT;
    // Destroys a handle the caller still holds here before the sessions are counted, so reusing
    // the same pointer frees its session first. It also leaves the pointer empty when the open is
    // refused.
    out->reset();
    if (params.width <= 0 || params.height <= 0 || params.fps <= 0 || params.bitrate <= 0) return GLUE_BAD_ARGUMENT;
    bool beyond_sessions = false;
    std::uint32_t opens = 0;
    {
        std::lock_guard lock(record_->mutex);
        beyond_sessions = spec_.max_sessions > 0 && record_->alive >= spec_.max_sessions;
        // Counts earlier opens, successful and refused: two successes and one refusal make this 3.
        // Calls rejected for bad arguments do not enter it.
        opens = static_cast<std::uint32_t>(record_->opened_names.size() + record_->open_refusals);
    }
    // The hooks run without the lock, so they can block or read the record without deadlocking on
    // it. Beyond the session limit the opens hook is not asked at all.
    if (beyond_sessions || !spec_.opens(name, params)) {
        const std::int32_t refusal =
            beyond_sessions && spec_.session_refusal ? spec_.session_refusal(params) : spec_.open_refusal;
        std::lock_guard lock(record_->mutex);
        ++record_->open_refusals;
        return refusal;
    }
    if (spec_.open_waits) spec_.open_waits(opens, params);
    std::uint32_t index = 0;
    {
        std::lock_guard lock(record_->mutex);
        // Read under the same lock as the two appends, so the index is also the handle's position
        // in opened_names and opened_params.
        index = static_cast<std::uint32_t>(record_->opened_names.size());
        record_->opened_names.emplace_back(name != nullptr ? name : "");
        record_->opened_params.push_back(params);
    }
    *out = std::make_unique<ScriptedHandle>(spec_, record_, params, index);
    return GLUE_OK;
}

// The last byte of each set carries the handle number modulo 128 with the top bit set, which shows
// the handle a set came from. Handle 3 gives 0x83, and so does handle 131.
std::vector<std::vector<std::uint8_t>> scripted_parameter_sets(std::uint32_t handle) {
    const auto tag = static_cast<std::uint8_t>(0x80 | (handle & 0x7F));
    return {{0x40, 0x01, 0x0C, tag}, {0x42, 0x01, 0x01, tag}, {0x44, 0x01, 0xC0, tag}};
}

// Reads back what make_packet wrote: 0xAC and 0x82 give 44 + 2 * 128 = 300. The slice has to be
// the first unit; a payload that begins with a four-byte parameter set fails the length test and
// gives nullopt.
std::optional<std::uint32_t> scripted_picture_number(const std::vector<std::uint8_t>& payload) {
    // 4-byte length, then the slice: two header bytes, one marker byte, the two number bytes.
    if (payload.size() < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 0 || payload[3] != 5) {
        return std::nullopt;
    }
    if ((payload[7] & 0x80) == 0 || (payload[8] & 0x80) == 0) return std::nullopt;
    return static_cast<std::uint32_t>((payload[7] & 0x7F) | ((payload[8] & 0x7F) << 7));
}

ScriptedEncoderSpec nvenc_like(NvencCard card) {
    ScriptedEncoderSpec spec;
    // The card is captured by value, so the spec can outlive the argument. The device check comes
    // before the reference check, and the first one that fails decides which messages are logged.
    spec.opens = [card](const char* name, const HevcEncoderParams& p) {
        // ff_nvenc_pix_fmts: YUV420P, NV12, YUV444P, ... and D3D11; no VUYX, no NV24.
        if (p.layout != LAYOUT_YUV420P && p.layout != LAYOUT_NV12 && p.layout != LAYOUT_YUV444P &&
            p.layout != LAYOUT_D3D11)
            return false;
        const bool d3d11 = p.layout == LAYOUT_D3D11;
        if (d3d11 && !card.session_on_capture_device) {
            ffmpeg_says(true, "OpenEncodeSessionEx failed: unsupported device (2): (no details)");
            return false;
        }
        // The context's refs as the adapter sets them for this encoder name.
        if (!card.multiple_refs && hevc_glue_planned_settings(name, p).refs != 0) {
            ffmpeg_says(false, "Multiple reference frames are not supported by the device");
            ffmpeg_says(true,
                        d3d11 ? "Provided device doesn't support required NVENC features" : "No capable devices found");
            return false;
        }
        return true;
    };
    // nvenc_register_frame: the pool's software format through nvenc_map_buffer_format, which
    // maps NV12 but not VUYX.
    spec.registers = [](const HevcEncoderParams& p) { return p.layout != LAYOUT_D3D11 || p.is_444 == 0; };
    // A value of 0 sets no limit.
    spec.max_sessions = card.sessions;
    spec.session_refusal = [](const HevcEncoderParams& p) {
        ffmpeg_says(true, "OpenEncodeSessionEx failed: out of memory (10): (no details)");
        if (p.layout == LAYOUT_D3D11) return GLUE_NO_MEMORY;
        ffmpeg_says(true, "No capable devices found");
        return GLUE_UNSUPPORTED;  // AVERROR_EXTERNAL, which the adapter reports so at an open
    };
    // Together with the surface pool this makes every retry of a failing picture cost one more
    // surface.
    spec.keeps_failed_frame = true;
    spec.input_surfaces = 4;
    spec.live_bitrate = 1;
    spec.bitrate_change_resets = true;
    return spec;
}

// The text is an argument of the format and not the format itself, so percent signs in it print as
// they are. It goes through av_log, where an installed log callback receives it like a message of
// the library.
void ffmpeg_says(bool error, const std::string& text) {
    av_log(nullptr, error ? AV_LOG_ERROR : AV_LOG_WARNING, "%s\n", text.c_str());
}

ScriptedEncoderSpec mf_like() {
    ScriptedEncoderSpec spec;
    spec.opens = [](const char*, const HevcEncoderParams& p) {
        if (p.layout != LAYOUT_NV12 && p.layout != LAYOUT_YUV420P) return false;  // mfenc's pix_fmts
        // Tested after the layout, so a refusal for the layout logs no COM message.
        if (sv::platform::thread_in_single_threaded_apartment()) {
            av_log(nullptr, AV_LOG_ERROR, "COM must not be in STA mode\n");
            return false;
        }
        return true;
    };
    spec.open_refusal = GLUE_UNSUPPORTED;  // avcodec_open2's EINVAL, as the adapter reports it
    spec.joins_com = true;
    spec.holds_until_next = 1;
    return spec;
}

std::int32_t RescalingGlue::open(const char* name, const HevcEncoderParams& params, HevcGlueHandlePtr* out) {
    if (out == nullptr) return GLUE_BAD_ARGUMENT;
    HevcGlueHandlePtr inner;
    // Runs before out is reset, so a handle the caller still holds there is alive during the inner
    // open and counts against a session limit. Afterwards out is empty unless the open succeeded.
    const std::int32_t r = inner_->open(name, params, &inner);
    out->reset();
    if (r != GLUE_OK) return r;
    *out = std::make_unique<RescalingHandle>(std::move(inner), rate_);
    return GLUE_OK;
}

// Gives the timestamp expected after a trip through RescalingHandle, using the same two roundings.
// At rate 60, 10000 us is 0.6 ticks, rounds to 1 and comes back as 16667.
std::int64_t round_trip_pts(std::int64_t pts_us, int rate) {
    const std::int64_t ticks = av_rescale_q(pts_us, AVRational{1, 1000000}, AVRational{1, rate});
    return av_rescale_q(ticks, AVRational{1, rate}, AVRational{1, 1000000});
}

}  // namespace sv::media::testing
