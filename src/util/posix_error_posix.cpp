// errno texts through strerror_r, which unlike strerror may be called from any thread.
#include <string.h>

#include <fmt/format.h>

#include "util/posix_error.h"

namespace kestrun {

namespace {

// strerror_r comes in two forms: the GNU one returns the text, which may or may not be in the
// buffer; the XSI one fills the buffer and returns 0 on success.
[[maybe_unused]] const char* text_of(const char* result, const char*) { return result; }
[[maybe_unused]] const char* text_of(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}

}  // namespace

std::string posix_error(int code) {
  char buffer[256] = {};
  const char* text = text_of(::strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') text = "unknown error";
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace kestrun
