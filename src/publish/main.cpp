// Entry point of kestrun-publish: the arguments as UTF-8 texts, then the command.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "publish/publish.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/text.h"

namespace {

int run(const std::vector<std::string>& args, std::size_t bad) {
  if (bad != 0) {
    kestrun::write_stderr(fmt::format("kestrun-publish: argument {} is not valid Unicode: {}\n",
                                      bad, kestrun::quoted_form(args[bad - 1])));
    return kestrun::publish::EXIT_REFUSED;
  }
  return kestrun::publish::publish_main(args, kestrun::real_clock());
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
  return run(args, bad);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::size_t bad = 0;
  for (int i = 1; i < argc; ++i) {
    if (bad == 0 && !kestrun::valid_utf8(argv[i])) bad = static_cast<std::size_t>(i);
    args.push_back(kestrun::utf8_lossy(argv[i]));
  }
  return run(args, bad);
}
#endif
