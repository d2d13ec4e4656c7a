// The owed-reboot mark: a one-key JSON file written by replace-by-rename.
#include "state/reboot_owed.h"

#include <nlohmann/json.hpp>

namespace kestrun::state {

namespace fs = std::filesystem;

// Only the presence of the path is asked, so the stored time is never read here; a failed check
// comes back as an error, not as "no".
Result<bool> reboot_owed(files::FileOps& ops, const fs::path& file) {
  return TRY(ops.exists(file));
}

Result<void> owe_reboot(files::FileOps& ops, const fs::path& file,
                        std::chrono::system_clock::time_point since) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // The cast drops fractions of a second.
  doc["since"] = std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
  fs::path temporary = file;
  temporary += ".tmp";
  TRY(ops.replace(file, temporary, doc.dump(2) + "\n"));
  return {};
}

Result<void> clear_reboot_owed(files::FileOps& ops, const fs::path& file) {
  auto removed = ops.remove(file);
  // Only "not found" is passed over, so clearing twice succeeds; after another failure the mark
  // may remain.
  if (!removed && !removed.error().not_found) return fail(removed.error());
  return {};
}

}  // namespace kestrun::state
