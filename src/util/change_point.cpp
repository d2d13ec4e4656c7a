// The one process-wide change hook.
#include "util/change_point.h"

#include <atomic>

namespace kestrun {

namespace {
std::atomic<ChangeHook> hook{nullptr};
}  // namespace

void set_change_hook(ChangeHook h) { hook.store(h); }

void change_point(std::string_view kind, const std::filesystem::path& what) {
  if (ChangeHook h = hook.load()) h(kind, what);
}

}  // namespace kestrun
