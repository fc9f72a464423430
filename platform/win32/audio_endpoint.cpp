// The audio-endpoint port over COM: MMDevice API and WASAPI, one call per operation.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <objbase.h>

#include <cstring>

#include "sv-platform/audio_endpoint.hpp"

namespace sv::platform {
namespace {

// Holds one reference to a COM object and releases it when dropped.
template <class T>
class ComRef {
public:
    ComRef() = default;
    // Takes over the reference the caller already holds, without AddRef; the caller must not
    // release it as well.
    explicit ComRef(T* p) : p_(p) {}
    // A copy would release the same single reference twice.
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    T** put() { return &p_; }
    T* operator->() const { return p_; }

private:
    T* p_ = nullptr;
};

// Owns the block GetMixFormat allocated. Callers read the portable copy in `fields_`, while the
// original is kept because Initialize wants the system's own structure, extension bytes included.
class WinMixFormat final : public MixFormatBlock {
public:
    explicit WinMixFormat(WAVEFORMATEX* raw) : raw_(raw) {
        fields_.format_tag = raw->wFormatTag;
        fields_.channels = raw->nChannels;
        fields_.samples_per_sec = raw->nSamplesPerSec;
        fields_.avg_bytes_per_sec = raw->nAvgBytesPerSec;
        fields_.block_align = raw->nBlockAlign;
        fields_.bits_per_sample = raw->wBitsPerSample;
        fields_.cb_size = raw->cbSize;
        // The tag alone does not prove that the extension is there: cbSize tells how many bytes
        // follow the basic structure, and a smaller block would be read past its end. Otherwise
        // the three extended fields keep their defaults.
        if (raw->wFormatTag == WAVE_FORMAT_EXTENSIBLE && raw->cbSize >= WAVE_EXTENSIBLE_SIZE) {
            const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(raw);
            fields_.valid_bits_per_sample = ext->Samples.wValidBitsPerSample;
            fields_.channel_mask = ext->dwChannelMask;
            std::memcpy(fields_.sub_format.data(), &ext->SubFormat, sizeof(GUID));
        }
    }
    // The block comes from COM's task allocator and must go back to it; the pointer from `raw()`
    // dies with this object.
    ~WinMixFormat() override { CoTaskMemFree(raw_); }
    const WaveFormat& fields() const override { return fields_; }
    WAVEFORMATEX* raw() const { return raw_; }

private:
    WAVEFORMATEX* raw_;
    WaveFormat fields_;
};

class WinCaptureClient final : public AudioCaptureClient {
public:
    explicit WinCaptureClient(IAudioCaptureClient* p) : client_(p) {}

    // Zero is a success and means that no packet is waiting.
    ComResult<std::uint32_t> next_packet_size() override {
        UINT32 frames = 0;
        const HRESULT hr = client_->GetNextPacketSize(&frames);
        if (FAILED(hr)) return sv::unexpected(static_cast<HResult>(hr));
        return frames;
    }

    // Nothing is copied: `data` points into the endpoint's buffer and holds until
    // `release_buffer`. An empty buffer is a success code in WASAPI, so it comes back as a packet
    // of zero frames, not as an error.
    ComResult<CapturedPacket> get_buffer() override {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        const HRESULT hr = client_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) return sv::unexpected(static_cast<HResult>(hr));
        return CapturedPacket{data, frames, flags};
    }

    // WASAPI takes either the full frame count of the last `get_buffer` or 0, which leaves the
    // packet to be read again.
    HResult release_buffer(std::uint32_t frames) override {
        return static_cast<HResult>(client_->ReleaseBuffer(frames));
    }

private:
    ComRef<IAudioCaptureClient> client_;
};

class WinAudioClient final : public AudioClient {
public:
    explicit WinAudioClient(IAudioClient* p) : client_(p) {}

    ComResult<std::unique_ptr<MixFormatBlock>> mix_format() override {
        WAVEFORMATEX* raw = nullptr;
        const HRESULT hr = client_->GetMixFormat(&raw);
        if (FAILED(hr)) return sv::unexpected(static_cast<HResult>(hr));
        // Success without a block gives an empty pointer, so callers check both the result and the
        // pointer; WinMixFormat's constructor would dereference null.
        if (raw == nullptr) return std::unique_ptr<MixFormatBlock>();
        return std::make_unique<WinMixFormat>(raw);
    }

    HResult initialize(std::uint32_t share_mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                       std::int64_t periodicity, const MixFormatBlock& format) override {
        // The cast is unchecked: `format` must come from this port's `mix_format`, as any other
        // MixFormatBlock would make `raw()` undefined behaviour.
        const auto& win = static_cast<const WinMixFormat&>(format);
        // Both times are in units of 100 ns, so 200,000 asks for 20 ms. The null session GUID puts
        // the stream in the default session.
        return static_cast<HResult>(client_->Initialize(static_cast<AUDCLNT_SHAREMODE>(share_mode), stream_flags,
                                                        buffer_duration, periodicity, win.raw(), nullptr));
    }

    // Works only after `initialize` has succeeded; before that the system answers with an error,
    // which is passed on.
    ComResult<std::unique_ptr<AudioCaptureClient>> capture_client() override {
        IAudioCaptureClient* capture = nullptr;
        const HRESULT hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture));
        if (FAILED(hr)) return sv::unexpected(static_cast<HResult>(hr));
        if (capture == nullptr) return std::unique_ptr<AudioCaptureClient>();
        return std::make_unique<WinCaptureClient>(capture);
    }

    HResult start() override { return static_cast<HResult>(client_->Start()); }
    HResult stop() override { return static_cast<HResult>(client_->Stop()); }

private:
    ComRef<IAudioClient> client_;
};

class WinDevice final : public AudioDevice {
public:
    explicit WinDevice(IMMDevice* p) : device_(p) {}

    // The system's string is copied and then freed here, so the result has no tie to COM memory.
    // The cast relies on wchar_t being 16 bits on Windows.
    ComResult<std::u16string> id() override {
        LPWSTR raw = nullptr;
        const HRESULT hr = device_->GetId(&raw);
        if (FAILED(hr)) return sv::unexpected(static_cast<HResult>(hr));
        // An id has no empty form to return, so a null string becomes an error, unlike the null
        // objects elsewhere in this port.
        if (raw == nullptr) return sv::unexpected(static_cast<HResult>(E_POINTER));
        std::u16string id(reinterpret_cast<const char16_t*>(raw));
        CoTaskMemFree(raw);
        return id;
    }

    // An IAudioClient can be initialized only once, so a stream with other settings needs a fresh
    // client from here.
    ComResult<std::unique_ptr<AudioClient>> activate_audio_client() override {
        IAudioClient* client = nullptr;
        const HRESULT hr =
            device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
        if (FAILED(hr)) return sv::unexpected(static_cast<HResult>(hr));
        if (client == nullptr) return std::unique_ptr<AudioClient>();
        return std::make_unique<WinAudioClient>(client);
    }

private:
    ComRef<IMMDevice> device_;
};

class WinEnumerator final : public AudioDeviceEnumerator {
public:
    explicit WinEnumerator(IMMDeviceEnumerator* p) : enumerator_(p) {}

    // Answers for the moment of the call: the device returned does not follow a later change of
    // default. With no playback device present, the system's error comes back.
    ComResult<std::unique_ptr<AudioDevice>> default_render_endpoint() override {
        IMMDevice* device = nullptr;
        const HRESULT hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device);
        if (FAILED(hr)) return sv::unexpected(static_cast<HResult>(hr));
        if (device == nullptr) return std::unique_ptr<AudioDevice>();
        return std::make_unique<WinDevice>(device);
    }

private:
    ComRef<IMMDeviceEnumerator> enumerator_;
};

}  // namespace

// The code is passed on whole because its successes differ: S_FALSE means the thread was already
// initialized, and still needs its own `com_uninitialize`. A failure, such as a thread already in
// a single-threaded apartment, must not be paired with one.
HResult com_initialize_multithreaded() { return static_cast<HResult>(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }

// The port's objects release COM references in their destructors, so they must be gone before the
// thread's last call of this.
void com_uninitialize() { CoUninitialize(); }

// The calling thread needs COM initialized first, or creation fails. The path from here runs
// enumerator, device, audio client, capture client, each holding its own reference.
ComResult<std::unique_ptr<AudioDeviceEnumerator>> create_audio_device_enumerator() {
    IMMDeviceEnumerator* enumerator = nullptr;
    const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) return sv::unexpected(static_cast<HResult>(hr));
    if (enumerator == nullptr) return std::unique_ptr<AudioDeviceEnumerator>();
    return std::make_unique<WinEnumerator>(enumerator);
}

}  // namespace sv::platform
