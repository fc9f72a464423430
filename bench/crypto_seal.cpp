// Sealing and opening one video fragment with the allocation-free forms,
// beside one bare AEAD call on the same bytes. The wrapper adds the header,
// the nonce, a copy of the plaintext and the replay window; it should cost
// well under 1.2 times the bare call.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "sv-crypto/seal.hpp"

namespace {

using sv::crypto::SecretKey;

// A fixed key, so that each benchmark runs on the same bytes from run to run. The products wrap at
// 256: the bytes begin 1, 14, 27, and index 20 gives 261, stored as 5.
SecretKey bench_key() {
    sv::crypto::Array32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return SecretKey(k);
}

// The byte pattern repeats every 256 bytes, since the cast keeps i * 7 modulo 256.
std::vector<std::uint8_t> payload(std::size_t n) {
    std::vector<std::uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7);
    return p;
}

// Passed to the bare calls as additional data: authenticated but not encrypted. Encrypt and
// decrypt must be given the same four bytes, or the tag does not verify.
const unsigned char HEADER[4] = {'T', 'L', 2, 0x30};

void BM_RawEncrypt(benchmark::State& state) {
    sv::crypto::init_sodium();
    const auto n = static_cast<std::size_t>(state.range(0));
    const SecretKey key = bench_key();
    const auto plain = payload(n);
    std::vector<std::uint8_t> out(n + 16);
    unsigned char nonce[12] = {};
    std::uint64_t seq = 0;
    for (auto _ : state) {
        nonce[11] = static_cast<unsigned char>(++seq);
        // The detached form writes n bytes of ciphertext and puts the 16-byte tag where it is
        // told, here right behind them, which is why out is n + 16 long.
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + n, nullptr, plain.data(), n, HEADER,
                                                           4, nullptr, nonce, key.data());
        // Letting the pointer escape and then clobbering memory makes the compiler treat the
        // output as read, so the encryption is not dropped as dead work.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts plaintext bytes only, without header, nonce or tag, so the throughput figures of the
    // bare and wrapped forms compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The plaintext lies in a buffer of its own, so the time includes moving it into the datagram;
// BM_SealInPlace differs in just that.
void BM_SealInto(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const SecretKey key = bench_key();
    const auto plain = payload(n);
    std::vector<std::uint8_t> out(n + sv::crypto::SEALED_OVERHEAD);
    std::uint64_t seq = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sv::crypto::seal_datagram_into(key, ++seq, plain, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The message already written at offset 12 of the datagram buffer: no copy.
void BM_SealInPlace(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const SecretKey key = bench_key();
    std::vector<std::uint8_t> out(n + sv::crypto::SEALED_OVERHEAD);
    std::uint64_t seq = 0;
    for (auto _ : state) {
        // The view points into the output buffer itself. The first iteration seals zeros, later
        // ones whatever the previous seal left there; the length, and so the work, stays the same.
        const sv::crypto::ByteView in_place(out.data() + 12, n);
        benchmark::DoNotOptimize(sv::crypto::seal_datagram_into(key, ++seq, in_place, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_RawDecrypt(benchmark::State& state) {
    sv::crypto::init_sodium();
    const auto n = static_cast<std::size_t>(state.range(0));
    const SecretKey key = bench_key();
    const auto plain = payload(n);
    std::vector<std::uint8_t> sealed(n + 16);
    unsigned char nonce[12] = {};
    nonce[11] = 1;
    // Sealed once outside the timed loop. Key, nonce and header must match those of the decrypt
    // call below: on a bad tag it returns early, and the loop would time only the check.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + n, nullptr, plain.data(), n,
                                                       HEADER, 4, nullptr, nonce, key.data());
    std::vector<std::uint8_t> out(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            out.data(), nullptr, sealed.data(), n, sealed.data() + n, HEADER, 4, nonce, key.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_OpenInto(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const SecretKey key = bench_key();
    const auto plain = payload(n);
    // A ring of packets with rising sequence numbers; the window starts
    // afresh each time the ring comes round (once per 1024 packets).
    constexpr std::size_t RING = 1024;
    std::vector<std::vector<std::uint8_t>> bodies;
    for (std::size_t i = 0; i < RING; ++i) {
        const auto d = sv::crypto::seal_datagram(key, i + 1, plain);
        // Drops the first 4 bytes of the datagram, because open_datagram_into takes the body that
        // follows the header.
        bodies.emplace_back(d.begin() + 4, d.end());
    }
    std::vector<std::uint8_t> out(n);
    sv::crypto::ReplayWindow window(key);
    std::size_t next = 0;
    std::int64_t failures = 0;
    for (auto _ : state) {
        // A window refuses a sequence number it has already accepted, so the ring may be replayed
        // only against a new one: iteration 1025 opens sequence 1 again. The replacement falls
        // inside the timed loop.
        if (next == RING) {
            window = sv::crypto::ReplayWindow(key);
            next = 0;
        }
        const auto r = sv::crypto::open_datagram_into(window, bodies[next++], out);
        failures += !r.has_value();
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    // Failures are counted in the loop and judged here, so one refused packet turns the whole run
    // into an error instead of a misleading time.
    if (failures != 0) state.SkipWithError("a packet failed to open");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

}  // namespace

// The argument is the plaintext length in bytes; all five benchmarks take the same two, so their
// rows can be set side by side.
BENCHMARK(BM_RawEncrypt)->Arg(1144)->Arg(1166);
BENCHMARK(BM_SealInto)->Arg(1144)->Arg(1166);
BENCHMARK(BM_SealInPlace)->Arg(1144)->Arg(1166);
BENCHMARK(BM_RawDecrypt)->Arg(1144)->Arg(1166);
BENCHMARK(BM_OpenInto)->Arg(1144)->Arg(1166);

BENCHMARK_MAIN();
