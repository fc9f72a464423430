// Colour conversion of captured B8G8R8A8 pictures to BT.709 limited-range YUV, one full-screen
// draw per output plane. The output's top-left corner samples the source texture at uv_origin,
// and a step across the whole output is uv_x to the right and uv_y down: the part of the
// texture the picture occupies, turned as the display shows it. out_texel is one output luma
// pixel in source texture coordinates, along the texture's axes.
Texture2D<float4> src : register(t0);
SamplerState samp : register(s0);

cbuffer Params : register(b0) {
    float2 uv_origin;
    float2 uv_x;
    float2 uv_y;
    float2 out_texel;
};

struct VSOut {
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
};

// One triangle over the whole viewport: vertices 0, 1, 2 at t = (0, 0), (2, 0), (0, 2).
VSOut vs_main(uint id : SV_VertexID) {
    VSOut o;
    float2 t = float2((id << 1) & 2, id & 2);
    o.uv = uv_origin + t.x * uv_x + t.y * uv_y;
    o.pos = float4(2.0 * t.x - 1.0, 1.0 - 2.0 * t.y, 0.0, 1.0);
    return o;
}

static const float3 KY = float3(0.182586, 0.614231, 0.062007);
static const float3 KU = float3(-0.100644, -0.338572, 0.439216);
static const float3 KV = float3(0.439216, -0.398942, -0.040274);

float ps_y(VSOut i) : SV_Target {
    return dot(src.Sample(samp, i.uv).rgb, KY) + 16.0 / 255.0;
}

// The mean of the four luma pixels' centres that share this chroma sample.
float2 ps_uv(VSOut i) : SV_Target {
    float2 d = out_texel * 0.5;
    float3 c = (src.Sample(samp, i.uv + float2(-d.x, -d.y)).rgb + src.Sample(samp, i.uv + float2(d.x, -d.y)).rgb +
                src.Sample(samp, i.uv + float2(-d.x, d.y)).rgb + src.Sample(samp, i.uv + float2(d.x, d.y)).rgb) *
               0.25;
    return float2(dot(c, KU) + 128.0 / 255.0, dot(c, KV) + 128.0 / 255.0);
}

// Stored in an R8G8B8A8 target as the bytes V, U, Y, 255.
float4 ps_vuyx(VSOut i) : SV_Target {
    float3 c = src.Sample(samp, i.uv).rgb;
    return float4(dot(c, KV) + 128.0 / 255.0, dot(c, KU) + 128.0 / 255.0, dot(c, KY) + 16.0 / 255.0, 1.0);
}

float4 ps_copy(VSOut i) : SV_Target {
    return src.Sample(samp, i.uv);
}
