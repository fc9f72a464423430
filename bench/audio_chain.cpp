// One second of a 7.1 24-bit 44.1 kHz output device as the loopback capture handles it
// (10 ms packets down-mixed to stereo and resampled to 48000 Hz), against libopus encoding
// one second of stereo at the server's bitrate in the same run. Reports the heap
// allocations per second of audio once warm.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "counting_new.hpp"
#include "sv-audio/lib.hpp"
#include "sv-winaudio/convert.hpp"

namespace {

using namespace sv;

constexpr std::uint32_t RATE = 44100;
// The division is exact: 441 frames per packet, so 100 packets make one full second.
constexpr std::uint32_t PACKET = RATE / 100;

// Builds packet number `index` of a continuous signal: 441 frames of 8 interleaved channels, 3
// bytes per sample, 10584 bytes in all.
std::vector<std::uint8_t> packet_71_s24(std::uint32_t index) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t(PACKET) * 8 * 3);
    for (std::uint32_t f = 0; f < PACKET; ++f)
        for (int c = 0; c < 8; ++c) {
            // Time runs on from the packets before, so the sines have no jump at packet borders:
            // packet 2 starts at frame 882, or 0.02 s.
            const double t = double(index * PACKET + f) / RATE;
            const auto v =
                static_cast<std::int32_t>(0.2 * std::sin(2 * std::numbers::pi * (220.0 + 110 * c) * t) * 8388607.0);
            // Lowest byte first. The cast to unsigned keeps the two's complement bits, and the
            // dropped top byte is only sign extension: -2 becomes FE FF FF.
            for (int b = 0; b < 3; ++b)
                bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * b)));
        }
    return bytes;
}

void BM_DownmixAndResampleOneSecond_71_s24_44k(benchmark::State& state) {
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::uint32_t i = 0; i < 100; ++i) packets.push_back(packet_71_s24(i));
    const winaudio::MixFormat format{RATE, 0x63F, 8, winaudio::SampleFormat::s24};
    winaudio::StereoResampler resampler = winaudio::stereo_resampler_new(RATE);
    // Both buffers outlive the loop, so the capacity they gain in the warm pass is there for the
    // measured ones.
    std::vector<float> stereo;
    std::vector<float> block;
    std::size_t out = 0;
    for (const auto& p : packets) {  // warm
        winaudio::convert_to_stereo_f32_into(p, format, stereo);
        winaudio::resample_cubic_stereo_into(resampler, stereo, block);
    }
    // Read after the warm pass, so building the packets and the first growth of the buffers are
    // not counted.
    const std::size_t before = sv::proto::test::allocation_count.load();
    for (auto _ : state) {
        for (const auto& p : packets) {
            winaudio::convert_to_stereo_f32_into(p, format, stereo);
            winaudio::resample_cubic_stereo_into(resampler, stereo, block);
            // Counts interleaved floats, two per frame, hence the division by 2 in the report.
            out += block.size();
        }
        benchmark::DoNotOptimize(block.data());
    }
    // Each iteration handles one second of audio, so the iteration count is also the seconds of
    // audio.
    const double seconds = double(state.iterations());
    state.counters["allocs_per_second_of_audio"] = double(sv::proto::test::allocation_count.load() - before) / seconds;
    state.counters["frames_out_per_second"] = double(out) / 2 / seconds;
    // The rate divides by the measured time and the inversion flips it, giving 100 * time / audio
    // seconds: 200 iterations in 0.4 s report 0.2 percent.
    state.counters["share_of_real_time_pct"] =
        benchmark::Counter(seconds / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DownmixAndResampleOneSecond_71_s24_44k)->Unit(benchmark::kMillisecond);

void BM_OpusEncodeOneSecond(benchmark::State& state) {
    auto encoder = audio::opus_encoder_new(audio::SERVER_BITRATE);
    if (!encoder) {
        state.SkipWithError("opus_encoder_new failed");
        return;
    }
    // Interleaved left and right, 48000 frames. The channels carry different tones, with peaks of
    // at most 0.4, well inside full scale.
    std::vector<float> second(2 * 48000);
    for (std::size_t i = 0; i < 48000; ++i) {
        const double t = double(i) / 48000;
        second[2 * i] =
            float(0.3 * std::sin(2 * std::numbers::pi * 440 * t) + 0.1 * std::sin(2 * std::numbers::pi * 3000 * t));
        second[2 * i + 1] = float(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
    }
    std::vector<audio::Packet> packets;
    (void)audio::opus_encoder_encode_into(*encoder, second, packets);  // warm
    const std::size_t before = sv::proto::test::allocation_count.load();
    for (auto _ : state) {
        // 960 floats are 480 stereo frames. The 96000 floats divide evenly into 100 blocks, so the
        // last `subspan`, at 95040, still fits.
        for (std::size_t at = 0; at < second.size(); at += 960) {  // 10 ms blocks as a capture pushes them
            auto n =
                audio::opus_encoder_encode_into(*encoder, std::span<const float>(second).subspan(at, 960), packets);
            benchmark::DoNotOptimize(n);
        }
    }
    const double seconds = double(state.iterations());
    state.counters["allocs_per_second_of_audio"] = double(sv::proto::test::allocation_count.load() - before) / seconds;
    state.counters["share_of_real_time_pct"] =
        benchmark::Counter(seconds / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OpusEncodeOneSecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
