// Checks and rules over a read manifest: version texts, artifact locations, release selection.
#include "manifest/manifest.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun::manifest {

namespace {
// Compares plain ranges, so the answer does not depend on the locale, and a byte above 0x7F, such
// as either byte of a UTF-8 "é", is refused whether char is signed or not.
bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
}  // namespace

bool valid_version(std::string_view text) {
  if (text.empty() || !ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != '+') return false;
  }
  return true;
}

std::vector<std::string> invalid_versions(const Manifest& manifest) {
  std::vector<std::string> out;
  auto check = [&](const Artifact& a) {
    if (!valid_version(a.version)) out.push_back(a.version);
  };
  check(manifest.deployer);
  for (const auto& [name, component] : manifest.components) {
    check(component.current);
    for (const Artifact& old : component.previous) check(old);
  }
  return out;
}

std::string_view url_file_name(std::string_view url) {
  // Both separators count: "C:\m\a.zip" gives "a.zip". A url ending in one gives an empty name,
  // which nameless_artifacts reports. The result is a view into url's text and must not outlive
  // it.
  const std::size_t cut = url.find_last_of("/\\");
  return cut == std::string_view::npos ? url : url.substr(cut + 1);
}

std::vector<std::string> nameless_artifacts(const Manifest& manifest) {
  std::vector<std::string> out;
  auto check = [&](std::string_view name, const Artifact& a) {
    const std::string_view file = url_file_name(a.url);
    if (file.empty() || file == "." || file == "..") {
      out.push_back(
          fmt::format("{} {}: the url {} names no file", name, a.version, quoted_form(a.url)));
    }
  };
  check("deployer", manifest.deployer);
  for (const auto& [name, component] : manifest.components) {
    check(name, component.current);
    for (const Artifact& old : component.previous) check(name, old);
  }
  return out;
}

std::string resolve(std::string_view manifest_location, std::string_view url) {
  bool manifest_remote = manifest_location.find("://") != std::string_view::npos;
  if (url.find("://") != std::string_view::npos) return std::string(url);
  if (url.starts_with('/') && !manifest_remote) return std::string(url);
  auto slash = manifest_location.rfind('/');
  if (slash == std::string_view::npos) return std::string(url);
  // For an empty or all-slash url the search gives npos, on which substr would throw; min turns it
  // into the length, so rest is empty and the result ends in the folder's "/".
  auto rest = url.substr(std::min(url.find_first_not_of('/'), url.size()));
  return fmt::format("{}/{}", manifest_location.substr(0, slash), rest);
}

Result<Artifact> select_release(std::string_view name, const Component& component,
                                const std::optional<std::string>& wanted) {
  // The current release is tried first, so it wins over a previous one with the same version text.
  if (!wanted || component.current.version == *wanted) return component.current;
  for (const Artifact& old : component.previous) {
    if (old.version == *wanted) return old;
  }
  return fail(fmt::format("{} {} is not in the manifest (current or previous)", name, *wanted));
}

}  // namespace kestrun::manifest
