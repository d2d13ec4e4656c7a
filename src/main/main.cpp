// Entry point: the arguments as UTF-8 texts, then the run driver.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "main/driver.h"
#include "util/text.h"

namespace {

// An argument that is not valid Unicode cannot be parsed or passed on faithfully.
int refuse_bad_argument(const std::vector<std::string>& lossy, std::size_t index) {
  return kestrun::refuse(kestrun::any_json(lossy), kestrun::EXIT_REFUSED, std::nullopt,
                         fmt::format("argument {} is not valid Unicode: {}", index,
                                     kestrun::quoted_form(lossy[index - 1])));
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  std::size_t bad = 0;
  for (int i = 1; i < argc; ++i) {
    std::u16string_view w(reinterpret_cast<const char16_t*>(argv[i]));
    if (bad == 0 && !kestrun::valid_utf16(w)) bad = static_cast<std::size_t>(i);
    args.push_back(kestrun::utf16_to_utf8(w));
  }
  if (bad != 0) return refuse_bad_argument(args, bad);
  return kestrun::real_main(args);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::size_t bad = 0;
  for (int i = 1; i < argc; ++i) {
    if (bad == 0 && !kestrun::valid_utf8(argv[i])) bad = static_cast<std::size_t>(i);
    args.push_back(kestrun::utf8_lossy(argv[i]));
  }
  if (bad != 0) return refuse_bad_argument(args, bad);
  return kestrun::real_main(args);
}
#endif
