// Results of the program's own operations: nothing or an error, a value or an error.
// The error carries the text that the log or a message box shows.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sorvala {

struct Error {
    std::string text;
};

// Empty on success.
using MaybeError = std::optional<Error>;

template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, Error> v_;
};

}  // namespace sorvala
