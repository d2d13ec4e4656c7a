// Result type of every fallible function, and TRY to keep call sites flat.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kestrun {

// A value, or the error message that explains why there is none ("object: reason").
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// Ends the process after a broken internal invariant; never an error path.
[[noreturn]] void invariant_broken(const char* what);

}  // namespace kestrun

// Evaluates an expected of any error type; returns its error unchanged from the enclosing
// function (which must be able to take that error), else yields its value.
#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })
