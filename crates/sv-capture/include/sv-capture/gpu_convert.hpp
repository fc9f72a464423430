// Colour conversion on the GPU: the HLSL shaders kept inside the program (src/windows/
// convert.hlsl) and their compilation at run time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sv-platform/expected.hpp"

namespace sv::capture {

// The shaders' whole source text.
std::string_view conversion_shader_source();

inline constexpr const char* SHADER_SOURCE_NAME = "sv-capture";
inline constexpr const char* VERTEX_PROFILE = "vs_4_0";
inline constexpr const char* PIXEL_PROFILE = "ps_4_0";

// The entry point of the embedded source compiled for the profile, as bytecode; else
// "{the call's error}: {the compiler's messages}", the call's error being "None" when it
// reported success without giving code.
sv::expected<std::vector<std::uint8_t>, std::string> compile_shader(std::string_view entry_point,
                                                                    std::string_view target);

}  // namespace sv::capture
