// Writes the full-size seeds of fuzz-host-datagram: inputs whose records make datagrams of
// up to the 2,048 bytes a receive thread reads, which the fuzzer's own growth of inputs
// takes long to reach. Run once by hand when the formats change:
//   host-seed-corpus fuzz/corpus/fuzz-host-datagram
//
// Records as host_datagram.cpp reads them: op, time step in ms, length (2 bytes,
// big-endian), the bytes. Op 1 seals the bytes as the session peer (28 bytes of header,
// sequence number and tag), op 0 sends them raw from a stranger's address.
#include <cstdio>
#include <string>

#include "seed_files.hpp"

#include "sv-proto/handshake.hpp"
#include "sv-proto/wire.hpp"

using namespace sv::proto;

namespace {

constexpr std::size_t DATAGRAM_LIMIT = 2048;
constexpr std::size_t SEALED_OVERHEAD = 4 + 8 + 16;
constexpr std::size_t PLAINTEXT_LIMIT = DATAGRAM_LIMIT - SEALED_OVERHEAD;

using sv::fuzz::save_seed;

void record(Bytes& input, std::uint8_t op, std::uint8_t step_ms, const Bytes& bytes) {
    input.push_back(op);
    input.push_back(step_ms);
    input.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
    input.push_back(static_cast<std::uint8_t>(bytes.size()));
    input.insert(input.end(), bytes.begin(), bytes.end());
}

// A message grown by `grow` to the largest plaintext that still seals into 2,048 bytes.
template <class Grow>
Bytes full_size(Grow grow) {
    Bytes out;
    for (std::size_t n = PLAINTEXT_LIMIT; n > 0; --n) {
        out = encode_message(grow(n));
        if (out.size() <= PLAINTEXT_LIMIT) return out;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = sv::fuzz::seed_folder(argc, argv);
    if (dir == nullptr) return 2;

    // One full-size sealed message of each kind that carries bulk data, each its own seed,
    // and all of them in a row in one more.
    const Bytes bulk[] = {
        full_size([](std::size_t n) {
            return WireMessage{FileChunk{5, 0, Bytes(n, 0x20)}};
        }),
        full_size([](std::size_t n) {
            return WireMessage{ClipboardChunk{1, 0, 2, Bytes(n, 'a')}};
        }),
        full_size([](std::size_t n) {
            return WireMessage{AudioPacket{3, Bytes(n, 0xFC)}};
        }),
        full_size([](std::size_t n) {
            return WireMessage{CursorShapeChunk{1, 0, 0, 0, 2, Bytes(n, 0x89)}};
        }),
        full_size([](std::size_t n) {
            MissingFragments m{1, {}};
            for (std::size_t i = 0; i < std::min(n / 2, MAX_MISSING_FRAGMENTS); ++i)
                m.indices.push_back(static_cast<std::uint16_t>(i));
            return WireMessage{m};
        }),
        full_size([](std::size_t n) {
            InputBatch b{1, {}};
            for (std::size_t i = 0; i < std::min<std::size_t>(n / 6, 255); ++i)
                b.events.push_back(input::Key{static_cast<std::uint32_t>(0x61 + i % 26), i % 2 == 0});
            return WireMessage{b};
        }),
        full_size([](std::size_t n) {
            return WireMessage{
                FileOffer{6, FileOfferKind::File, 1 << 20, std::string(std::min(n, MAX_FILE_NAME), 'f')}};
        }),
    };
    Bytes all;
    for (std::size_t i = 0; i < std::size(bulk); ++i) {
        Bytes input;
        record(input, 1, 5, bulk[i]);
        save_seed(dir, "full-size-" + std::to_string(i), input);
        record(all, 1, 5, bulk[i]);
    }
    save_seed(dir, "full-size-all", all);

    // A file offered and then sent in full-size chunks, the way a client's upload runs.
    Bytes upload;
    record(upload, 1, 1, encode_message(FileOffer{7, FileOfferKind::File, 3 * PLAINTEXT_LIMIT, "big.bin"}));
    for (std::uint32_t i = 0; i < 3; ++i)
        record(upload, 1, 2, full_size([i](std::size_t n) {
                   return WireMessage{FileChunk{7, i, Bytes(n, static_cast<std::uint8_t>(i))}};
               }));
    record(upload, 1, 1, encode_message(FileEnd{7}));
    save_seed(dir, "full-size-upload", upload);

    // Raw full-size datagrams from a stranger: a sealed one that cannot open, a hello with
    // trailing bytes, plain junk.
    Bytes sealed_junk = {'T', 'L', 2, 0x30};
    sealed_junk.resize(DATAGRAM_LIMIT, 0xA5);
    Bytes hello = encode_handshake(ClientHello{Array32{}, Array32{}, std::string(64, 'n')});
    hello.resize(DATAGRAM_LIMIT, 0);
    Bytes raw;
    record(raw, 0, 1, sealed_junk);
    record(raw, 0, 1, hello);
    record(raw, 4, 1, Bytes(DATAGRAM_LIMIT, 0xFF));
    save_seed(dir, "full-size-raw", raw);

    std::printf("%d files written\n", sv::fuzz::seeds_written);
    return sv::fuzz::seeds_written > 0 ? 0 : 1;
}
