// Entry point of kestrun-publish: the arguments as UTF-8 texts, then the command.
#include <fmt/format.h>

#include "publish/publish.h"
#include "util/args.h"
#include "util/clock.h"
#include "util/console.h"

KESTRUN_ENTRY_POINT {
  const kestrun::Args args = kestrun::utf8_args(argc, argv);
  if (args.bad != 0) {
    kestrun::write_stderr(fmt::format("kestrun-publish: {}\n", args.bad_message()));
    return kestrun::EXIT_REFUSED;
  }
  return kestrun::publish::publish_main(args.texts, kestrun::real_clock());
}
