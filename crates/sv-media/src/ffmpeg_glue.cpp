/*
 * Drives FFmpeg's HEVC encoders through plain functions that return GLUE_ codes, and carries
 * FFmpeg's own log lines to a sink. An open plans the context settings, attaches a D3D11 frame
 * pool for texture input, sets the encoder's private options and then opens the codec; pictures go
 * in by hevc_glue_send_frame, or by hevc_glue_get_hw_frame followed by hevc_glue_send_hw_frame,
 * and packets come out of hevc_glue_receive_packet. One frame and one packet per handle are reused
 * from call to call, so what a call hands out is borrowed. The log side shares one process-wide
 * queue behind a mutex, filled by FFmpeg's callback and emptied by a writer thread. NativeGlue
 * wraps the functions in the interface that FfmpegEncoder uses.
 */
#include "sv-media/ffmpeg_glue.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "ffmpeg_compat.hpp"
#include "sv-media/bitstream.hpp"
#include "sv-platform/thread_name.hpp"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

// Owns everything one open encoder needs. The pointers start null, so free_handle can release a
// handle whose open stopped halfway.
struct sv::media::HevcEncoderHandle {
    AVCodecContext* ctx = nullptr;
    const AVCodec* codec = nullptr;
    AVBufferRef* hw_device = nullptr;
    // The handle's own reference to the frame pool; the codec context holds a second one, and each
    // is released separately.
    AVBufferRef* hw_frames = nullptr;
    // Reused for each picture. For texture input it also keeps the acquired texture between
    // hevc_glue_get_hw_frame and hevc_glue_send_hw_frame, so nothing else may unreference it in
    // between.
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::int32_t live_bitrate = 0;
};

namespace sv::media {
namespace {

// The largest value of a signed 32-bit int, the type of the context's rc_buffer_size.
constexpr std::int64_t RC_BUFFER_LIMIT = 2147483647;

bool name_is(const char* name, const char* what) { return std::strcmp(name, what) == 0; }

// One and a half times the target rate: 8000000 gives 12000000. The comparison comes before the
// addition because signed overflow is undefined; a sum that would not fit becomes INT64_MAX.
std::int64_t max_rate_for(std::int64_t bitrate) {
    const std::int64_t half = bitrate / 2;
    return bitrate > INT64_MAX - half ? INT64_MAX : bitrate + half;
}
// As many bits as one second at the maximum rate. A target of 2000000000 has a maximum of
// 3000000000, which no int holds, so the buffer stops at 2147483647.
int buffer_size_for(std::int64_t max_rate) {
    return static_cast<int>(max_rate < RC_BUFFER_LIMIT ? max_rate : RC_BUFFER_LIMIT);
}

// The pixel format of a layout code: AV_PIX_FMT_NONE with *known false for codes outside 1..7;
// AV_PIX_FMT_NONE with *known true for a format this FFmpeg lacks.
AVPixelFormat layout_pixel_format(std::int32_t layout, bool* known) {
    *known = true;
    switch (layout) {
        case LAYOUT_YUV420P:
            return AV_PIX_FMT_YUV420P;
        case LAYOUT_NV12:
            return AV_PIX_FMT_NV12;
        case LAYOUT_YUV444P:
            return AV_PIX_FMT_YUV444P;
        case LAYOUT_BGRA:
            return AV_PIX_FMT_BGRA;
        case LAYOUT_VUYX:
            return compat::PIX_FMT_VUYX;
        case LAYOUT_D3D11:
            return AV_PIX_FMT_D3D11;
        case LAYOUT_NV24:
            return AV_PIX_FMT_NV24;
        default:
            *known = false;
            return AV_PIX_FMT_NONE;
    }
}

// A failed query counts as not listed, so the open is refused, while a null list means that the
// encoder states no limit and any format passes on to avcodec_open2.
bool format_listed(const AVCodecContext* ctx, const AVCodec* codec, AVPixelFormat format) {
    const AVPixelFormat* list = nullptr;
    int count = 0;
    if (compat::supported_pixel_formats(ctx, codec, &list, &count) < 0) return false;
    if (list == nullptr) return true;
    for (int i = 0; i < count; ++i) {
        if (list[i] == format) return true;
    }
    return false;
}

// Accepts null and half-built handles, since the FFmpeg free calls used here ignore null members.
// The context goes first, so the encoder is closed while the pool and device are still referenced
// here.
void free_handle(HevcEncoderHandle* h) {
    if (h == nullptr) return;
    avcodec_free_context(&h->ctx);
    av_buffer_unref(&h->hw_frames);
    av_buffer_unref(&h->hw_device);
    av_frame_free(&h->frame);
    av_packet_free(&h->packet);
    delete h;
}

// Copies the plan into the context and must run before avcodec_open2, which reads these fields.
// The profile comes from params.is_444, not from s.rext_profile, so the two conditions have to
// stay the same.
void apply_settings(AVCodecContext* ctx, const HevcContextSettings& s, const HevcEncoderParams& params) {
    ctx->width = s.width;
    ctx->height = s.height;
    ctx->pix_fmt = static_cast<AVPixelFormat>(s.pix_fmt);
    ctx->time_base = AVRational{s.time_base_num, s.time_base_den};
    ctx->framerate = AVRational{s.framerate_num, s.framerate_den};
    ctx->bit_rate = s.bit_rate;
    ctx->rc_max_rate = s.rc_max_rate;
    ctx->rc_buffer_size = s.rc_buffer_size;
    ctx->max_b_frames = s.max_b_frames;
    ctx->gop_size = s.gop_size;
    ctx->keyint_min = s.keyint_min;
    ctx->refs = s.refs;
    if (s.low_delay) ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->color_primaries = static_cast<AVColorPrimaries>(s.color_primaries);
    ctx->color_trc = static_cast<AVColorTransferCharacteristic>(s.color_trc);
    ctx->colorspace = static_cast<AVColorSpace>(s.colorspace);
    ctx->color_range = static_cast<AVColorRange>(s.color_range);
    if (params.is_444 == 1) ctx->profile = compat::PROFILE_HEVC_REXT;
}

// The D3D11VA device and frame pool around the caller's device, handed to the codec context.
std::int32_t attach_hw_frames(HevcEncoderHandle* h, const HevcEncoderParams& params) {
    // Both the device and its lock are required. On this and the later failures, whatever was
    // already stored in the handle stays there for the caller's free_handle to release.
    if (params.device == nullptr || params.context_lock == nullptr) return GLUE_BAD_ARGUMENT;
    int r = sv::platform::d3d11va_device_context_new(params.device, params.context_lock, &h->hw_device);
    if (r < 0) return hevc_glue_map_error(r);
    // The pool's textures are VUYX for 4:4:4 and NV12 otherwise. With an FFmpeg that has no VUYX
    // the constant is AV_PIX_FMT_NONE, and a 4:4:4 texture request ends as unsupported before a
    // pool is made.
    const AVPixelFormat sw_format = params.is_444 == 1 ? compat::PIX_FMT_VUYX : AV_PIX_FMT_NV12;
    if (sw_format == AV_PIX_FMT_NONE) return GLUE_UNSUPPORTED;
    r = sv::platform::d3d11va_frames_context_new(h->hw_device, sw_format, params.width, params.height, &h->hw_frames);
    if (r < 0) return hevc_glue_map_error(r);
    h->ctx->hw_frames_ctx = av_buffer_ref(h->hw_frames);
    if (h->ctx->hw_frames_ctx == nullptr) return GLUE_NO_MEMORY;
    return GLUE_OK;
}

// Tags the frame as limited-range BT.709, as the context is. Without all_three, the frame's
// primaries and transfer keep the values they had.
void set_colour(AVFrame* f, bool all_three) {
    f->color_range = AVCOL_RANGE_MPEG;
    f->colorspace = AVCOL_SPC_BT709;
    if (all_three) {
        f->color_primaries = AVCOL_PRI_BT709;
        f->color_trc = AVCOL_TRC_BT709;
    }
}

// Asks for a keyframe through the picture type, which encoders read, and sets the frame's key flag
// as well. It never clears a mark: a frame loses it only when av_frame_unref resets its fields, so
// a texture frame kept for another send stays marked.
void set_key(AVFrame* f, bool key) {
    if (!key) return;
    f->pict_type = AV_PICTURE_TYPE_I;
    compat::set_key_flag(f);
}

}  // namespace

// ---- the library's own messages -------------------------------------------------------

namespace {

// The lines go to the sink from a thread of their own: FFmpeg speaks inside encoder opens, which
// the server makes under its lock, and the sink writes a file.
struct LibraryLog {
    // Guards the members below, apart from the two condition variables. It is never held while the
    // sink runs, so a slow sink does not hold up a thread that is logging.
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    LibraryLogSink sink;
    LibraryLogClock clock;
    // Lines that may still be queued before the rate limit drops them; it stays between 0 and
    // LIBRARY_LOG_BURST.
    int tokens = LIBRARY_LOG_BURST;
    std::chrono::steady_clock::time_point refilled{};
    // Messages dropped since the last line that was queued; the next accepted line is preceded by
    // this count.
    std::uint64_t left_out = 0;
    std::deque<std::string> pending;
    // True from the moment a line leaves the queue until the sink has returned, so that an empty
    // queue alone is not mistaken for finished output.
    bool writing = false;
    bool writer_started = false;

    // Runs for the life of the process. It takes one line at a time under the lock, copies the
    // sink, and calls that copy unlocked, so the sink can be replaced meanwhile. Lines still
    // queued when the sink is cleared are taken out and dropped.
    void write_lines() {
        sv::platform::set_current_thread_name("sv-ffmpeg-log");
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !pending.empty(); });
            std::string line = std::move(pending.front());
            pending.pop_front();
            LibraryLogSink to = sink;
            writing = true;
            lock.unlock();
            try {
                if (to) to(line);
            } catch (...) {
                // A sink that fails loses its line, nothing more.
            }
            lock.lock();
            writing = false;
            if (pending.empty()) idle.notify_all();
        }
    }
};

// The detached writer thread also holds a reference to this object, another reason why it must
// outlive every static destructor.
LibraryLog& library_log() {
    static LibraryLog* log = new LibraryLog;  // never destroyed: FFmpeg may speak during exit
    return *log;
}

// One message, which FFmpeg may hand over in pieces, is gathered per thread up to its line end.
thread_local std::string t_partial;
// The innermost capture scope of the thread, if any.
thread_local LibraryLogCapture* t_capture = nullptr;

// Makes one log line: control characters, line ends among them, become spaces and trailing spaces
// go, so "bad\tvalue \n" becomes "bad value". The unsigned cast keeps UTF-8 bytes from 0x80 up,
// which a signed char would make negative and so below 0x20.
std::string clean_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Queues one line if a sink is set and the bucket has a token. Text that cleans to nothing returns
// before the bucket is touched, so blank lines cost no token.
void emit_library_line(int level, const char* item, std::string_view text) {
    const std::string message = clean_line(text);
    if (message.empty()) return;
    LibraryLog& log = library_log();
    std::lock_guard lock(log.mutex);
    if (!log.sink) return;
    const auto now = log.clock ? log.clock() : std::chrono::steady_clock::now();
    // A bucket of LIBRARY_LOG_BURST lines that refills one line per interval.
    if (log.tokens < LIBRARY_LOG_BURST) {
        const auto elapsed = now - log.refilled;
        const auto earned = elapsed / LIBRARY_LOG_INTERVAL;
        if (earned > 0) {
            // Only whole intervals earn tokens, and the refill time advances by just those. After
            // 2.5 intervals two tokens are added and the remaining half counts towards the next;
            // setting the time to now would lose it.
            log.tokens = static_cast<int>(std::min<std::int64_t>(LIBRARY_LOG_BURST, log.tokens + earned));
            log.refilled += earned * LIBRARY_LOG_INTERVAL;
        }
    } else {
        // A full bucket earns nothing, so its clock starts with the first token taken from it.
        // Otherwise a long quiet spell would count as credit on top of the full burst.
        log.refilled = now;
    }
    if (log.tokens == 0) {
        ++log.left_out;
        return;
    }
    --log.tokens;
    if (log.left_out > 0) {
        // The notice itself takes no token, so one accepted message can queue two lines.
        log.pending.push_back("FFmpeg: " + std::to_string(log.left_out) + " more messages left out");
        log.left_out = 0;
    }
    // FFmpeg's levels are smaller for graver messages, so fatal and panic lines are also labelled
    // as errors.
    std::string line = level <= AV_LOG_ERROR ? "FFmpeg error" : "FFmpeg warning";
    if (item != nullptr && *item != '\0') {
        line += " (";
        line += item;
        line += ")";
    }
    line += ": ";
    line += message;
    log.pending.push_back(std::move(line));
    log.wake.notify_one();
}

// FFmpeg may call this from several threads at once; the unfinished text is kept per thread, so
// their pieces do not mix. A finished line goes to the thread's capture scope if there is one,
// else to the queue.
void library_log_callback(void* object, int level, const char* format, va_list args) {
    // Only what may explain a failure; FFmpeg's information and debugging stay out.
    if (level > AV_LOG_WARNING || format == nullptr) return;
    char buffer[1024];
    va_list copy;
    // vsnprintf uses up the argument list it is given, so it gets a copy and the caller's list
    // stays usable.
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (n < 0) return;
    try {
        // vsnprintf returns the length the whole text would have had, not what it wrote. A piece
        // of 1500 characters gives n = 1500, but the buffer holds 1023 and the terminator, so the
        // count is cut to 1023.
        t_partial.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
        // Waits for the line end, but no longer than 2000 bytes, which bounds the memory a message
        // without one can take. The level and item used for the line are those of the piece that
        // completes it.
        if (t_partial.empty() || (t_partial.back() != '\n' && t_partial.size() < 2000)) return;
        // An object passed to av_log has a pointer to its AVClass as its first member, hence the
        // read through the object pointer.
        const AVClass* cls = object != nullptr ? *static_cast<const AVClass* const*>(object) : nullptr;
        const char* item = cls != nullptr && cls->item_name != nullptr ? cls->item_name(object) : nullptr;
        std::string text;
        // The swap empties the thread's buffer before the line is passed on, so the next message
        // starts afresh whatever happens to this one.
        text.swap(t_partial);
        if (t_capture != nullptr) {
            t_capture->keep(level, item, std::move(text));
        } else {
            emit_library_line(level, item, text);
        }
    } catch (...) {
        // No exception may cross into FFmpeg; a line that cannot be written is left out.
        t_partial.clear();
    }
}

}  // namespace

// Scopes form a stack on each thread: the new one remembers the one it covers. They must end on
// the thread that made them and in reverse order, or t_capture would point at a scope that is
// gone.
LibraryLogCapture::LibraryLogCapture() : outer_(t_capture) { t_capture = this; }

// Lines that were not released by now are discarded with the scope.
LibraryLogCapture::~LibraryLogCapture() { t_capture = outer_; }

// Stores the line without touching the rate limit; it takes a token only if release later sends it
// to the sink.
void LibraryLogCapture::keep(int level, const char* item, std::string text) {
    std::string line = clean_line(text);
    if (line.empty()) return;
    kept_.push_back(Kept{level, item != nullptr ? item : "", std::move(line)});
}

// Prefers the first error to an earlier warning. With a warning and then an error it returns the
// error's text, with warnings alone the first of them, and with nothing kept an empty string.
std::string LibraryLogCapture::first_message() const {
    for (const Kept& k : kept_) {
        if (k.level <= AV_LOG_ERROR) return k.text;
    }
    return kept_.empty() ? std::string() : kept_.front().text;
}

// The lines are moved out first, so a second call gives out nothing. Passing them to the outer
// scope keeps their level and item, so that scope can still choose among them.
void LibraryLogCapture::release() {
    std::vector<Kept> kept;
    kept.swap(kept_);
    for (const Kept& k : kept) {
        // To the scope outside this one, if any, else to the sink.
        if (outer_ != nullptr) {
            outer_->kept_.push_back(k);
        } else {
            emit_library_line(k.level, k.item.empty() ? nullptr : k.item.c_str(), k.text);
        }
    }
}

void hevc_glue_quiet_library_log() {
    {
        LibraryLog& log = library_log();
        std::lock_guard lock(log.mutex);
        // Cleared before the callback is replaced, so a callback still running on another thread
        // finds no sink and queues nothing more.
        log.sink = {};
    }
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(AV_LOG_QUIET);
}

// Sets the sink, a full bucket and the writer before the callback is installed, so the first
// message already finds them ready. An empty sink means quiet, and an empty clock means the steady
// clock.
void hevc_glue_route_library_log(LibraryLogSink sink, LibraryLogClock clock) {
    if (!sink) {
        hevc_glue_quiet_library_log();
        return;
    }
    {
        LibraryLog& log = library_log();
        std::lock_guard lock(log.mutex);
        log.sink = std::move(sink);
        log.clock = std::move(clock);
        log.tokens = LIBRARY_LOG_BURST;
        log.left_out = 0;
        log.refilled = log.clock ? log.clock() : std::chrono::steady_clock::now();
        // The writer is started once and serves every later sink. The flag is set only after the
        // thread exists, so a failed start is tried again by the next call.
        if (!log.writer_started) {
            try {
                std::thread([&log] { log.write_lines(); }).detach();
                log.writer_started = true;
            } catch (const std::system_error&) {
                // Without the writer's thread the library stays quiet rather than block.
                log.sink = {};
                return;
            }
        }
    }
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(library_log_callback);
}

// Waits until the queue is empty and the last line has left the sink; false means the limit passed
// first. The condition is tested before any waiting, so an idle log returns true at once.
bool hevc_glue_library_log_settled(std::chrono::milliseconds limit) {
    LibraryLog& log = library_log();
    std::unique_lock lock(log.mutex);
    return log.idle.wait_for(lock, limit, [&log] { return log.pending.empty() && !log.writing; });
}

// Zero and positive results are success. Errors not named here, AVERROR(EINVAL) among them, become
// GLUE_FAILED; GLUE_BAD_ARGUMENT is never returned, which matters because
// FfmpegEncoder::reopen_after_failure refuses to reopen for that code.
std::int32_t hevc_glue_map_error(int r) {
    if (r >= 0) return GLUE_OK;
    if (r == AVERROR(EAGAIN)) return GLUE_AGAIN;
    if (r == AVERROR_EOF) return GLUE_EOF;
    if (r == AVERROR(ENOMEM)) return GLUE_NO_MEMORY;
    if (r == AVERROR_ENCODER_NOT_FOUND || r == AVERROR_DECODER_NOT_FOUND) return GLUE_NOT_FOUND;
    if (r == AVERROR(ENOSYS) || r == AVERROR_PATCHWELCOME) return GLUE_UNSUPPORTED;
    return GLUE_FAILED;
}

// Says whether hevc_glue_set_bitrate may change the rate of an open encoder of this name. That
// call only writes context fields, so a name belongs here only if its encoder reads them again
// while running.
std::int32_t hevc_glue_name_live_bitrate(const char* name) {
    return (name_is(name, "hevc_nvenc") || name_is(name, "hevc_qsv")) ? 1 : 0;
}

bool hevc_glue_texture_pool_registers(const char* name, bool is_444) {
    // nvenc_map_buffer_format has no case for VUYX (the 4:4:4 pool's format); NV12 it maps.
    if (name != nullptr && name_is(name, "hevc_nvenc")) return !is_444;
    return true;
}

// Tells that this FFmpeg build contains the encoder, not that the machine has hardware or a driver
// for it; only an open shows that.
bool hevc_glue_has_encoder(const char* name) {
    return name != nullptr && avcodec_find_encoder_by_name(name) != nullptr;
}

// For a name that is not listed, and for null, the answer is false, and FfmpegEncoder then passes
// fresh parameter sets through hevc_glue_name_bt709.
bool hevc_glue_names_colour(const char* name) {
    if (name == nullptr) return false;
    for (const char* known : {"hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_videotoolbox", "libx265"}) {
        if (name_is(name, known)) return true;
    }
    return false;
}

// Rewrites the colour description by running the sets through FFmpeg's hevc_metadata filter as one
// packet. The result is cleared at the start, so it must not be the same object as the input, and
// it is empty after any failure.
std::int32_t hevc_glue_name_bt709(const std::vector<std::vector<std::uint8_t>>& sets,
                                  std::vector<std::vector<std::uint8_t>>& out) {
    out.clear();
    const AVBitStreamFilter* filter = av_bsf_get_by_name("hevc_metadata");
    if (filter == nullptr) return GLUE_NOT_FOUND;
    AVBSFContext* bsf = nullptr;
    AVPacket* packet = nullptr;
    // Each return after this point goes through here. Both free calls accept null, so it serves
    // however far the work got.
    const auto done = [&](std::int32_t code) {
        av_packet_free(&packet);
        av_bsf_free(&bsf);
        return code;
    };
    int r = av_bsf_alloc(filter, &bsf);
    if (r < 0) return done(hevc_glue_map_error(r));
    // The filter checks the codec id at av_bsf_init, and reads its options there too, so both have
    // to be set before that call.
    bsf->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
    bsf->par_in->codec_id = AV_CODEC_ID_HEVC;
    const std::pair<const char*, std::int64_t> values[] = {{"colour_primaries", AVCOL_PRI_BT709},
                                                           {"transfer_characteristics", AVCOL_TRC_BT709},
                                                           {"matrix_coefficients", AVCOL_SPC_BT709},
                                                           {"video_full_range_flag", 0}};
    for (const auto& [option, value] : values) {
        r = av_opt_set_int(bsf->priv_data, option, value, 0);
        if (r < 0) return done(hevc_glue_map_error(r));
    }
    r = av_bsf_init(bsf);
    if (r < 0) return done(hevc_glue_map_error(r));

    std::size_t bytes = 0;
    // Each set gains a four-byte start code: sets of 24, 40 and 8 bytes need 12 + 72 = 84 bytes.
    for (const auto& set : sets) bytes += 4 + set.size();
    packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, static_cast<int>(bytes)) < 0) return done(GLUE_NO_MEMORY);
    std::uint8_t* at = packet->data;
    for (const auto& set : sets) {
        const std::uint8_t start[4] = {0, 0, 0, 1};
        std::memcpy(at, start, 4);
        if (!set.empty()) std::memcpy(at + 4, set.data(), set.size());
        at += 4 + set.size();
    }
    packet->flags |= AV_PKT_FLAG_KEY;
    r = av_bsf_send_packet(bsf, packet);  // takes the packet's reference
    if (r < 0) return done(hevc_glue_map_error(r));
    // The send left the packet blank, so the same one can take the output. One packet went in, and
    // one receive is enough to get it back.
    r = av_bsf_receive_packet(bsf, packet);
    if (r < 0) return done(hevc_glue_map_error(r));
    // The sets are collected before done runs, because the span points into the packet that done
    // frees.
    out = collect_nal_units(std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)))
              .parameter_sets;
    return done(out.empty() ? GLUE_FAILED : GLUE_OK);
}

// Works out the settings from the name and parameters alone, without a codec context. The known
// flag is ignored here because hevc_glue_open rejects unknown layout codes before it asks for a
// plan.
HevcContextSettings hevc_glue_planned_settings(const char* name, const HevcEncoderParams& params) {
    HevcContextSettings s;
    bool known = false;
    s.width = params.width;
    s.height = params.height;
    s.pix_fmt = layout_pixel_format(params.layout, &known);
    s.time_base_num = 1;
    s.time_base_den = 1000000;  // timestamps are microseconds
    s.framerate_num = params.fps;
    s.framerate_den = 1;
    s.bit_rate = params.bitrate;
    // For 8000000 bit/s the maximum rate is 12000000 and the buffer 12000000 bits.
    s.rc_max_rate = max_rate_for(params.bitrate);
    s.rc_buffer_size = buffer_size_for(s.rc_max_rate);
    s.max_b_frames = 0;
    // Practically no periodic keyframes: they come when a picture is sent with the key flag. Quick
    // Sync keeps the length in 16 bits, so 65535 is its largest, about 18 minutes at 60 pictures a
    // second.
    s.gop_size = name_is(name, "hevc_qsv") ? 65535 : 1000000;
    s.keyint_min = 1;
    // hevc_nvenc refuses any count but its own "auto" (0) on a GPU without multiple reference
    // frames (nvenc.c, nvenc_check_capabilities: GeForce cards before the 20 series), and then
    // picks one reference itself for a stream of predicted pictures alone.
    s.refs = name_is(name, "hevc_nvenc") ? 0 : 1;
    s.low_delay = true;
    s.color_primaries = AVCOL_PRI_BT709;
    s.color_trc = AVCOL_TRC_BT709;
    s.colorspace = AVCOL_SPC_BT709;
    s.color_range = AVCOL_RANGE_MPEG;
    s.rext_profile = params.is_444 == 1;
    return s;
}

// Reads back what the context holds now, which after an open or a bitrate change can differ from
// the plan. A null handle gives default settings.
HevcContextSettings hevc_glue_settings(const HevcEncoderHandle* h) {
    HevcContextSettings s;
    if (h == nullptr || h->ctx == nullptr) return s;
    const AVCodecContext* c = h->ctx;
    s.width = c->width;
    s.height = c->height;
    s.pix_fmt = c->pix_fmt;
    s.time_base_num = c->time_base.num;
    s.time_base_den = c->time_base.den;
    s.framerate_num = c->framerate.num;
    s.framerate_den = c->framerate.den;
    s.bit_rate = c->bit_rate;
    s.rc_max_rate = c->rc_max_rate;
    s.rc_buffer_size = c->rc_buffer_size;
    s.max_b_frames = c->max_b_frames;
    s.gop_size = c->gop_size;
    s.keyint_min = c->keyint_min;
    s.refs = c->refs;
    s.low_delay = (c->flags & AV_CODEC_FLAG_LOW_DELAY) != 0;
    s.color_primaries = c->color_primaries;
    s.color_trc = c->color_trc;
    s.colorspace = c->colorspace;
    s.color_range = c->color_range;
    s.rext_profile = c->profile == compat::PROFILE_HEVC_REXT;
    return s;
}

// Options by the names each encoder knows, applied in hevc_glue_open before the codec is opened.
// An encoder not named here gets an empty list and keeps its own defaults.
std::vector<std::pair<std::string, std::string>> hevc_glue_private_options(const char* name,
                                                                           const HevcEncoderParams& params) {
    const char* profile = params.is_444 == 1 ? "rext" : "main";
    if (name_is(name, "hevc_nvenc")) {
        // With forced-idr a requested keyframe is an IDR picture, where a decoder can start;
        // without it the encoder may answer with a plain intra picture. Zero delay lets a packet
        // come out without waiting for later pictures.
        return {{"preset", "p4"},    {"tune", "ull"},      {"rc", "cbr"}, {"zerolatency", "1"}, {"delay", "0"},
                {"forced-idr", "1"}, {"no-scenecut", "1"}, {"aud", "0"},  {"profile", profile}};
    }
    if (name_is(name, "hevc_qsv")) {
        // HEVC's lookahead option is look_ahead_depth (look_ahead is H.264's alone).
        return {{"async_depth", "1"},   {"look_ahead_depth", "0"}, {"forced_idr", "1"},
                {"low_delay_brc", "1"}, {"profile", profile},      {"scenario", "displayremoting"}};
    }
    if (name_is(name, "hevc_amf")) {
        // The header mode puts the parameter sets in front of each IDR picture, so
        // frame_from_packet finds them in the packet itself.
        return {{"usage", "ultralowlatency"},     {"quality", "speed"}, {"rc", "cbr"},      {"forced_idr", "1"},
                {"header_insertion_mode", "idr"}, {"async_depth", "1"}, {"skip_frame", "0"}};
    }
    if (name_is(name, "hevc_mf")) {
        return {{"scenario", "display_remoting"}, {"rate_control", "cbr"}, {"hw_encoding", "1"}};
    }
    if (name_is(name, "hevc_videotoolbox")) {
        return {{"realtime", "1"},
                {"prio_speed", "1"},
                {"allow_sw", params.allow_software == 1 ? "1" : "0"},
                {"profile", "main"}};
    }
    if (name_is(name, "libx265")) {
        // The software encoder that stands in for the hardware ones where none exists: the
        // same low-delay shape (no lookahead, no frame threads, forced keyframes as IDR) and
        // quiet on the standard error stream.
        return {
            {"preset", "ultrafast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}, {"x265-params", "log-level=error"}};
    }
    return {};
}

// On success the caller owns the handle and must give it to hevc_glue_close; on any failure the
// output stays null and everything made so far is freed. The name is looked up before the
// parameters are checked, so a missing encoder is reported as such even with a bad size.
std::int32_t hevc_glue_open(const char* name, const HevcEncoderParams& params, HevcEncoderHandle** out) {
    if (out == nullptr) return GLUE_BAD_ARGUMENT;
    *out = nullptr;
    if (name == nullptr) return GLUE_NOT_FOUND;
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) return GLUE_NOT_FOUND;
    if (params.width <= 0 || params.height <= 0 || params.fps <= 0 || params.bitrate <= 0) return GLUE_BAD_ARGUMENT;

    auto* h = new (std::nothrow) HevcEncoderHandle{};
    if (h == nullptr) return GLUE_NO_MEMORY;
    h->codec = codec;
    h->ctx = avcodec_alloc_context3(codec);
    h->frame = av_frame_alloc();
    h->packet = av_packet_alloc();
    // The three allocations are tested together, as free_handle copes with any of them being null.
    if (h->ctx == nullptr || h->frame == nullptr || h->packet == nullptr) {
        free_handle(h);
        return GLUE_NO_MEMORY;
    }

    const auto fail = [h](std::int32_t code) {
        free_handle(h);
        return code;
    };

    bool known = false;
    const AVPixelFormat format = layout_pixel_format(params.layout, &known);
    // A layout code outside the list is the caller's mistake, while a known layout whose format
    // this FFmpeg lacks, such as VUYX on an older one, is unsupported. The two give different
    // codes, so the order of these checks matters.
    if (!known) return fail(GLUE_BAD_ARGUMENT);
    if (format == AV_PIX_FMT_NONE) return fail(GLUE_UNSUPPORTED);
    if (!format_listed(h->ctx, codec, format)) return fail(GLUE_UNSUPPORTED);

    apply_settings(h->ctx, hevc_glue_planned_settings(name, params), params);

    // The pool must be on the context before avcodec_open2, since an encoder taking D3D11 frames
    // looks for it there.
    if (params.layout == LAYOUT_D3D11) {
        const std::int32_t r = attach_hw_frames(h, params);
        if (r != GLUE_OK) return fail(r);
    }

    for (const auto& [option, value] : hevc_glue_private_options(name, params)) {
        // An option this build of the encoder lacks is not fatal: the open decides.
        (void)av_opt_set(h->ctx->priv_data, option.c_str(), value.c_str(), 0);
    }

    const int r = avcodec_open2(h->ctx, codec, nullptr);
    if (r < 0) {
        const std::int32_t code = hevc_glue_map_error(r);
        // An unspecific failure of the open means that this encoder cannot do it here: EINVAL maps
        // to GLUE_FAILED and leaves as GLUE_UNSUPPORTED. Named codes pass unchanged, and
        // ffmpeg_encoder_open relies on seeing GLUE_NO_MEMORY.
        return fail(code == GLUE_FAILED ? GLUE_UNSUPPORTED : code);
    }
    h->live_bitrate = hevc_glue_name_live_bitrate(name);
    *out = h;
    return GLUE_OK;
}

void hevc_glue_close(HevcEncoderHandle* h) { free_handle(h); }

std::int32_t hevc_glue_live_bitrate(const HevcEncoderHandle* h) { return h != nullptr ? h->live_bitrate : 0; }

// Changes the rate of an open encoder without a new open. The maximum rate and buffer are derived
// as in hevc_glue_planned_settings and must change with the target: going from 8000000 to 4000000
// makes both 6000000.
std::int32_t hevc_glue_set_bitrate(HevcEncoderHandle* h, std::int64_t b) {
    if (h == nullptr || b < 1) return GLUE_BAD_ARGUMENT;
    if (h->live_bitrate == 0) return GLUE_UNSUPPORTED;
    h->ctx->bit_rate = b;
    h->ctx->rc_max_rate = max_rate_for(b);
    h->ctx->rc_buffer_size = buffer_size_for(h->ctx->rc_max_rate);
    return GLUE_OK;
}

// Copies the caller's planes into a frame of its own, so the caller may reuse them once this
// returns. The frame is dropped even on GLUE_AGAIN, so a picture that was not taken must be passed
// in again.
std::int32_t hevc_glue_send_frame(HevcEncoderHandle* h, const std::array<const std::uint8_t*, 3>& planes,
                                  const std::array<std::int32_t, 3>& line_sizes, std::int64_t pts, bool key) {
    if (h == nullptr || h->ctx->pix_fmt == AV_PIX_FMT_D3D11) return GLUE_BAD_ARGUMENT;
    const int plane_count = av_pix_fmt_count_planes(h->ctx->pix_fmt);
    // NV12 has two planes, YUV444P three and VUYX one. The arrays hold three, so a format with
    // more is refused before the loop could read past them.
    if (plane_count < 1 || plane_count > 3) return GLUE_BAD_ARGUMENT;
    for (int i = 0; i < plane_count; ++i) {
        if (planes[i] == nullptr || line_sizes[i] <= 0) return GLUE_BAD_ARGUMENT;
    }

    AVFrame* f = h->frame;
    // Also resets the picture type and key flag, so a keyframe request does not carry over to the
    // next picture.
    av_frame_unref(f);
    f->format = h->ctx->pix_fmt;
    f->width = h->ctx->width;
    f->height = h->ctx->height;
    int r = av_frame_get_buffer(f, 0);
    if (r < 0) {
        av_frame_unref(f);
        return hevc_glue_map_error(r);
    }
    // av_image_copy reads arrays of four entries, hence the extra null and zero. It copies row by
    // row, so the caller's line sizes may differ from those FFmpeg chose for the frame.
    const std::uint8_t* src[4] = {planes[0], planes[1], planes[2], nullptr};
    const int src_lines[4] = {line_sizes[0], line_sizes[1], line_sizes[2], 0};
    av_image_copy(f->data, f->linesize, src, src_lines, h->ctx->pix_fmt, f->width, f->height);
    f->pts = pts;
    set_colour(f, true);
    set_key(f, key);
    r = avcodec_send_frame(h->ctx, f);
    av_frame_unref(f);
    return hevc_glue_map_error(r);
}

// Takes a texture from the pool for the caller to draw into. The texture belongs to the handle's
// frame and is only lent; a second call before the send gives up the first texture and what was
// drawn in it.
std::int32_t hevc_glue_get_hw_frame(HevcEncoderHandle* h, sv::platform::D3d11Texture** texture,
                                    std::intptr_t* array_index) {
    if (h == nullptr || h->ctx->hw_frames_ctx == nullptr) return GLUE_BAD_ARGUMENT;
    av_frame_unref(h->frame);
    const int r = av_hwframe_get_buffer(h->ctx->hw_frames_ctx, h->frame, 0);
    if (r < 0) return hevc_glue_map_error(r);
    if (texture != nullptr) *texture = sv::platform::d3d11va_frame_texture(h->frame->data[0]);
    // A D3D11 frame keeps the texture's array index in its second data pointer, as a number and
    // not as an address.
    if (array_index != nullptr) *array_index = reinterpret_cast<std::intptr_t>(h->frame->data[1]);
    return GLUE_OK;
}

std::int32_t hevc_glue_send_hw_frame(HevcEncoderHandle* h, std::int64_t pts, bool key) {
    // An empty first buffer means no texture is held: none was acquired, or the last one was
    // already sent. A second send without a new acquire therefore ends here.
    if (h == nullptr || h->ctx->hw_frames_ctx == nullptr || h->frame->buf[0] == nullptr) return GLUE_BAD_ARGUMENT;
    AVFrame* f = h->frame;
    f->pts = pts;
    set_colour(f, false);
    set_key(f, key);
    const int r = avcodec_send_frame(h->ctx, f);
    const std::int32_t code = hevc_glue_map_error(r);
    // A frame the encoder could not take yet is kept to be sent again; the texture drawn into it
    // would otherwise go back to the pool unencoded.
    if (code != GLUE_AGAIN) av_frame_unref(f);
    return code;
}

// A null frame tells FFmpeg that the input has ended. The remaining packets are then received
// until GLUE_EOF, and the encoder takes no further pictures.
std::int32_t hevc_glue_flush(HevcEncoderHandle* h) {
    if (h == nullptr) return GLUE_BAD_ARGUMENT;
    return hevc_glue_map_error(avcodec_send_frame(h->ctx, nullptr));
}

// The data pointer is lent from the handle's packet and is valid only until the next receive or
// the close. GLUE_AGAIN means that the encoder wants another picture first.
std::int32_t hevc_glue_receive_packet(HevcEncoderHandle* h, const std::uint8_t** data, std::int32_t* size,
                                      std::int64_t* pts, bool* key) {
    if (h == nullptr) return GLUE_BAD_ARGUMENT;
    av_packet_unref(h->packet);
    const int r = avcodec_receive_packet(h->ctx, h->packet);
    if (r < 0) return hevc_glue_map_error(r);
    if (data != nullptr) *data = h->packet->data;
    if (size != nullptr) *size = h->packet->size;
    if (pts != nullptr) *pts = h->packet->pts;
    if (key != nullptr) *key = (h->packet->flags & AV_PKT_FLAG_KEY) != 0;
    return GLUE_OK;
}

// Having no extradata is not an error: the result is GLUE_OK with a null pointer and size 0.
// Otherwise the bytes belong to the codec context and must not be kept past the close.
std::int32_t hevc_glue_extradata(const HevcEncoderHandle* h, const std::uint8_t** data, std::int32_t* size) {
    const bool present = h != nullptr && h->ctx->extradata != nullptr && h->ctx->extradata_size > 0;
    if (data != nullptr) *data = present ? h->ctx->extradata : nullptr;
    if (size != nullptr) *size = present ? h->ctx->extradata_size : 0;
    return GLUE_OK;
}

// ---- the adapter's own handles ---------------------------------------------------------

namespace {

class NativeGlueHandle final : public HevcGlueHandle {
public:
    explicit NativeGlueHandle(HevcHandlePtr handle) : handle_(std::move(handle)) {}

    std::int32_t live_bitrate() const override { return hevc_glue_live_bitrate(handle_.get()); }
    std::int32_t set_bitrate(std::int64_t b) override { return hevc_glue_set_bitrate(handle_.get(), b); }
    std::int32_t send_frame(const std::array<const std::uint8_t*, 3>& planes,
                            const std::array<std::int32_t, 3>& line_sizes, std::int64_t pts, bool key) override {
        return hevc_glue_send_frame(handle_.get(), planes, line_sizes, pts, key);
    }
    std::int32_t get_hw_frame(sv::platform::D3d11Texture** texture, std::intptr_t* array_index) override {
        return hevc_glue_get_hw_frame(handle_.get(), texture, array_index);
    }
    std::int32_t send_hw_frame(std::int64_t pts, bool key) override {
        return hevc_glue_send_hw_frame(handle_.get(), pts, key);
    }
    std::int32_t flush() override { return hevc_glue_flush(handle_.get()); }
    std::int32_t receive_packet(const std::uint8_t** data, std::int32_t* size, std::int64_t* pts, bool* key) override {
        return hevc_glue_receive_packet(handle_.get(), data, size, pts, key);
    }
    std::int32_t extradata(const std::uint8_t** data, std::int32_t* size) const override {
        return hevc_glue_extradata(handle_.get(), data, size);
    }
    const HevcEncoderHandle* native() const override { return handle_.get(); }

private:
    HevcHandlePtr handle_;
};

class NativeGlue final : public HevcGlue {
public:
    std::int32_t open(const char* name, const HevcEncoderParams& params, HevcGlueHandlePtr* out) override {
        if (out == nullptr) return GLUE_BAD_ARGUMENT;
        // Whatever handle the caller passed in is released before the new open, so an old and a
        // new encoder do not exist side by side.
        out->reset();
        HevcEncoderHandle* raw = nullptr;
        const std::int32_t r = hevc_glue_open(name, params, &raw);
        if (r != GLUE_OK) return r;
        HevcHandlePtr owned(raw);
        auto* wrapped = new (std::nothrow) NativeGlueHandle(std::move(owned));
        if (wrapped == nullptr) return GLUE_NO_MEMORY;  // `owned` was moved only on success
        out->reset(wrapped);
        return GLUE_OK;
    }
};

}  // namespace

// One adapter serves the whole process. It holds no state of its own, and the static is
// initialised once even when several threads call first.
const HevcGluePtr& ffmpeg_hevc_glue() {
    static const HevcGluePtr glue = std::make_shared<NativeGlue>();
    return glue;
}

}  // namespace sv::media
