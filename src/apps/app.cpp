// Application presence, release verification, configurations and shortcut names.
#include "apps/app.h"

#include <system_error>

#include <fmt/format.h>

#include "util/file.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::apps {

namespace fs = std::filesystem;

bool App::present(std::string_view name, const Roots& roots) {
  std::error_code ec;
  return fs::is_regular_file(app_folder(roots, name) / "pyproject.toml", ec);
}

fs::path app_folder(const Roots& roots, std::string_view name) {
  return roots.users / path_from_utf8(TILL_USER) / path_from_utf8(name);
}

fs::path kassen_folder(const Roots& roots) {
  return roots.users / path_from_utf8(TILL_USER) / "pos_config" / "kassen";
}

Result<void> verify(const fs::path& file, std::string_view sha256) {
  std::string found = TRY(sha256_file(file));
  if (!digests_equal(found, sha256)) {
    return fail(fmt::format("{}: sha256 is {}, the manifest says {}; nothing installed",
                            display(file), found, sha256));
  }
  return {};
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

std::optional<fs::path> shortcut_for(const fs::path& folder, std::string_view name) {
  auto entries = list_folder(folder);
  if (!entries) return std::nullopt;
  for (const fs::path& entry : *entries) {
    const auto stem = stem_if(entry, "lnk", true);
    if (stem && safe_name(*stem) == name) return entry;
  }
  return std::nullopt;
}

std::vector<std::string> kassen(const Roots& roots) {
  std::vector<std::string> names;
  auto entries = list_folder(kassen_folder(roots));
  if (!entries) return names;
  for (const fs::path& entry : *entries) {
    if (auto stem = stem_if(entry, "toml", false)) names.push_back(std::move(*stem));
  }
  return names;
}

}  // namespace kestrun::apps
