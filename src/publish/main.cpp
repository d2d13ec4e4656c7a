// Entry point of kestrun-publish: the arguments as UTF-8 texts, then the command.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "publish/publish.h"
#include "util/args.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/text.h"

namespace {

int run(const std::vector<std::string>& args, std::size_t bad) {
  if (bad != 0) {
    kestrun::write_stderr(fmt::format("kestrun-publish: argument {} is not valid Unicode: {}\n",
                                      bad, kestrun::quoted_form(args[bad - 1])));
    return kestrun::EXIT_REFUSED;
  }
  return kestrun::publish::publish_main(args, kestrun::real_clock());
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  kestrun::Args args = kestrun::utf8_args(argc, argv);
  return run(args.texts, args.bad);
}
