// One reference to an object of the platform's ports (DXGI, Direct3D 11), released at the end.
#pragma once

#include <utility>

#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/desktop_duplication.hpp"
#include "sv-platform/gpu_draw.hpp"

namespace sv::capture {

// One reference to an object of the platform's ports, given back with `Release` at the end.
template <class T, void (*Release)(T*) noexcept>
class PortRef {
public:
    PortRef() = default;
    explicit PortRef(T* object) noexcept : object_(object) {}
    ~PortRef() { Release(object_); }
    PortRef(PortRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PortRef& operator=(PortRef&& other) noexcept {
        if (this != &other) {
            Release(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    T* get() const noexcept { return object_; }
    T** put() noexcept {
        reset();
        return &object_;
    }
    void reset() noexcept { Release(std::exchange(object_, nullptr)); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// One reference to a DXGI object.
template <class T>
using DxgiRef = PortRef<T, &sv::platform::dxgi_release>;

}  // namespace sv::capture
