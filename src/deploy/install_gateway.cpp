// The gateway installer.
#include "deploy/install_gateway.h"

#include <fmt/format.h>

namespace kestrun::deploy {

Result<void> install_gateway(RunContext&, const RunState&, Plan& plan) {
  if (!plan.changing()) return {};
  return fail(fmt::format("installing {} is not built yet", plan.entry.name));
}

}  // namespace kestrun::deploy
