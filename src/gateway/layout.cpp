// Where the gateway's files live, and writing gateway.toml.
#include "gateway/layout.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun::gateway {

namespace fs = std::filesystem;

Result<Layout> layout(files::FileOps& ops, const Roots& roots,
                      const std::optional<std::string>& recorded, bool has_gateway) {
  const fs::path older = roots.gateway_data_older();
  const fs::path current = roots.gateway_data();
  const fs::path older_exe = older / path_from_utf8(GATEWAY_EXE);
  const bool older_has = has_data(ops, older);
  const bool current_has = has_data(ops, current);
  Layout out{roots.gateway_exe(), current, state::GATEWAY_CURRENT, std::nullopt, std::nullopt};
  bool use_older = recorded == state::GATEWAY_OLDER;
  if (!recorded) {
    if (older_has && current_has) {
      return fail(fmt::format(
          "both {} and {} hold a gateway configuration or database; which one this till uses is "
          "for a person to decide, nothing touched",
          display(older), display(current)));
    }
    // Data in the profile alone is no gateway: the till user may create it there on a till that
    // has none, and a layout chosen by it would put the gateway's data where they chose.
    use_older = older_has && (has_gateway || ops.is_file(older_exe));
  }
  if (use_older) {
    out.dir = older;
    out.place = state::GATEWAY_OLDER;
    if (current_has) out.unused = current;
    if (ops.is_file(older_exe)) out.older_exe = older_exe;
  } else if (older_has) {
    out.unused = older;
  }
  return out;
}

bool has_data(files::FileOps& ops, const fs::path& folder) {
  if (ops.is_file(folder / CONFIG_NAME)) return true;
  return !database_files(ops, folder).empty();
}

std::vector<fs::path> database_files(files::FileOps& ops, const fs::path& folder) {
  std::vector<fs::path> out;
  auto entries = ops.list(folder);
  if (!entries) return out;
  for (auto& entry : *entries) {
    if (display(entry.path.filename()).starts_with(DATABASE)) out.push_back(std::move(entry.path));
  }
  return out;
}

Result<void> ConfigFile::write(files::FileOps& ops, std::string_view text) {
  // A person who marked the file read-only meant it to stay as it is. Windows refuses to rename
  // over such a file but not every file system does, and a rename would drop the mark with the
  // old file, so the mark is honoured here, before anything is written.
  const files::Status status = TRY(ops.status(path));
  if (status.kind == files::Kind::File && status.read_only) {
    return fail(fmt::format("{}: the file is read-only; nothing written", display(path)));
  }
  if (!backed_up) {
    if (status.kind != files::Kind::Missing) {
      fs::path backup = path;
      backup += BACKUP_SUFFIX;
      auto copied = ops.copy_synced(path, backup);
      // Named by the backup whichever side failed: the backup is what could not be made.
      if (!copied) return fail(copied.error().at(backup).message());
      backed_up = true;
    }
  }
  fs::path temp = path;
  temp += TEMP_SUFFIX;
  auto replaced = ops.replace(path, temp, text);
  if (!replaced) return fail(replaced.error().at(path).message());
  return {};
}

}  // namespace kestrun::gateway
