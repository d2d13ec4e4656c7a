// Application presence and release verification.
#include "apps/app.h"

#include <system_error>

#include <fmt/format.h>

#include "util/sha256.h"

#include "util/text.h"

namespace kestrun::apps {

bool App::present(std::string_view name, const Roots& roots) {
  std::error_code ec;
  return std::filesystem::is_regular_file(
      roots.users / TILL_USER / path_from_utf8(name) / "pyproject.toml", ec);
}

Result<void> verify(const std::filesystem::path& file, std::string_view sha256) {
  std::string found = TRY(sha256_file(file));
  if (!digests_equal(found, sha256)) {
    return fail(fmt::format("{}: sha256 is {}, the manifest says {}; nothing installed",
                            display(file), found, sha256));
  }
  return {};
}

}  // namespace kestrun::apps
