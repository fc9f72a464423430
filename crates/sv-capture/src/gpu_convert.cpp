/*
 * Turns BGRA textures into YUV pictures with pixel shaders, scaling and rotating on the way.
 * gpu_converter_new compiles the shaders and builds the fixed state; after that
 * draw_conversion_pass does the drawing for both routes. convert_into_texture draws into a texture
 * the caller owns, through cached views, while convert_and_read_back draws into textures kept in
 * the converter and copies them to memory. The context lock covers one pass or one plane's
 * readback at a time, but not the converter's view cache or readback textures, so calls on one
 * converter must not overlap.
 */
#include "sv-capture/gpu_convert.hpp"

#include <cstring>
#include <limits>

#include "sv-capture/yuv.hpp"
#include "sv-platform/shader_compiler.hpp"
#include "sv-proto/text.hpp"

namespace sv::capture {
namespace {

namespace platform = sv::platform;

// The compiler's messages as text; the blob's terminating NULs are not part of it.
std::string messages_text(const std::optional<std::vector<std::uint8_t>>& messages) {
    if (!messages) return {};
    std::string_view raw(reinterpret_cast<const char*>(messages->data()), messages->size());
    while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
    // Decoding lossily and encoding again makes the text valid UTF-8 whatever bytes the compiler
    // wrote.
    return sv::proto::encode_utf8(sv::proto::decode_utf8_lossy(raw));
}

}  // namespace

// Succeeds only if the call succeeded and bytecode came back. Otherwise the error text is the
// result code, or "None" if the call succeeded without bytecode, followed by the compiler's
// messages.
sv::expected<std::vector<std::uint8_t>, CaptureError> compile_shader(std::string_view entry_point,
                                                                     std::string_view target) {
    // The compiler takes NUL-terminated strings, which a string_view does not promise, hence the
    // copies.
    const std::string entry(entry_point);
    const std::string profile(target);
    auto out = platform::d3d_compile(conversion_shader_source(), SHADER_SOURCE_NAME, entry.c_str(), profile.c_str(),
                                     platform::D3DCOMPILE_ENABLE_STRICTNESS_FLAG, 0);
    if (!platform::hresult_failed(out.code) && out.bytecode) return std::move(*out.bytecode);
    const std::string call = platform::hresult_failed(out.code) ? platform::hresult_text(out.code) : "None";
    return capture_failure(call + ": " + messages_text(out.messages));
}

namespace {

using sv::media::MediaError;
using sv::media::MediaErrorCode;

// The drawing and readback functions fold their platform failures into this one code, so a caller
// cannot tell from it which step failed.
MediaError unsupported() { return MediaError(MediaErrorCode::Unsupported); }

// The texture's own description of the plane's view: an array slice of an array texture,
// else the texture itself.
platform::RenderTargetViewDesc plane_view_desc(platform::D3d11Texture* texture, std::uint32_t slice,
                                               std::uint32_t format) {
    const auto desc = platform::gpu_texture_desc(texture);
    platform::RenderTargetViewDesc view;
    // The format belongs to the view and not to the texture: on an NV12 texture Direct3D 11
    // selects the plane by it, R8 for luma and R8G8 for chroma.
    view.format = format;
    // A texture with a single slice ignores the slice argument.
    if (desc.array_size >= 2) {
        view.array = true;
        view.first_array_slice = slice;
        view.array_size = 1;
    }
    return view;
}

std::string creation_error(platform::HResult code) { return platform_error_text(PlatformError::from_code(code)); }

// Size and format of one readback texture; a picture has one in 4:4:4 and two otherwise.
struct PlaneShape {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t format;
};

}  // namespace

sv::expected<GpuRef<platform::D3d11PixelShader>, CaptureError> create_pixel_shader(platform::D3d11Device* device,
                                                                                   std::string_view entry_point) {
    auto code = compile_shader(entry_point, PIXEL_PROFILE);
    if (!code) return sv::unexpected(std::move(code.error()));
    GpuRef<platform::D3d11PixelShader> shader;
    if (const auto hr = platform::gpu_create_pixel_shader(device, *code, shader.put()); platform::hresult_failed(hr)) {
        return capture_failure(creation_error(hr));
    }
    // A call that reports success but leaves no object is an error too, so callers never receive
    // an empty shader.
    if (!shader) return capture_failure("pixel shader");
    return shader;
}

// Builds all that does not depend on the picture's size, so a shader that does not compile is
// reported here and not at the first frame. On an error the half-built converter is destroyed
// along with the pieces it already holds.
sv::expected<std::unique_ptr<GpuConverter>, CaptureError> gpu_converter_new(std::shared_ptr<const GpuDevice> device) {
    auto converter = std::make_unique<GpuConverter>();
    // Taken before the shared pointer is moved into the converter on the next line, after which
    // device is empty.
    platform::D3d11Device* d = device->device;
    converter->device = std::move(device);

    auto vs_code = compile_shader("vs_main", VERTEX_PROFILE);
    if (!vs_code) return sv::unexpected(std::move(vs_code.error()));
    if (const auto hr = platform::gpu_create_vertex_shader(d, *vs_code, converter->vertex_shader.put());
        platform::hresult_failed(hr)) {
        return capture_failure(creation_error(hr));
    }
    // Pairs each entry point with the member it fills, so the compiling and error handling are
    // written once. The names must match the functions in the shader source.
    const std::pair<const char*, GpuRef<platform::D3d11PixelShader>*> pixel_shaders[] = {
        {"ps_y", &converter->luma_shader},
        {"ps_uv", &converter->chroma_shader},
        {"ps_vuyx", &converter->vuyx_shader},
        {"ps_copy", &converter->copy_shader},
    };
    for (const auto& [entry, slot] : pixel_shaders) {
        auto shader = create_pixel_shader(d, entry);
        if (!shader) return sv::unexpected(std::move(shader.error()));
        *slot = std::move(*shader);
    }
    platform::SamplerDesc sampler;
    sampler.filter = platform::GPU_FILTER_MIN_MAG_MIP_LINEAR;
    // Clamping repeats the edge texels, so that linear filtering at a border does not mix in the
    // opposite side of the texture.
    sampler.address_u = sampler.address_v = sampler.address_w = platform::GPU_TEXTURE_ADDRESS_CLAMP;
    sampler.comparison = platform::GPU_COMPARISON_NEVER;
    sampler.max_lod = std::numeric_limits<float>::max();
    if (const auto hr = platform::gpu_create_sampler_state(d, sampler, converter->sampler.put());
        platform::hresult_failed(hr)) {
        return capture_failure(creation_error(hr));
    }
    platform::BufferDesc buffer;
    // Placeholder contents that show the whole texture unrotated; each pass writes its own values
    // before drawing. Direct3D wants the width of a constant buffer to be a multiple of 16 bytes,
    // so ConversionParams must keep such a size.
    const ConversionParams initial = conversion_params(1, 1, 1, 1, 0, 0, PictureRotation::None);
    std::uint8_t bytes[sizeof initial];
    std::memcpy(bytes, initial.data(), sizeof bytes);
    buffer.byte_width = sizeof bytes;
    buffer.bind_flags = platform::GPU_BIND_CONSTANT_BUFFER;
    if (const auto hr = platform::gpu_create_buffer(d, buffer, bytes, converter->constants.put());
        platform::hresult_failed(hr)) {
        return capture_failure(creation_error(hr));
    }
    // The calls above were checked for their result codes; these checks catch a success that left
    // no object.
    if (!converter->vertex_shader) return capture_failure("vertex shader");
    if (!converter->sampler) return capture_failure("sampler");
    if (!converter->constants) return capture_failure("constant buffer");
    return converter;
}

// Returns an origin (u, v), the change of (u, v) across the output's width, the change down its
// height, and the size of one luma pixel in u and v. An output point is thus u = p0 + x * p2 + y *
// p4 and v = p1 + x * p3 + y * p5, with x and y from 0 to 1. The shader source reads the values in
// this order.
ConversionParams conversion_params(std::uint32_t content_width, std::uint32_t content_height,
                                   std::uint32_t texture_width, std::uint32_t texture_height, std::uint32_t luma_width,
                                   std::uint32_t luma_height, PictureRotation rotation) {
    // Zero sizes divide by one.
    const float tw = texture_width == 0 ? 1.0f : static_cast<float>(texture_width);
    const float th = texture_height == 0 ? 1.0f : static_cast<float>(texture_height);
    const float lw = luma_width == 0 ? 1.0f : static_cast<float>(luma_width);
    const float lh = luma_height == 0 ? 1.0f : static_cast<float>(luma_height);
    const float cu = static_cast<float>(content_width) / tw;  // the content area's extent in u
    // The content may fill only part of the texture: 1080 rows in a texture of 1088 give cv =
    // 0.9926, and the padding below is never addressed. These are fractions of the texture, not
    // pixels.
    const float cv = static_cast<float>(content_height) / th;
    // For the quarter turns the last two values swap their divisors, because u then runs along the
    // output's height. Content 1920x1080 in a texture of that size, turned into 720x1280, gives cu
    // / lh = 1/1280 and cv / lw = 1/720, the same steps as an unrotated 1280x720 output.
    switch (rotation) {
        case PictureRotation::Clockwise90:
            // Output (x, y) shows texture (y, 1 - x): its left column is the texture's bottom row.
            return {0.0f, cv, 0.0f, -cv, cu, 0.0f, cu / lh, cv / lw};
        case PictureRotation::Half:
            // The origin is the far corner and both steps run backwards: x = 0 gives u = cu and x
            // = 1 gives u = 0, and v goes likewise with y.
            return {cu, cv, -cu, 0.0f, 0.0f, -cv, cu / lw, cv / lh};
        case PictureRotation::Clockwise270:
            // Output (x, y) shows texture (1 - y, x): its left column is the texture's top row.
            return {cu, 0.0f, 0.0f, cv, -cu, 0.0f, cu / lh, cv / lw};
        case PictureRotation::None:
            break;
    }
    return {0.0f, 0.0f, cu, 0.0f, 0.0f, cv, cu / lw, cv / lh};
}

// Draws one plane. The viewport is the size of the plane being drawn, while luma_width and
// luma_height stay those of the full picture, also for the half-size chroma plane. An error comes
// only from creating the source view, before any context state is touched.
sv::expected<void, PlatformError> draw_conversion_pass(GpuConverter& converter, platform::D3d11Texture* source,
                                                       std::uint32_t content_width, std::uint32_t content_height,
                                                       platform::D3d11RenderTargetView* target,
                                                       std::uint32_t viewport_width, std::uint32_t viewport_height,
                                                       std::uint32_t luma_width, std::uint32_t luma_height,
                                                       platform::D3d11PixelShader* shader, PictureRotation rotation) {
    const GpuDevice& device = *converter.device;
    const auto desc = platform::gpu_texture_desc(source);
    platform::ShaderResourceViewDesc view_desc;
    // The source is read as BGRA, so its own format must allow such a view; the pool textures are
    // created in this very format.
    view_desc.format = platform::GPU_FORMAT_B8G8R8A8_UNORM;
    GpuRef<platform::D3d11ShaderResourceView> view;
    // Creating a view is a device call, which Direct3D 11 allows from several threads, so it stays
    // outside the context lock.
    if (const auto hr = platform::gpu_create_shader_resource_view(device.device, source, view_desc, view.put());
        platform::hresult_failed(hr)) {
        return sv::unexpected(PlatformError::from_code(hr));
    }
    if (!view) return sv::unexpected(PlatformError::no_object());
    // The divisor is the source texture's real size, taken from its description, and not the
    // content size.
    const ConversionParams params =
        conversion_params(content_width, content_height, desc.width, desc.height, luma_width, luma_height, rotation);
    std::uint8_t bytes[sizeof params];
    std::memcpy(bytes, params.data(), sizeof bytes);

    platform::GpuContext& context = *device.context;
    // Held from the buffer update to the unbinding. The constant buffer and the bindings are
    // shared state, and another user stepping in between would make the draw use the wrong values.
    std::lock_guard lock(context.lock);
    platform::gpu_update_buffer(context, converter.constants.get(), bytes);
    platform::gpu_ia_set_primitive_topology(context, platform::GPU_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    // No vertex buffer is used: the vertex shader has to make the three corners by itself, and
    // they must cover the whole viewport.
    platform::gpu_ia_clear_input_layout(context);
    platform::gpu_vs_set_shader(context, converter.vertex_shader.get());
    platform::gpu_vs_set_constant_buffer(context, 0, converter.constants.get());
    platform::gpu_ps_set_shader(context, shader);
    platform::gpu_ps_set_constant_buffer(context, 0, converter.constants.get());
    platform::gpu_ps_set_shader_resource(context, 0, view.get());
    view.reset();  // the binding holds it now
    platform::gpu_ps_set_sampler(context, 0, converter.sampler.get());
    // The source must not be the target's texture, since Direct3D 11 does not let one subresource
    // be bound for reading and writing together.
    platform::gpu_om_set_render_target(context, target);
    platform::GpuViewport viewport;
    viewport.width = static_cast<float>(viewport_width);
    viewport.height = static_cast<float>(viewport_height);
    platform::gpu_rs_set_viewport(context, viewport);
    platform::gpu_draw(context, 3, 0);
    // The next user of the context finds no target or source of ours bound.
    platform::gpu_om_set_render_target(context, nullptr);
    platform::gpu_ps_set_shader_resource(context, 0, nullptr);
    return {};
}

// Hands out a view with a reference of its own, from the cache if there is one. The key holds
// target, slice and plane but not the format, so the same three must be asked for with the same
// format each time.
sv::expected<GpuRef<platform::D3d11RenderTargetView>, MediaError> plane_render_target_view(
    GpuConverter& converter, platform::D3d11Texture* target, std::uint32_t slice, std::uint8_t plane,
    std::uint32_t format) {
    const PlaneViewKey key{target, slice, plane};
    if (const auto it = converter.view_cache.find(key); it != converter.view_cache.end()) {
        // The GpuRef made from the raw pointer gives up one reference when it goes, so one is
        // added first; the cache keeps its own.
        platform::gpu_add_ref(it->second.get());
        return GpuRef<platform::D3d11RenderTargetView>(it->second.get());
    }
    GpuRef<platform::D3d11RenderTargetView> view;
    const auto hr = platform::gpu_create_render_target_view(converter.device->device, target,
                                                            plane_view_desc(target, slice, format), view.put());
    if (platform::hresult_failed(hr) || !view) return sv::unexpected(unsupported());
    // A full clear keeps the cache bounded when targets change often. Cached views keep their
    // textures alive, so a cached address cannot come to mean another texture, and clearing also
    // lets go of textures no longer used elsewhere. Views already handed out survive, as they have
    // their own reference.
    if (converter.view_cache.size() > VIEW_CACHE_LIMIT) converter.view_cache.clear();
    platform::gpu_add_ref(view.get());
    converter.view_cache.insert_or_assign(key, GpuRef<platform::D3d11RenderTargetView>(view.get()));
    return view;
}

// Fills one slice of the caller's texture. 4:4:4 takes a single pass into a packed four-channel
// target; otherwise luma and chroma take a pass each. If the second pass fails, the target already
// has the new luma, so the picture must not be used after an error.
sv::expected<void, MediaError> convert_into_texture(GpuConverter& converter, platform::D3d11Texture* source,
                                                    std::uint32_t content_width, std::uint32_t content_height,
                                                    platform::D3d11Texture* target, std::uint32_t slice,
                                                    std::uint32_t output_width, std::uint32_t output_height,
                                                    bool yuv444, PictureRotation rotation) {
    if (yuv444) {
        auto view = plane_render_target_view(converter, target, slice, 0, platform::GPU_FORMAT_R8G8B8A8_UNORM);
        if (!view) return sv::unexpected(view.error());
        if (!draw_conversion_pass(converter, source, content_width, content_height, view->get(), output_width,
                                  output_height, output_width, output_height, converter.vuyx_shader.get(), rotation)) {
            return sv::unexpected(unsupported());
        }
        return {};
    }
    auto luma = plane_render_target_view(converter, target, slice, 0, platform::GPU_FORMAT_R8_UNORM);
    if (!luma) return sv::unexpected(luma.error());
    // This call may clear the cache; the luma view stays valid because of its own reference.
    auto chroma = plane_render_target_view(converter, target, slice, 1, platform::GPU_FORMAT_R8G8_UNORM);
    if (!chroma) return sv::unexpected(chroma.error());
    // The chroma pass draws a quarter of the pixels: for 1920x1080 the viewport is 960x540, with
    // the luma size still 1920x1080 in the parameters. It is skipped if the luma pass fails.
    if (!draw_conversion_pass(converter, source, content_width, content_height, luma->get(), output_width,
                              output_height, output_width, output_height, converter.luma_shader.get(), rotation) ||
        !draw_conversion_pass(converter, source, content_width, content_height, chroma->get(), output_width / 2,
                              output_height / 2, output_width, output_height, converter.chroma_shader.get(),
                              rotation)) {
        return sv::unexpected(unsupported());
    }
    return {};
}

namespace {

// Makes a pair of textures per plane, since Direct3D does not let a staging texture be a render
// target, nor the processor map an ordinary one. The three lists run in parallel, so one index
// means the same plane in each.
sv::expected<ReadbackPlanes, MediaError> make_readback_planes(const GpuDevice& device, std::uint32_t width,
                                                              std::uint32_t height, bool yuv444) {
    std::vector<PlaneShape> shapes;
    if (yuv444) {
        shapes.push_back({width, height, platform::GPU_FORMAT_R8G8B8A8_UNORM});
    } else {
        shapes.push_back({width, height, platform::GPU_FORMAT_R8_UNORM});
        // One texel holds both chroma samples, so a 1920x1080 picture has a plane of 960x540
        // texels, or 1920 bytes to a row.
        shapes.push_back({width / 2, height / 2, platform::GPU_FORMAT_R8G8_UNORM});
    }
    ReadbackPlanes planes;
    planes.width = width;
    planes.height = height;
    planes.yuv444 = yuv444;
    for (const auto& shape : shapes) {
        platform::Texture2dDesc desc;
        desc.width = shape.width;
        desc.height = shape.height;
        desc.format = shape.format;
        desc.bind_flags = platform::GPU_BIND_RENDER_TARGET;
        GpuRef<platform::D3d11Texture> render;
        if (platform::hresult_failed(platform::gpu_create_texture_2d(device.device, desc, render.put())) || !render) {
            return sv::unexpected(unsupported());
        }
        GpuRef<platform::D3d11RenderTargetView> view;
        if (platform::hresult_failed(platform::gpu_create_render_target_view(
                device.device, render.get(), plane_view_desc(render.get(), 0, shape.format), view.put())) ||
            !view) {
            return sv::unexpected(unsupported());
        }
        // The same description serves again, so size and format match the render texture, as
        // copying the whole resource requires. Bind flags must be 0 for staging use.
        desc.usage = platform::GPU_USAGE_STAGING;
        desc.bind_flags = 0;
        desc.cpu_access_flags = platform::GPU_CPU_ACCESS_READ;
        GpuRef<platform::D3d11Texture> staging;
        if (platform::hresult_failed(platform::gpu_create_texture_2d(device.device, desc, staging.put())) || !staging) {
            return sv::unexpected(unsupported());
        }
        planes.render_textures.push_back(std::move(render));
        planes.views.push_back(std::move(view));
        planes.staging_textures.push_back(std::move(staging));
    }
    return planes;
}

}  // namespace

// Copies a drawn plane to its staging texture, maps it and returns the rows without padding. The
// pass that fills the plane must have been issued before; an index past the planes gives an error.
sv::expected<std::vector<std::uint8_t>, MediaError> read_back_plane(const GpuDevice& device, ReadbackPlanes& planes,
                                                                    std::size_t plane, std::size_t row_bytes,
                                                                    std::size_t rows) {
    if (plane >= planes.render_textures.size()) return sv::unexpected(unsupported());
    platform::GpuContext& context = *device.context;
    // Held until the function returns, so other users of the context wait during the copy to
    // memory as well.
    std::lock_guard lock(context.lock);
    platform::D3d11Texture* staging = planes.staging_textures[plane].get();
    platform::gpu_copy_resource(context, staging, planes.render_textures[plane].get());
    platform::GpuMapped mapped;
    if (platform::hresult_failed(platform::gpu_map_read(context, staging, 0, &mapped)) || mapped.data == nullptr) {
        return sv::unexpected(unsupported());
    }
    std::vector<std::uint8_t> bytes;
    const bool copied = copy_plane_rows_into(
        std::span<const std::uint8_t>(mapped.data, static_cast<std::size_t>(mapped.row_pitch) * rows), row_bytes, rows,
        mapped.row_pitch, bytes);
    // Unmapped before the result is looked at, so a failed copy does not leave the staging texture
    // mapped.
    platform::gpu_unmap(context, staging, 0);
    if (!copied) return sv::unexpected(unsupported());
    return bytes;
}

// Draws as convert_into_texture does, but into textures of its own, and returns the picture in
// memory: a three-plane image for 4:4:4, else a luma plane and an interleaved chroma plane.
sv::expected<ReadBackPicture, MediaError> convert_and_read_back(GpuConverter& converter, platform::D3d11Texture* source,
                                                                std::uint32_t content_width,
                                                                std::uint32_t content_height,
                                                                std::uint32_t output_width, std::uint32_t output_height,
                                                                bool yuv444, PictureRotation rotation) {
    auto& current = converter.readback_planes;
    // The textures are kept from call to call and made anew only when size or chroma layout
    // changes. The old set is replaced only once the new one is complete, so a failure here leaves
    // it in place.
    if (!current || current->width != output_width || current->height != output_height || current->yuv444 != yuv444) {
        auto made = make_readback_planes(*converter.device, output_width, output_height, yuv444);
        if (!made) return sv::unexpected(made.error());
        current = std::move(*made);
    }
    ReadbackPlanes& planes = *current;
    if (yuv444) {
        if (!draw_conversion_pass(converter, source, content_width, content_height, planes.views[0].get(), output_width,
                                  output_height, output_width, output_height, converter.vuyx_shader.get(), rotation)) {
            return sv::unexpected(unsupported());
        }
        // Four bytes to a pixel, 7680 for a width of 1920. The rows come back without padding, so
        // the same number is the stride for the unpacking.
        const std::size_t row = static_cast<std::size_t>(output_width) * 4;
        auto packed = read_back_plane(*converter.device, planes, 0, row, output_height);
        if (!packed) return sv::unexpected(packed.error());
        sv::media::YuvImage image;
        if (!unpack_vuyx_to_i444_into(*packed, output_width, output_height, row, image)) {
            return sv::unexpected(unsupported());
        }
        return ReadBackPicture(std::move(image));
    }
    if (!draw_conversion_pass(converter, source, content_width, content_height, planes.views[0].get(), output_width,
                              output_height, output_width, output_height, converter.luma_shader.get(), rotation) ||
        !draw_conversion_pass(converter, source, content_width, content_height, planes.views[1].get(), output_width / 2,
                              output_height / 2, output_width, output_height, converter.chroma_shader.get(),
                              rotation)) {
        return sv::unexpected(unsupported());
    }
    auto y = read_back_plane(*converter.device, planes, 0, output_width, output_height);
    if (!y) return sv::unexpected(y.error());
    // Half as many texels at two bytes each: for an even width a chroma row is as long as a luma
    // row, and there are half as many rows.
    auto uv = read_back_plane(*converter.device, planes, 1, output_width, output_height / 2);
    if (!uv) return sv::unexpected(uv.error());
    return ReadBackPicture(sv::media::Nv12Planes{std::move(*y), std::move(*uv)});
}

}  // namespace sv::capture
