// The default output device captured in shared-mode loopback, after the COM and WASAPI calls
// the loopback capture makes: CoInitializeEx / CoUninitialize, the device enumerator and its
// default render endpoint (eRender, eConsole), the device's id and audio client, the mix
// format (WAVEFORMATEX or WAVEFORMATEXTENSIBLE), Initialize, the capture client, Start and
// Stop, and the packet calls. Every failure is the call's HRESULT. Dropping an object
// releases it; dropping a mix format frees it with CoTaskMemFree.
//
// An object-making call that succeeds may still hand back no object (a null pointer): the
// caller decides what that means.
#pragma once

#include <array>
#include <cstdint>
#include "sv-platform/expected.hpp"
#include <memory>
#include <string>

#include "sv-platform/hresult.hpp"

namespace sv::platform {

template <class T>
using ComResult = sv::expected<T, HResult>;

inline constexpr HResult HR_AUDCLNT_NOT_INITIALIZED = static_cast<HResult>(0x88890001u);
inline constexpr HResult HR_AUDCLNT_ALREADY_INITIALIZED = static_cast<HResult>(0x88890002u);
inline constexpr HResult HR_AUDCLNT_WRONG_ENDPOINT_TYPE = static_cast<HResult>(0x88890003u);
inline constexpr HResult HR_AUDCLNT_DEVICE_INVALIDATED = static_cast<HResult>(0x88890004u);
inline constexpr HResult HR_AUDCLNT_NOT_STOPPED = static_cast<HResult>(0x88890005u);
inline constexpr HResult HR_AUDCLNT_UNSUPPORTED_FORMAT = static_cast<HResult>(0x88890008u);
inline constexpr HResult HR_AUDCLNT_OUT_OF_ORDER = static_cast<HResult>(0x88890007u);
inline constexpr HResult HR_AUDCLNT_INVALID_SIZE = static_cast<HResult>(0x88890011u);
inline constexpr HResult HR_AUDCLNT_S_BUFFER_EMPTY = static_cast<HResult>(0x08890001u);

inline constexpr std::uint32_t AUDIO_SHAREMODE_SHARED = 0;
inline constexpr std::uint32_t AUDIO_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr std::uint32_t AUDIO_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr std::uint32_t AUDIO_BUFFERFLAGS_SILENT = 0x2;

inline constexpr std::uint16_t WAVE_TAG_PCM = 1;
inline constexpr std::uint16_t WAVE_TAG_IEEE_FLOAT = 3;
inline constexpr std::uint16_t WAVE_TAG_EXTENSIBLE = 0xFFFE;
// The extension of WAVEFORMATEXTENSIBLE beyond WAVEFORMATEX, in bytes.
inline constexpr std::uint16_t WAVE_EXTENSIBLE_SIZE = 22;

// A GUID in its memory layout (Data1, Data2, Data3 little-endian, then Data4).
using Guid = std::array<std::uint8_t, 16>;
// KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}
inline constexpr Guid SUBTYPE_PCM = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT {00000003-0000-0010-8000-00AA00389B71}
inline constexpr Guid SUBTYPE_IEEE_FLOAT = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The fields of a WAVEFORMATEX, and of the extensible form when the tag says so and
// cb_size covers it (else the extension's fields are zero).
struct WaveFormat {
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t cb_size = 0;
    std::uint16_t valid_bits_per_sample = 0;
    std::uint32_t channel_mask = 0;
    Guid sub_format{};
};

// The mix format as GetMixFormat allocated it; freed (CoTaskMemFree) when dropped.
class MixFormatBlock {
public:
    virtual ~MixFormatBlock() = default;
    virtual const WaveFormat& fields() const = 0;
};

// What GetBuffer hands out: valid until ReleaseBuffer.
struct CapturedPacket {
    const std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;  // AUDIO_BUFFERFLAGS_*
};

// IAudioCaptureClient.
class AudioCaptureClient {
public:
    virtual ~AudioCaptureClient() = default;
    virtual ComResult<std::uint32_t> next_packet_size() = 0;  // frames; 0 when none waits
    virtual ComResult<CapturedPacket> get_buffer() = 0;
    virtual HResult release_buffer(std::uint32_t frames) = 0;
};

// IAudioClient.
class AudioClient {
public:
    virtual ~AudioClient() = default;
    virtual ComResult<std::unique_ptr<MixFormatBlock>> mix_format() = 0;
    // Initialize(share mode, stream flags, buffer duration and periodicity in 100 ns units,
    // the format, no session GUID).
    virtual HResult initialize(std::uint32_t share_mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                               std::int64_t periodicity, const MixFormatBlock& format) = 0;
    // GetService(IID_IAudioCaptureClient).
    virtual ComResult<std::unique_ptr<AudioCaptureClient>> capture_client() = 0;
    virtual HResult start() = 0;
    virtual HResult stop() = 0;
};

// IMMDevice.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // GetId: the endpoint id string.
    virtual ComResult<std::u16string> id() = 0;
    // Activate(IID_IAudioClient, CLSCTX_ALL).
    virtual ComResult<std::unique_ptr<AudioClient>> activate_audio_client() = 0;
};

// IMMDeviceEnumerator.
class AudioDeviceEnumerator {
public:
    virtual ~AudioDeviceEnumerator() = default;
    // GetDefaultAudioEndpoint(eRender, eConsole).
    virtual ComResult<std::unique_ptr<AudioDevice>> default_render_endpoint() = 0;
};

// CoInitializeEx(COINIT_MULTITHREADED) for the calling thread; CoUninitialize undoes a
// successful one.
HResult com_initialize_multithreaded();
void com_uninitialize();

// CoCreateInstance(CLSID_MMDeviceEnumerator, CLSCTX_ALL): CO_E_NOTINITIALIZED (HR_NOT_INITIALIZED)
// on a thread that reaches no apartment (neither its own nor the process's multithreaded one).
ComResult<std::unique_ptr<AudioDeviceEnumerator>> create_audio_device_enumerator();

}  // namespace sv::platform
