// Writes the seed corpus of fuzz-proto-decoders: a few valid datagrams and
// messages of every family, and some frame payloads. Run once by hand:
//   proto-seed-corpus fuzz/corpus/fuzz-proto-decoders
#include <cstdio>
#include <string>

#include "seed_files.hpp"

#include "sv-proto/handshake.hpp"
#include "sv-proto/video.hpp"
#include "sv-proto/wire.hpp"

using namespace sv::proto;

namespace {

using sv::fuzz::save_seed;

}  // namespace

int main(int argc, char** argv) {
    const char* dir = sv::fuzz::seed_folder(argc, argv);
    if (dir == nullptr) return 2;
    // A fixed fill keeps the seeds identical from run to run.
    Array32 key{};
    key.fill(0x42);
    const HandshakeMessage handshakes[] = {
        ClientHello{key, key, "Phone"}, HostHello{key, key, true, key}, ClientNonce{}, HostNonce{}, HandshakeByte{7},
        SealedPacket{Bytes(40, 0x11)}};
    // Files are named by variant index, so a second entry of the same type would overwrite the
    // first one's file.
    for (const auto& h : handshakes) save_seed(dir, "hs-" + std::to_string(h.index()), encode_handshake(h));

    StreamRequest request{1, 1920, 1080, true, true, true, false, true, 20000, std::nullopt};
    // All three tail fields are set, so the seed reaches the code for each and also passes the
    // fuzzer's tail_survives test.
    request.tail = StreamRequestTail{std::vector<Choice>{Choice::yuv444(), Choice::yuv420()},
                                     ClientLimit{1920, 1080, 60}, Tag3Value::from_byte(1)};
    const WireMessage messages[] = {
        VideoFragment{1, 0, 2, true, false, false, false, false, 1, 10, std::nullopt, Bytes(30, 1)},
        request,
        StreamFormat{1920, 1080, 3, 8000, StreamFormatTail{Choice::yuv444()}},
        ReceiverReport{1, 2, 3, 4, false, 5, 100, 2, 30, 123456, 12, true},
        HostReport{1, 2, 3000, 4, 5, true},
        Goodbye{},
        InputBatch{7,
                   {input::Pointer{1, 2, 1}, input::Scroll{-1, 1}, input::Key{0xFF0D, true},
                    input::SmoothScroll{3, -3, 2}, input::Paste{0, 9}}},
        PairingDecision{true},
        ClipboardChunk{1, 0, 1, Bytes{'h', 'i'}},
        ClipboardAck{1},
        DisplayList{1, {DisplayInfo{"Main", 1, 2560, 1440}, DisplayInfo{"Side", 2, 1920, 1080}}},
        SelectDisplay{2},
        AudioPacket{3, Bytes(20, 0xFC)},
        AudioEnable{true},
        HostFacts{{MacAddress{1, 2, 3, 4, 5, 6}}, true, true, true, HostFactsTail{Tag3Value::from_byte(2), 3}},
        SessionFlag{true},
        FileOffer{5, FileOfferKind::File, 1000, "report.pdf"},
        FileChunk{5, 0, Bytes(64, 0x20)},
        FileStatus{5, 1, 0, 1},
        FileEnd{5},
        CursorUpdate{1, 10, 20, true, CursorCounters{3, 4}},
        CursorShapeChunk{1, 0, 0, 0, 1, Bytes{0x89, 'P', 'N', 'G'}},
        CursorShapeRequest{1},
        MissingFragments{1, {0, 3}},
        Ping{},
        Pong{},
        InputActivity{1},
        IgnoredMessage{1, {2, 3, 4, 5}},
        InputDisplaySync{},
        FrameFeedback{9},
    };
    // The same naming applies here, counted from 1: adding another example of a type already
    // listed needs a different file name.
    for (const auto& m : messages) save_seed(dir, "msg-" + std::to_string(m.index() + 1), encode_message(m));

    DeliveredFrame frame;
    frame.keyframe = true;
    frame.parameter_sets = {Bytes(20, 0x40), Bytes(30, 0x42)};
    // 3000 bytes are more than one fragment holds, so the frame is split and gets parity at group
    // size 2.
    frame.payload = Bytes(3000, 0x26);
    frame.extra = std::nullopt;
    if (auto fragments = packetize_frame(frame, 2)) {
        // Data fragments come first and parity last, so front and back give one of each kind.
        save_seed(dir, "frag-data", encode_message(fragments->front()));
        save_seed(dir, "frag-parity", encode_message(fragments->back()));
    }
    // Frame payloads, behind a first byte of (group size << 1) | multi-part.
    Bytes single{8 << 1};
    auto body = serialize_frame_payload(frame);
    // The body is cut to its first 2500 bytes. The 3000-byte payload keeps that end within range;
    // shrinking it below 2500 could put the iterator past the end.
    single.insert(single.end(), body->begin(), body->begin() + 2500);
    save_seed(dir, "payload-single", single);
    DeliveredFrame multi;
    // One part has an entry in its inner list and a long body, the other an empty list and a short
    // body, so both shapes are seeded.
    multi.parts = std::vector<FramePart>{{1, {Bytes(10, 0x40)}, Bytes(1500, 0x26)}, {2, {}, Bytes(10, 0x02)}};
    // Braces make this a single byte of value 7, group size 3 with the multi-part bit set.
    // Parentheses would make seven zero bytes instead. The bit has to match the use of parts
    // above, since the fuzzer picks the parser by it.
    Bytes multi_in{(3 << 1) | 1};
    body = serialize_frame_payload(multi);
    multi_in.insert(multi_in.end(), body->begin(), body->end());
    save_seed(dir, "payload-multi", multi_in);
    // Only files that could be opened are counted, and save_seed does not create the folder, so a
    // wrong path shows up as 0 files.
    std::printf("%d files\n", sv::fuzz::seeds_written);
    return 0;
}
