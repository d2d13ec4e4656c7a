// The start every kestrun program shares.
#include "main/entry.h"

#include <optional>

#include "main/driver.h"

namespace kestrun {

int program_main(const Args& args, platform::Platform& platform, files::FileOps& files,
                 std::string_view trusted_keys, std::size_t signatures_required) {
  if (args.bad != 0) {
    return print_refusal(any_json(args.texts), EXIT_REFUSED, std::nullopt, args.bad_message());
  }
  return real_main(args.texts, platform, files, trusted_keys, signatures_required);
}

}  // namespace kestrun
