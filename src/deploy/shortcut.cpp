// Shortcuts written in the deploy folder and moved into place.
#include "deploy/shortcut.h"

#include "deploy/folders.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;

Result<void> place_shortcut(RunContext& ctx, const platform::Shortcut& shortcut) {
  const fs::path folder = ctx.roots.staging("shortcuts");
  TRY(make_folder_checked(ctx.machine, ctx.roots, folder));
  platform::Shortcut staged = shortcut;
  staged.link = folder / shortcut.link.filename();
  (void)ctx.files.remove(staged.link);
  TRY(ctx.platform.shortcut(staged));
  if (auto moved = ctx.files.rename(staged.link, shortcut.link); !moved) {
    (void)ctx.files.remove(staged.link);
    return fail(moved.error().at(shortcut.link).message());
  }
  // The staging folder holds nothing between runs; what cannot go now goes with a later one.
  (void)ctx.files.remove(folder);
  return ctx.platform.inherit(shortcut.link);
}

}  // namespace kestrun::deploy
