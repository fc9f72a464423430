// A small layer over the Kvazaar HEVC encoder library: configuration through its API table and
// option parser, pictures copied in, output collected into a buffer the handle owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sv::media {

inline constexpr std::int32_t KVZ_GLUE_OK = 0;
inline constexpr std::int32_t KVZ_GLUE_AGAIN = 1;  // no output yet
inline constexpr std::int32_t KVZ_GLUE_BAD_ARGUMENT = -1;
inline constexpr std::int32_t KVZ_GLUE_OPTION_REFUSED = -2;
inline constexpr std::int32_t KVZ_GLUE_OPEN_FAILED = -3;
inline constexpr std::int32_t KVZ_GLUE_NO_MEMORY = -4;  // also: API table or configuration unavailable
inline constexpr std::int32_t KVZ_GLUE_ENCODE_FAILED = -5;

// Kvazaar keeps its target bitrate in a signed 32-bit field; larger values are clamped to it.
inline constexpr std::int64_t KVZ_MAX_BITRATE = 2147483647;

struct KvazaarParams {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;
    std::int64_t bitrate = 0;  // bits per second; below 1 the encoder runs at a fixed qp
    std::int32_t qp = 0;
    std::int32_t threads = 0;
    std::int32_t tile_rows = 0;
};

// Opaque; freed only by kvz_glue_close.
struct KvazaarHandle;

// "2.3.2".
const char* kvz_glue_version();

// The options the open sets, in order, values as text.
std::vector<std::pair<std::string, std::string>> kvz_glue_options(const KvazaarParams& params);

// Width and height at least 16 and even, fps above 0. On 0 *out holds the handle. A refused
// option is printed to the standard error stream and makes the result -2 (the rest are still
// set, the encoder is not opened).
std::int32_t kvz_glue_open(const KvazaarParams& params, KvazaarHandle** out);

// One picture: Y with its stride, and U and V (I420) or the interleaved UV plane (nv12 set, v
// empty) with the chroma stride; every plane must hold the rows the picture size needs. An
// empty y drains the encoder instead. On 0 *data is the access unit (valid until the next call
// or close), *out_pts its timestamp and *key whether it is an IDR or CRA picture; 1 when no
// output came.
std::int32_t kvz_glue_encode(KvazaarHandle* handle, std::span<const std::uint8_t> y, std::int32_t y_stride,
                             std::span<const std::uint8_t> u_or_uv, std::span<const std::uint8_t> v,
                             std::int32_t chroma_stride, bool nv12, std::int64_t pts, const std::uint8_t** data,
                             std::size_t* size, std::int64_t* out_pts, bool* key);

// Closes the encoder, destroys the configuration, frees the buffer and the handle; null does
// nothing.
void kvz_glue_close(KvazaarHandle* handle);

// Held while any Kvazaar encoder of the process is opened or closed, so that at most one open or
// close runs at a time; encoding runs outside it.
extern std::mutex KVAZAAR_LOCK;

}  // namespace sv::media
