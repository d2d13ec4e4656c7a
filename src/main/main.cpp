// Entry point: the arguments as UTF-8 texts, then the run driver.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "main/driver.h"
#include "util/args.h"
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
#else
int main(int argc, char** argv) {
#endif
  kestrun::Args args = kestrun::utf8_args(argc, argv);
  if (args.bad != 0) return refuse_bad_argument(args.texts, args.bad);
  return kestrun::real_main(args.texts);
}
