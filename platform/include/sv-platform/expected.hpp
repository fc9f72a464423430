// `sv::expected` and `sv::unexpected`: the standard library's where it has them. clang 14
// and 16 (the fuzz build's compilers) with libstdc++ 12 have no <expected>, so there a
// small stand-in with the part of its interface this code uses takes its place.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace sv {
using std::expected;
using std::unexpected;
}  // namespace sv

#else
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace sv {

// Marks a value as an error. `expected` takes a plain value as success, so returning
// `unexpected(e)` is what selects the failure side, even where T and E are the same type.
template <class E>
class unexpected {
public:
    template <class Err = E>
    constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

// The constructor's parameter is its own type Err, from which E cannot be deduced; this guide
// supplies E, by value, so a string literal gives `const char*`.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected() requires std::is_default_constructible_v<T> : store_(std::in_place_index<0>) {}
    // Implicit, so a function can `return value;`. The constraint leaves out `expected` itself:
    // otherwise copying a non-const `expected` could pick this template over the copy constructor.
    template <class U = T>
        requires(!std::is_same_v<std::remove_cvref_t<U>, expected> && std::is_constructible_v<T, U>)
    constexpr expected(U&& v) : store_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : store_(std::in_place_index<1>, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : store_(std::in_place_index<1>, std::move(u).error()) {}

    constexpr bool has_value() const noexcept { return store_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Unchecked: on an error `get_if` gives null and dereferencing it is undefined, so test
    // `has_value()` first or call `value()`, which throws.
    constexpr T& operator*() & noexcept { return *std::get_if<0>(&store_); }
    constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&store_); }
    constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&store_)); }
    constexpr T* operator->() noexcept { return std::get_if<0>(&store_); }
    constexpr const T* operator->() const noexcept { return std::get_if<0>(&store_); }

    constexpr T& value() & { return checked(); }
    // The cast only lets both overloads share `checked()`, which changes nothing; the result is
    // const again.
    constexpr const T& value() const& { return const_cast<expected*>(this)->checked(); }
    constexpr T&& value() && { return std::move(checked()); }
    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        // `**this` is an lvalue even in this rvalue overload, so without the move the value would
        // be copied.
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
    }

    // The mirror of `operator*`: valid only while an error is held.
    constexpr E& error() & noexcept { return *std::get_if<1>(&store_); }
    constexpr const E& error() const& noexcept { return *std::get_if<1>(&store_); }
    constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&store_)); }

private:
    // std::expected throws std::bad_expected_access here instead, so a handler meant for both
    // builds has to catch std::exception.
    constexpr T& checked() {
        if (!has_value()) throw std::logic_error("expected holds an error");
        return *std::get_if<0>(&store_);
    }

    // Index 0 is the value and 1 the error; access goes by index because T and E may be the same
    // type.
    std::variant<T, E> store_;
};

// No value, or an error.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept = default;
    template <class G>
    constexpr expected(const unexpected<G>& u) : error_(u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : error_(std::move(u).error()) {}

    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}
    constexpr void value() const {
        if (!has_value()) throw std::logic_error("expected holds an error");
    }

    constexpr E& error() & noexcept { return *error_; }
    constexpr const E& error() const& noexcept { return *error_; }
    constexpr E&& error() && noexcept { return std::move(*error_); }

private:
    // Empty means success, so a default-constructed object is a success and `error()` may be
    // called only after a failure.
    std::optional<E> error_;
};

}  // namespace sv
#endif
