// Fuzz target: any bytes given to the manifest reader end in a manifest or an error message
// with a position, never in a crash; a manifest read is also put through the later checks, and
// no release's check it holds has an empty argument.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/accept.h"
#include "manifest/manifest.h"
#include "manifest/version.h"
#include "util/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = kestrun::manifest::parse(text);
  if (!m) {
    if (m.error().find(" at line ") == std::string::npos) __builtin_trap();
    return 0;
  }
  // Accepting the same bytes refuses them only for the schema or a version text.
  const bool refusable =
      m->schema != kestrun::SCHEMA || !kestrun::manifest::invalid_versions(*m).empty();
  if (kestrun::manifest::accept(text).has_value() == refusable) __builtin_trap();
  // No check read has an empty argument, and the deployer never has one.
  auto bad_check = [](const kestrun::manifest::Artifact& a) {
    for (const auto& arg : a.check) {
      if (arg.empty()) return true;
    }
    return false;
  };
  if (!m->deployer.check.empty()) __builtin_trap();
  for (const auto& [name, component] : m->components) {
    if (bad_check(component.current)) __builtin_trap();
    for (const auto& old : component.previous) {
      if (bad_check(old)) __builtin_trap();
    }
    (void)kestrun::manifest::resolve("https://h.example/deploy/manifest.json",
                                     component.current.url);
    (void)kestrun::manifest::compare_versions(component.current.version, m->deployer.version);
    for (const auto& [site, pins] : m->sites) {
      auto pin = pins.pins.find(name);
      if (pin != pins.pins.end())
        (void)kestrun::manifest::select_release(name, component, pin->second);
    }
  }
  return 0;
}
