// The error of the program's own operations, carried by std::expected<T, Error> (and
// std::expected<void, Error> where success has no value). Its text is what the log or a
// message box shows.
#pragma once

#include <expected>
#include <string>

namespace sorvala {

struct Error {
    std::string text;
};

}  // namespace sorvala
