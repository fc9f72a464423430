// Feeds arbitrary bodies to open_datagram against one fixed key and one
// window that lives across inputs. The first byte chooses the mode:
//  - even: the rest is a body as it might arrive from the network;
//  - odd: the rest is a list of 3-byte steps, each sealing a valid packet
//    (optionally corrupted) whose acceptance is checked against a plain
//    model of the replay rules.
// Any crash, or any difference from the model, is a failure.
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "sv-crypto/seal.hpp"

namespace {

using sv::crypto::ByteView;
using sv::crypto::ReplayWindow;
using sv::crypto::SecretKey;

SecretKey fixed_key() {
    sv::crypto::Array32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x31 * i + 7);
    return SecretKey(k);
}

// The replay rules written out plainly: each number once, none older than
// highest - 4095, zero never.
struct Model {
    std::set<std::uint64_t> accepted;
    std::uint64_t highest = 0;
    bool started = false;

    bool admits(std::uint64_t s) const {
        if (s == 0) return false;
        if (started && s <= highest) return highest - s <= 4095 && accepted.count(s) == 0;
        return true;
    }
    void accept(std::uint64_t s) {
        accepted.insert(s);
        if (!started || s > highest) highest = s;
        started = true;
        if (highest > 4095) accepted.erase(accepted.begin(), accepted.lower_bound(highest - 4095));
    }
};

const SecretKey& key() {
    static const SecretKey k = fixed_key();
    return k;
}
ReplayWindow& window() {
    static ReplayWindow w(key());
    return w;
}
Model& model() {
    static Model m;
    return m;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Opens one body through either form and checks the outcome and the window
// against the model.
void open_and_check(ByteView body, bool owning, bool must_fail) {
    ReplayWindow& w = window();
    Model& m = model();
    const ReplayWindow before = w;
    static std::vector<std::uint8_t> out(65536);

    bool opened;
    std::size_t length = 0;
    if (owning) {
        const auto plain = sv::crypto::open_datagram(w, body);
        opened = plain.has_value();
        if (plain) length = plain->size();
    } else {
        const auto n = sv::crypto::open_datagram_into(w, body, out);
        opened = n.has_value();
        if (n) length = *n;
    }
    if (!opened) {
        check(w == before);
        return;
    }
    check(!must_fail);
    check(body.size() >= 24 && length == body.size() - 24);
    const std::uint64_t s = sv::proto::load_u64_be(body.data());
    check(m.admits(s));
    m.accept(s);
    check(w.started && w.highest == m.highest && w.bit(s));
}

void check_bitmap() {
    const ReplayWindow& w = window();
    const Model& m = model();
    if (!m.started) return;
    const std::uint64_t low = m.highest > 4095 ? m.highest - 4095 : 1;
    for (std::uint64_t s = low; s <= m.highest && s != 0; ++s) {
        check(w.bit(s) == (m.accepted.count(s) != 0));
        if (s == UINT64_MAX) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView rest(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        open_and_check(rest, (data[0] & 2) != 0, false);
        return 0;
    }

    static std::vector<std::uint8_t> sealed(64 + 28 * 4);
    static std::vector<std::uint8_t> plain(128, 0x5A);
    for (std::size_t i = 0; i + 3 <= rest.size(); i += 3) {
        const std::uint8_t op = rest[i];
        const std::uint64_t arg = (std::uint64_t{rest[i + 1]} << 8) | rest[i + 2];
        const std::uint64_t h = model().highest;
        std::uint64_t s;
        switch (op & 3) {
            case 0:
                s = h + 1 + arg;
                break;  // a little ahead
            case 1:
                s = h >= arg ? h - arg : arg;
                break;  // behind, maybe a replay
            case 2:
                s = h + arg * 64;
                break;  // a jump, often past the window
            default:
                s = (op & 4) ? UINT64_MAX - arg : arg;
                break;  // far ends of the range
        }
        const std::size_t n = static_cast<std::size_t>(op >> 4) * 7;
        const std::size_t len = sv::crypto::seal_datagram_into(key(), s, ByteView(plain.data(), n), sealed);
        check(len == n + 28);
        std::vector<std::uint8_t> body(sealed.begin() + 4, sealed.begin() + static_cast<std::ptrdiff_t>(len));
        const bool corrupt = (op & 8) != 0;
        if (corrupt) body[rest[i + 1] % body.size()] ^= static_cast<std::uint8_t>(1u << (rest[i + 2] % 8));
        const bool expect = !corrupt && model().admits(s);
        const std::uint64_t before = model().highest;
        open_and_check(body, (op & 4) != 0, corrupt);
        // A valid packet that the model admits must open.
        check(!expect || model().highest >= before);
        if (expect) check(model().accepted.count(s) != 0);
    }
    check_bitmap();
    return 0;
}
