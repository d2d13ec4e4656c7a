// The entry points' arguments as UTF-8 texts.
#include "util/args.h"

#include <string_view>

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun {

// Converts argv, without the program path, to UTF-8 and remembers the first malformed argument,
// which bad_message quotes.
std::string Args::bad_message() const {
  if (bad == 0) return {};
  return fmt::format("argument {} is not valid Unicode: {}", bad, quoted_form(texts[bad - 1]));
}

Args utf8_args(int argc, char** argv) {
  Args out;
  for (int i = 1; i < argc; ++i) {
    // With i starting at 1, bad is the operator's count and one more than the index in texts; the
    // test for 0 keeps the first bad position.
    if (out.bad == 0 && !valid_utf8(argv[i])) out.bad = static_cast<std::size_t>(i);
    out.texts.push_back(utf8_lossy(argv[i]));
  }
  return out;
}

#ifdef _WIN32
Args utf8_args(int argc, wchar_t** argv) {
  Args out;
  for (int i = 1; i < argc; ++i) {
    std::u16string_view w(reinterpret_cast<const char16_t*>(argv[i]));
    if (out.bad == 0 && !valid_utf16(w)) out.bad = static_cast<std::size_t>(i);
    out.texts.push_back(utf16_to_utf8(w));
  }
  return out;
}
#endif

}  // namespace kestrun
