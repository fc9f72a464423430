// The controls of the simulated HLSL compiler behind shader_compiler.hpp (Linux builds only).
//
// The compiler looks for the entry point's function definition ("<type> <name>(" at the start
// of a line) and accepts the profiles vs_4_0, vs_5_0, ps_4_0 and ps_5_0. A found entry point
// compiles to bytecode "SVSIM-HLSL <target> <entry>" followed by the function's text, which
// the simulated GPU reads back with `parse_bytecode`. A missing entry point or an unknown
// profile fails with E_FAIL and the message D3DCompile writes for it, prefixed with the source
// name, as "<name>(1,1): error X3501: '<entry>': entrypoint not found".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sv-platform/shader_compiler.hpp"

namespace sv::platform::shader_compiler_sim {

// Forgets failures and the call record.
void reset();
// The next `count` compilations give exactly this output instead.
void fail_next(ShaderCompileOutput output, int count = 1);

struct CompileCall {
    std::size_t source_size = 0;
    std::string source_name;
    std::string entry_point;
    std::string target;
    std::uint32_t flags1 = 0;
    std::uint32_t flags2 = 0;
};
std::vector<CompileCall> calls();

struct Bytecode {
    std::string target;
    std::string entry_point;
};
// What simulated bytecode holds; none for anything else.
std::optional<Bytecode> parse_bytecode(std::span<const std::uint8_t> bytecode);

}  // namespace sv::platform::shader_compiler_sim
