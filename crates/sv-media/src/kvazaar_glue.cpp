/*
 * Wraps the Kvazaar C API behind status codes and a single handle. kvz_glue_open builds the
 * configuration from a list of name and value options and starts the encoder; kvz_glue_encode
 * copies one picture into a padded Kvazaar picture, encodes it and joins the output chunks in a
 * buffer owned by the handle; kvz_glue_close releases everything. The functions take no lock
 * themselves, so callers hold KVAZAAR_LOCK around open and close. Output bytes last only until the
 * next encode that produces data, or until close.
 */
#include "sv-media/kvazaar_glue.hpp"

#include <kvazaar.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Owns the configuration, the encoder and the output buffer. The buffer comes from realloc, so it
// must go back through free; filled counts the bytes of the latest output and never exceeds
// capacity.
struct sv::media::KvazaarHandle {
    const kvz_api* api = nullptr;
    kvz_config* config = nullptr;
    kvz_encoder* encoder = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint8_t* buffer = nullptr;
    std::size_t filled = 0;
    std::size_t capacity = 0;
};

namespace sv::media {

std::mutex KVAZAAR_LOCK;

namespace {

std::string int_text(long long v) { return std::to_string(v); }

// Bytes a plane of `rows` rows of `row_bytes` needs at `stride`.
std::size_t plane_need(std::size_t rows, std::size_t row_bytes, std::size_t stride) {
    // The last row needs no stride padding: 3 rows of 4 bytes at stride 10 need 2 * 10 + 4 = 24
    // bytes.
    return rows == 0 ? 0 : (rows - 1) * stride + row_bytes;
}

}  // namespace

const char* kvz_glue_version() { return "2.3.2"; }

std::vector<std::pair<std::string, std::string>> kvz_glue_options(const KvazaarParams& p) {
    const std::int64_t bitrate = p.bitrate > KVZ_MAX_BITRATE ? KVZ_MAX_BITRATE : p.bitrate;
    std::vector<std::pair<std::string, std::string>> o;
    o.emplace_back("enable-logging", "0");
    // The preset sets many options at once, so it has to come before the individual ones that
    // override it.
    o.emplace_back("preset", "ultrafast");
    o.emplace_back("input-res", int_text(p.width) + "x" + int_text(p.height));
    o.emplace_back("input-fps", int_text(p.fps));
    o.emplace_back("gop", "0");
    o.emplace_back("bipred", "0");
    o.emplace_back("ref", "1");
    o.emplace_back("open-gop", "0");
    // Zero makes only the first picture intra, so a later keyframe needs a newly opened encoder.
    o.emplace_back("period", "0");
    o.emplace_back("vps-period", "0");
    // No frames are encoded in parallel, which keeps output from lagging behind input.
    o.emplace_back("owf", "0");
    o.emplace_back("wpp", "1");
    o.emplace_back("threads", int_text(p.threads < 1 ? 0 : p.threads));
    // Columns come first: 4 rows give "1x4", horizontal bands across the full width.
    if (p.tile_rows >= 2) o.emplace_back("tiles", "1x" + int_text(p.tile_rows));
    // Without a bitrate the quantiser is constant, with 30 standing in for a QP below 1.
    if (bitrate < 1) {
        o.emplace_back("qp", int_text(p.qp < 1 ? 30 : p.qp));
    } else {
        o.emplace_back("bitrate", int_text(bitrate));
        o.emplace_back("rc-algorithm", "lambda");
    }
    o.emplace_back("range", "tv");
    o.emplace_back("colorprim", "bt709");
    o.emplace_back("transfer", "bt709");
    o.emplace_back("colormatrix", "bt709");
    o.emplace_back("hash", "none");
    o.emplace_back("aud", "0");
    o.emplace_back("psnr", "0");
    o.emplace_back("info", "0");
    o.emplace_back("cpuid", "1");
    return o;
}

void kvz_glue_close(KvazaarHandle* h) {
    if (h == nullptr) return;
    // Members may still be null, because kvz_glue_open also uses this to discard a half-built
    // handle.
    if (h->api != nullptr) {
        if (h->encoder != nullptr) h->api->encoder_close(h->encoder);
        if (h->config != nullptr) h->api->config_destroy(h->config);
    }
    std::free(h->buffer);
    delete h;
}

std::int32_t kvz_glue_open(const KvazaarParams& p, KvazaarHandle** out) {
    if (out == nullptr) return KVZ_GLUE_BAD_ARGUMENT;
    *out = nullptr;
    // Even sizes make the halved chroma dimensions in kvz_glue_encode exact.
    if (p.width < 16 || p.height < 16 || p.width % 2 != 0 || p.height % 2 != 0 || p.fps <= 0) {
        return KVZ_GLUE_BAD_ARGUMENT;
    }

    auto* h = new (std::nothrow) KvazaarHandle{};
    if (h == nullptr) return KVZ_GLUE_NO_MEMORY;
    h->width = p.width;
    h->height = p.height;
    h->api = kvz_api_get(8);
    if (h->api == nullptr) {
        delete h;
        return KVZ_GLUE_NO_MEMORY;
    }
    h->config = h->api->config_alloc();
    if (h->config == nullptr) {
        kvz_glue_close(h);
        return KVZ_GLUE_NO_MEMORY;
    }
    if (h->api->config_init(h->config) == 0) {
        kvz_glue_close(h);
        return KVZ_GLUE_NO_MEMORY;
    }

    std::int32_t result = KVZ_GLUE_OK;
    // The loop carries on after a refusal so that every refused option is logged before the open
    // fails.
    for (const auto& [name, value] : kvz_glue_options(p)) {
        if (h->api->config_parse(h->config, name.c_str(), value.c_str()) == 0) {
            std::fprintf(stderr, "kvazaar: option %s=%s refused\n", name.c_str(), value.c_str());
            result = KVZ_GLUE_OPTION_REFUSED;
        }
    }
    if (result != KVZ_GLUE_OK) {
        kvz_glue_close(h);
        return result;
    }

    h->encoder = h->api->encoder_open(h->config);
    if (h->encoder == nullptr) {
        kvz_glue_close(h);
        return KVZ_GLUE_OPEN_FAILED;
    }
    *out = h;
    return KVZ_GLUE_OK;
}

std::int32_t kvz_glue_encode(KvazaarHandle* h, std::span<const std::uint8_t> y, std::int32_t y_stride,
                             std::span<const std::uint8_t> u_or_uv, std::span<const std::uint8_t> v,
                             std::int32_t chroma_stride, bool nv12, std::int64_t pts, const std::uint8_t** data,
                             std::size_t* size, std::int64_t* out_pts, bool* key) {
    if (h == nullptr || h->encoder == nullptr) return KVZ_GLUE_BAD_ARGUMENT;
    if (data != nullptr) *data = nullptr;
    if (size != nullptr) *size = 0;
    if (key != nullptr) *key = false;
    if (out_pts != nullptr) *out_pts = pts;

    const kvz_api* api = h->api;
    kvz_picture* picture = nullptr;
    // Empty luma means flushing: picture stays null and the other plane arguments are not looked
    // at.
    if (!y.empty()) {
        const std::size_t w = static_cast<std::size_t>(h->width);
        const std::size_t ht = static_cast<std::size_t>(h->height);
        const std::size_t cw = w / 2;
        const std::size_t ch = ht / 2;
        if (u_or_uv.empty() || (!nv12 && v.empty()) || y_stride < h->width || chroma_stride < 1) {
            return KVZ_GLUE_BAD_ARGUMENT;
        }
        const auto ys = static_cast<std::size_t>(y_stride);
        const auto cs = static_cast<std::size_t>(chroma_stride);
        // An NV12 row holds a U and a V byte per chroma sample, so it is twice as wide as a planar
        // one.
        const std::size_t chroma_row = nv12 ? 2 * cw : cw;
        if (cs < chroma_row || y.size() < plane_need(ht, w, ys) || u_or_uv.size() < plane_need(ch, chroma_row, cs) ||
            (!nv12 && v.size() < plane_need(ch, cw, cs))) {
            return KVZ_GLUE_BAD_ARGUMENT;
        }

        // Kvazaar codes whole 8 x 8 blocks and takes its input picture at the size rounded up
        // to them (a smaller one trips an assertion inside it); the stream's conformance window
        // crops back to the real size. The margin repeats the last column and row.
        const std::size_t pw = (w + 7) & ~std::size_t{7};
        const std::size_t ph = (ht + 7) & ~std::size_t{7};
        picture = api->picture_alloc_csp(KVZ_CSP_420, static_cast<std::int32_t>(pw), static_cast<std::int32_t>(ph));
        if (picture == nullptr) return KVZ_GLUE_NO_MEMORY;
        const auto ps = static_cast<std::size_t>(picture->stride);
        const std::size_t pcs = ps / 2;
        for (std::size_t r = 0; r < ht; ++r) {
            std::uint8_t* dst = picture->y + r * ps;
            std::memcpy(dst, y.data() + r * ys, w);
            // Writes nothing when the width is already a multiple of 8.
            std::memset(dst + w, dst[w - 1], pw - w);
        }
        // The source row already has its right margin, so the bottom corner is filled too.
        for (std::size_t r = ht; r < ph; ++r) std::memcpy(picture->y + r * ps, picture->y + (ht - 1) * ps, pw);

        const std::size_t pcw = pw / 2;
        const std::size_t pch = ph / 2;
        for (std::size_t r = 0; r < ch; ++r) {
            std::uint8_t* du = picture->u + r * pcs;
            std::uint8_t* dv = picture->v + r * pcs;
            if (nv12) {
                const std::uint8_t* s = u_or_uv.data() + r * cs;
                for (std::size_t i = 0; i < cw; ++i) {
                    du[i] = s[2 * i];
                    dv[i] = s[2 * i + 1];
                }
            } else {
                std::memcpy(du, u_or_uv.data() + r * cs, cw);
                std::memcpy(dv, v.data() + r * cs, cw);
            }
            // Chroma gets half the luma margin: at width 854, cw is 427 and pcw 428, so one byte
            // is repeated.
            std::memset(du + cw, du[cw - 1], pcw - cw);
            std::memset(dv + cw, dv[cw - 1], pcw - cw);
        }
        for (std::size_t r = ch; r < pch; ++r) {
            std::memcpy(picture->u + r * pcs, picture->u + (ch - 1) * pcs, pcw);
            std::memcpy(picture->v + r * pcs, picture->v + (ch - 1) * pcs, pcw);
        }
        picture->pts = pts;
    }

    kvz_data_chunk* chunks = nullptr;
    std::uint32_t length = 0;
    kvz_picture* source = nullptr;
    kvz_frame_info info{};
    const int ok = api->encoder_encode(h->encoder, picture, &chunks, &length, nullptr, &source, &info);
    // Kvazaar pictures are reference counted; this drops our reference, and the encoder keeps its
    // own for as long as it needs the picture.
    api->picture_free(picture);
    if (ok == 0) {
        api->chunk_free(chunks);
        api->picture_free(source);
        return KVZ_GLUE_ENCODE_FAILED;
    }
    // Success without data is not a failure: the encoder has nothing to hand out for this call.
    if (chunks == nullptr || length == 0) {
        api->chunk_free(chunks);
        api->picture_free(source);
        return KVZ_GLUE_AGAIN;
    }

    // The buffer only grows, so it settles at the largest output seen. If realloc fails, the old
    // block is still valid and stays with the handle.
    if (length > h->capacity) {
        auto* grown = static_cast<std::uint8_t*>(std::realloc(h->buffer, length));
        if (grown == nullptr) {
            api->chunk_free(chunks);
            api->picture_free(source);
            return KVZ_GLUE_NO_MEMORY;
        }
        h->buffer = grown;
        h->capacity = length;
    }
    h->filled = 0;
    for (const kvz_data_chunk* c = chunks; c != nullptr; c = c->next) {
        // Keeps the copy within the announced length, which the buffer is known to hold.
        if (h->filled + c->len > length) break;
        std::memcpy(h->buffer + h->filled, c->data, c->len);
        h->filled += c->len;
    }
    api->chunk_free(chunks);

    // The timestamp comes from the picture this output was coded from, which need not be the one
    // just passed in.
    if (out_pts != nullptr) *out_pts = source != nullptr ? source->pts : pts;
    api->picture_free(source);
    // IDR and CRA pictures count as keyframes, since decoding can begin at either.
    if (key != nullptr) {
        *key = info.nal_unit_type == KVZ_NAL_IDR_W_RADL || info.nal_unit_type == KVZ_NAL_IDR_N_LP ||
               info.nal_unit_type == KVZ_NAL_CRA_NUT;
    }
    // The caller gets a pointer into the handle's buffer, not a copy, and must not free it.
    if (data != nullptr) *data = h->buffer;
    if (size != nullptr) *size = h->filled;
    return KVZ_GLUE_OK;
}

}  // namespace sv::media
