// The HLSL compiler, passed straight through.
#include "sv-platform/shader_compiler.hpp"

#include <d3dcompiler.h>

namespace sv::platform {
namespace {

// Copies the bytes, so that the blob can be released straight afterwards. The blob must not be
// null.
std::vector<std::uint8_t> blob_bytes(ID3DBlob* blob) {
    const auto* data = static_cast<const std::uint8_t*>(blob->GetBufferPointer());
    return std::vector<std::uint8_t>(data, data + blob->GetBufferSize());
}

}  // namespace

ShaderCompileOutput d3d_compile(std::string_view source, const char* source_name, const char* entry_point,
                                const char* target, std::uint32_t flags1, std::uint32_t flags2) {
    ID3DBlob* code = nullptr;
    ID3DBlob* errors = nullptr;
    ShaderCompileOutput out;
    // No macros and no include handler are passed, so a source with an #include does not compile.
    out.code = D3DCompile(source.data(), source.size(), source_name, nullptr, nullptr, entry_point, target, flags1,
                          flags2, &code, &errors);
    // The two blobs are independent: a compile with warnings yields both, a failed one usually
    // only messages. Each is released here once copied.
    if (code != nullptr) {
        out.bytecode = blob_bytes(code);
        code->Release();
    }
    if (errors != nullptr) {
        out.messages = blob_bytes(errors);
        errors->Release();
    }
    return out;
}

}  // namespace sv::platform
