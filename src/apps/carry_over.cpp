// Carrying a running release's extra files over into a new release.
#include "apps/carry_over.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "util/text.h"

namespace kestrun::apps {

namespace fs = std::filesystem;

namespace {

std::string not_carried(const fs::path& path, std::string_view why) {
  return fmt::format("not carried over: {} {}", display(path), why);
}

// Why an entry of the running release is left out when its listing said `listed` and it is
// `now` something else; nothing when it is still what the listing said.
std::optional<std::string_view> changed_from(files::Kind listed, files::Kind now) {
  if (now == listed) return std::nullopt;
  if (now == files::Kind::Missing) return "is gone";
  if (now == files::Kind::Link) return "is a link";
  return listed == files::Kind::Folder ? "is no longer a folder" : "is no longer a file";
}

}  // namespace

OsResult<void> copy_tree(files::FileOps& ops, const fs::path& from, const fs::path& to,
                         std::vector<fs::path>& left_out) {
  const std::vector<files::LeftOut> left = TRY(ops.copy_tree(from, to));
  for (const files::LeftOut& entry : left) left_out.push_back(entry.path);
  return {};
}

Result<std::vector<std::string>> carry_over(files::FileOps& ops, const fs::path& running,
                                            const fs::path& release) {
  std::vector<std::string> notes;
  // A link the till user put at the live folder itself leads anywhere on the machine.
  auto top = ops.status(running);
  if (top && top->kind == files::Kind::Link) {
    notes.push_back(not_carried(running, "is a link"));
    return notes;
  }
  auto entries = ops.list(running);
  if (!entries) {
    auto now = ops.status(running);
    if (now && now->kind == files::Kind::Link) {
      notes.push_back(not_carried(running, "is a link"));
      return notes;
    }
    const bool missing = entries.error().not_found || (now && now->kind == files::Kind::Missing);
    if (missing) return notes;
    return fail(entries.error());
  }
  for (const files::DirEntry& entry : *entries) {
    const fs::path name = entry.path.filename();
    if (name == path_from_utf8(VENV)) continue;
    // Anything of that name in the release, even a dangling link, is the release's own.
    if (TRY(ops.exists(release / name))) continue;
    if (entry.kind == files::Kind::Link) {
      notes.push_back(not_carried(entry.path, "is a link"));
      continue;
    }
    // The listing said what the entry was; the till user may have changed it since. What is
    // there now is copied only when it is still that; the copy itself never follows a link and
    // leaves out, with its reason, whatever below changes under it.
    const files::Status now = TRY(ops.status(entry.path));
    if (auto why = changed_from(entry.kind, now.kind)) {
      notes.push_back(not_carried(entry.path, *why));
      continue;
    }
    auto left_out = ops.copy_tree(entry.path, release / name);
    if (!left_out) return fail(left_out.error().at(entry.path).message());
    for (const files::LeftOut& left : *left_out) notes.push_back(not_carried(left.path, left.why));
  }
  return notes;
}

}  // namespace kestrun::apps
