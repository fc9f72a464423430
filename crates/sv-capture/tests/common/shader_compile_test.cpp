// The embedded conversion shaders through the compiler: over the simulated compiler on Linux,
// and through the real D3DCompile under Wine in the Windows build.
#include <gtest/gtest.h>

#include <string>

#include "sv-capture/gpu_convert.hpp"

namespace sv::capture {
namespace {

TEST(ShaderCompile, EveryEntryPointOfTheSourceCompilesForItsProfile) {
    struct Case {
        const char* entry;
        const char* target;
    } cases[] = {{"vs_main", VERTEX_PROFILE},
                 {"ps_y", PIXEL_PROFILE},
                 {"ps_uv", PIXEL_PROFILE},
                 {"ps_vuyx", PIXEL_PROFILE},
                 {"ps_copy", PIXEL_PROFILE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto code = compile_shader(c.entry, c.target);
        ASSERT_TRUE(code) << code.error().text;
        EXPECT_FALSE(code->empty());
    }
}

TEST(ShaderCompile, AMissingEntryPointCarriesTheCompilersMessages) {
    auto code = compile_shader("ps_nowhere", PIXEL_PROFILE);
    ASSERT_FALSE(code);
    const std::string& text = code.error().text;
    // "{the call's error}: {the messages}", the messages naming the entry point.
    EXPECT_NE(text.find("(0x"), std::string::npos) << text;
    EXPECT_NE(text.find("): "), std::string::npos) << text;
    EXPECT_NE(text.find("ps_nowhere"), std::string::npos) << text;
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace sv::capture
