// The Python application installer.
#include "deploy/install_apps.h"

#include <fmt/format.h>

namespace kestrun::deploy {

void install_apps(RunContext&, RunState&, std::vector<Plan>& plans) {
  for (Plan& plan : plans) {
    if (plan.entry.name != "startup" && plan.entry.name != "bridge") continue;
    if (plan.active() && plan.changing()) {
      plan.fail(fmt::format("installing {} is not built yet", plan.entry.name));
    }
  }
}

}  // namespace kestrun::deploy
