// The interfaces through which the server reaches the PC. The server calls every one of them
// while it holds the server lock: none may wait for a thread that could be waiting for that
// lock, and none may call back into the HostHandle.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sv-capture/facts.hpp"
#include "sv-crypto/keys.hpp"
#include "sv-proto/bytes.hpp"
#include "sv-proto/wire.hpp"
#include "sv-transfer/transfer.hpp"

namespace sv::host {

using proto::Array16;
using proto::Array32;
using proto::Bytes;
using proto::ByteView;

using MacAddress = proto::MacAddress;

// The Wake-on-LAN facts of the PC's network adapters: up to four addresses are reported to
// the client, and whether a physical adapter has Wake-on-LAN on.
using NetworkFacts = capture::NetworkFacts;

// The stream geometry handed to the input side: the captured display's id and full size,
// or zeros while no capture is configured.
struct DisplayGeometry {
    std::uint32_t display_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const DisplayGeometry&, const DisplayGeometry&) = default;
};

// Injects the client's input into the PC.
class InputSink {
public:
    virtual ~InputSink() = default;
    // Whether input may be injected now (for example the input desktop is the user's).
    virtual bool input_allowed() = 0;
    virtual void handle_event(const proto::InputEvent& event, const DisplayGeometry& geometry) = 0;
    // Writes the pending client clipboard item and has the paste keys injected once the
    // clipboard writer is done with it (at most 250 ms later), without waiting for it here;
    // events handed over later are injected after the paste keys.
    virtual void paste() = 0;
    // Releases every key and button that injected input holds down.
    virtual void release_all() = 0;
    virtual void display_geometry(const DisplayGeometry& geometry) = 0;
};

// The server's view of the paired-device store. Keys are 32-byte client identity keys.
class PairedDeviceRegistry {
public:
    virtual ~PairedDeviceRegistry() = default;
    virtual bool is_paired(const Array32& key) = 0;
    virtual std::optional<std::string> name_of(const Array32& key) = 0;
    // Stores a key not stored yet (and saves the store); a stored key changes nothing.
    virtual void add(const Array32& key, const std::string& name) = 0;
    // Removes the key's device, if stored (and saves the store).
    virtual void remove(const Array32& key) = 0;
};

using transfer::FinishResult;
using transfer::SinkOutcome;
using transfer::SinkStatus;
using transfer::WriteStatus;

// Where received files go: a temporary file per transfer, moved to a free final name once
// complete. Its operations answer at once (the server's lock is held): what needs the disk
// may end later, Pending, and its outcome is collected by take_outcomes. A begin refuses a
// file that does not fit (Failed, or a failed outcome with its reason).
class DownloadSink {
public:
    virtual ~DownloadSink() = default;
    virtual SinkStatus begin(std::uint32_t transfer_id, const std::string& file_name, std::uint8_t kind,
                             std::uint64_t declared_size) = 0;
    virtual WriteStatus write_at(std::uint32_t transfer_id, std::uint64_t offset, ByteView bytes) = 0;
    // Done with the finished file's size in bytes, Pending, or Failed with why.
    virtual FinishResult finish(std::uint32_t transfer_id) = 0;
    virtual void discard(std::uint32_t transfer_id) = 0;
    // The final path of a finished file, from when its finish was Done or its outcome taken
    // (a finish's outcome carries it too).
    virtual std::optional<std::string> finished_path(std::uint32_t transfer_id) = 0;
    // Appends the outcomes of Pending begins and finishes that ended since the last call.
    virtual void take_outcomes(std::vector<SinkOutcome>& out) { (void)out; }
};

// What an outgoing transfer reads from (the engine's interface).
using transfer::FileReader;

// Fresh key material for handshakes.
class KeyProvider {
public:
    virtual ~KeyProvider() = default;
    // A fresh X25519 pair (never a failed one).
    virtual crypto::KeyPair new_ephemeral_pair() = 0;
    // 16 random bytes.
    virtual Array16 random_nonce() = 0;
};

// KeyProvider over the system random source; it draws again until the source succeeds.
class SystemKeyProvider final : public KeyProvider {
public:
    crypto::KeyPair new_ephemeral_pair() override;
    Array16 random_nonce() override;
};

// Hands the client's clipboard items to the PC (optional).
class ClipboardSink {
public:
    virtual ~ClipboardSink() = default;
    virtual void set_text(ByteView utf8) = 0;
    virtual void set_image(ByteView png) = 0;
};

// Switches the PC's audio capture for the client (optional).
class AudioControl {
public:
    virtual ~AudioControl() = default;
    virtual void set_enabled(bool enabled) = 0;
};

}  // namespace sv::host
