// The HLSL compiler (D3DCompile): source text in, bytecode or the compiler's messages out.
//
// Here the calls act on a simulated compiler that finds the entry point's function in the
// source and hands out bytecode naming the entry point and its profile, which the simulated
// GPU runs as a CPU version of that shader; shader_compiler_sim.hpp makes it fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sv-platform/hresult.hpp"

namespace sv::platform {

inline constexpr std::uint32_t D3DCOMPILE_ENABLE_STRICTNESS_FLAG = 0x800;

struct ShaderCompileOutput {
    HResult code = HR_OK;
    std::optional<std::vector<std::uint8_t>> bytecode;  // the code blob's bytes, when one came back
    std::optional<std::vector<std::uint8_t>> messages;  // the error blob's bytes, when one came back
};

// D3DCompile(source, its size, source_name, no macros, no include handler, entry_point, target,
// flags1, flags2, &code, &errors); both blobs are copied out and released.
ShaderCompileOutput d3d_compile(std::string_view source, const char* source_name, const char* entry_point,
                                const char* target, std::uint32_t flags1, std::uint32_t flags2);

}  // namespace sv::platform
