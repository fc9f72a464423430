// One reference to a DXGI object of the platform's ports, released at the end.
#pragma once

#include <utility>

#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/desktop_duplication.hpp"

namespace sv::capture {

// One reference to a DXGI object, released at the end.
template <class T>
class DxgiRef {
public:
    DxgiRef() = default;
    explicit DxgiRef(T* object) noexcept : object_(object) {}
    ~DxgiRef() { sv::platform::dxgi_release(object_); }
    DxgiRef(DxgiRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    DxgiRef& operator=(DxgiRef&& other) noexcept {
        if (this != &other) {
            sv::platform::dxgi_release(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    T* get() const noexcept { return object_; }
    T** put() noexcept {
        reset();
        return &object_;
    }
    void reset() noexcept { sv::platform::dxgi_release(std::exchange(object_, nullptr)); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

}  // namespace sv::capture
