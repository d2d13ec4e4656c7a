// Refusing a till path that runs through a link.
#include "files/links.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "util/text.h"

namespace kestrun::files {

namespace fs = std::filesystem;

namespace {

// The parts of `path` below `base`, top first; nothing when `path` is not below `base`.
std::vector<fs::path> parts_below(const fs::path& base, const fs::path& path) {
  std::vector<fs::path> parts;
  // Climbs from `path` to `base`, so "/till/pd/a/b" under "/till/pd" collects "a/b", then "a", and
  // the return turns them round. A `path` equal to `base` collects nothing.
  for (fs::path p = path; p != base; p = p.parent_path()) {
    // The root is its own parent and a relative path runs out to "", so without this stop the
    // climb would not end.
    if (!p.has_relative_path() || p.parent_path() == p) return {};
    parts.push_back(p);
  }
  return {parts.rbegin(), parts.rend()};
}

}  // namespace

Result<void> refuse_links(FileOps& ops, const Roots& roots, const fs::path& path) {
  const std::array<const fs::path*, 4> bases = {&roots.program_files, &roots.program_data,
                                                &roots.users, &roots.scale_dir};
  std::vector<fs::path> parts;
  for (const fs::path* base : bases) {
    if (base->empty()) continue;
    parts = parts_below(*base, path);
    if (!parts.empty()) break;
  }
  if (parts.empty()) return fail(fmt::format("{} is outside the till's folders", display(path)));
  for (const fs::path& part : parts) {
    const Kind kind = TRY(ops.status(part)).kind;
    if (kind == Kind::Link) {
      return fail(fmt::format("{} is a link; refusing to use it", display(part)));
    }
    if (kind == Kind::Missing) return {};
  }
  return {};
}

}  // namespace kestrun::files
