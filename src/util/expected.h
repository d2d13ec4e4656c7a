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

// Evaluates a Result; returns its error from the enclosing function, else yields its value.
#define TRY(expr)                                                         \
  ({                                                                      \
    auto&& try_result_ = (expr);                                          \
    if (!try_result_) return ::kestrun::fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                       \
  })
