#include "sv-capture/gpu_convert.hpp"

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
    return sv::proto::encode_utf8(sv::proto::decode_utf8_lossy(raw));
}

}  // namespace

sv::expected<std::vector<std::uint8_t>, std::string> compile_shader(std::string_view entry_point,
                                                                    std::string_view target) {
    const std::string entry(entry_point);
    const std::string profile(target);
    auto out = platform::d3d_compile(conversion_shader_source(), SHADER_SOURCE_NAME, entry.c_str(), profile.c_str(),
                                     platform::D3DCOMPILE_ENABLE_STRICTNESS_FLAG, 0);
    if (!platform::hresult_failed(out.code) && out.bytecode) return std::move(*out.bytecode);
    const std::string call = platform::hresult_failed(out.code) ? platform::hresult_text(out.code) : "None";
    return sv::unexpected(call + ": " + messages_text(out.messages));
}

}  // namespace sv::capture
