// The host build has no Windows access rules: applying or reading them fails.
#include "platform/acl.h"
#include "util/text.h"

namespace kestrun::platform {

Result<void> apply_native(const std::filesystem::path& folder, const Descriptor&) {
  return fail(display(folder) + ": Windows access rules cannot be set on this system");
}

Result<Descriptor> read_native(const std::filesystem::path& folder) {
  return fail(display(folder) + ": Windows access rules cannot be read on this system");
}

}  // namespace kestrun::platform
