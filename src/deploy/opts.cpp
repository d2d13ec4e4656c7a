// The defaults of Opts that are build settings, and the component names.
#include "deploy/opts.h"

#include <fmt/format.h>

#include "build_settings.h"
#include "util/text.h"

namespace kestrun {

Opts::Opts()
    : manifest(settings::DEFAULT_MANIFEST), zvt_password(settings::DEFAULT_ZVT_PASSWORD) {}

Result<std::string> component(std::string_view name) {
  for (auto known : COMPONENTS) {
    if (name == known) return std::string(name);
  }
  return fail(
      fmt::format("unknown component {}, known: uv, gateway, startup, bridge", quoted_form(name)));
}

}  // namespace kestrun
