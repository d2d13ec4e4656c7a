// Entry point: the arguments as UTF-8 texts, then the run driver.
#include <optional>

#include "main/driver.h"
#include "util/args.h"

KESTRUN_ENTRY_POINT {
  const kestrun::Args args = kestrun::utf8_args(argc, argv);
  // An argument that is not valid Unicode cannot be parsed or passed on faithfully.
  if (args.bad != 0) {
    return kestrun::refuse(kestrun::any_json(args.texts), kestrun::EXIT_REFUSED, std::nullopt,
                           args.bad_message());
  }
  return kestrun::real_main(args.texts);
}
