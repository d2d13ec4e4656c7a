// Fuzz target: any bytes given to the manifest reader end in a manifest or an error message
// with a position, never in a crash; a manifest read is also put through the later checks.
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
  for (const auto& [name, component] : m->components) {
    (void)kestrun::manifest::resolve("https://h.example/deploy/manifest.json", component.current.url);
    (void)kestrun::manifest::compare_versions(component.current.version, m->deployer.version);
    for (const auto& [site, pins] : m->sites) {
      auto pin = pins.pins.find(name);
      if (pin != pins.pins.end()) (void)kestrun::manifest::select_release(name, component, pin->second);
    }
  }
  return 0;
}
