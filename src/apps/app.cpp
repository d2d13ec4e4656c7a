// Application presence, release verification, configurations and shortcut names.
#include "apps/app.h"

#include <fmt/format.h>

#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::apps {

namespace fs = std::filesystem;

bool present(files::FileOps& ops, std::string_view name, const Roots& roots) {
  return ops.is_file(roots.app(name) / "pyproject.toml");
}

namespace {

Result<void> digest_is(const fs::path& file, std::string_view found, std::string_view sha256) {
  if (digests_equal(found, sha256)) return {};
  return fail(digest_mismatch(display(file), found, sha256) + "; nothing installed");
}

}  // namespace

Result<files::Digested> verify(files::FileOps& ops, const fs::path& file, std::string_view sha256) {
  std::string found = TRY(files::sha256_of(ops, file));
  TRY(digest_is(file, found, sha256));
  return files::Digested{file, std::move(found)};
}

Result<void> verify(files::InFile& in, const fs::path& file, std::string_view sha256) {
  return digest_is(file, TRY(files::sha256_of(in, file)), sha256);
}

std::string safe_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == ' ') {
      c = '_';
    } else if (c == '/') {
      c = '-';
    }
  }
  return out;
}

namespace {

// A file name's stem when its extension (after the last ".") is `extension`, ASCII case
// ignored or not; nothing for a name that is only the dot and the extension.
std::optional<std::string> stem_if(const fs::path& entry, std::string_view extension,
                                   bool ignore_case) {
  const fs::path name = entry.filename();
  // A name such as ".lnk" has no extension in this sense: the dot starts the stem.
  if (!name.has_extension() || !name.has_stem()) return std::nullopt;
  const std::string ext = display(name.extension()).substr(1);
  if (ignore_case ? !ascii_iequal(ext, extension) : ext != extension) return std::nullopt;
  return display(name.stem());
}

}  // namespace

std::optional<fs::path> shortcut_for(files::FileOps& ops, const fs::path& folder,
                                     std::string_view name) {
  auto entries = ops.list(folder);
  if (!entries) return std::nullopt;
  for (const files::DirEntry& entry : *entries) {
    const auto stem = stem_if(entry.path, "lnk", true);
    if (stem && safe_name(*stem) == name) return entry.path;
  }
  return std::nullopt;
}

std::vector<std::string> kassen(files::FileOps& ops, const Roots& roots) {
  std::vector<std::string> names;
  auto entries = ops.list(roots.kassen());
  if (!entries) return names;
  for (const files::DirEntry& entry : *entries) {
    if (auto stem = stem_if(entry.path, "toml", false)) names.push_back(std::move(*stem));
  }
  return names;
}

}  // namespace kestrun::apps
