// The uv installer.
#include "deploy/install_uv.h"

#include <fmt/format.h>

#include "deploy/components.h"
#include "deploy/folders.h"
#include "files/extract.h"
#include "files/swap.h"
#include "util/text.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;

namespace {

// The first extracted file with this file name, ASCII case ignored, in whatever subfolder.
const fs::path* find_program(const std::vector<fs::path>& files, std::string_view name) {
  for (const fs::path& file : files) {
    if (ascii_iequal(display(file.filename()), name)) return &file;
  }
  return nullptr;
}

}  // namespace

Result<void> install_uv(RunContext& ctx, const Plan& plan) {
  if (!plan.file) return {};
  const fs::path& archive = *plan.file;
  auto verified = TRY(open_verified(ctx, plan));
  const fs::path staging = ctx.roots.staging(UV);
  TRY(files::clear_old(staging, ctx.files, ctx.clock));
  TRY(make_folder_checked(ctx.machine, ctx.roots, staging));
  const std::vector<fs::path> extracted =
      TRY(files::extract(ctx.files, std::move(verified), archive, staging));
  const fs::path folder = ctx.roots.uv().parent_path();
  if (!find_program(extracted, UV_PROGRAMS[0])) {
    return fail(fmt::format("{}: no uv.exe inside", display(archive)));
  }
  // uv.exe goes in last: planning reads the installed version from it, so a run that ends
  // half-way (a failed swap, a killed process) leaves the old version there, and the next run
  // installs the whole release again instead of taking a half-replaced folder as done.
  for (std::string_view name : {UV_PROGRAMS[1], UV_PROGRAMS[2], UV_PROGRAMS[0]}) {
    const fs::path* program = find_program(extracted, name);
    if (!program) continue;
    // Digested once here, in the staging folder under the deploy folder: swap_in takes the digest
    // and reads only its copy.
    const files::Digested staged{*program, TRY(files::sha256_of(ctx.files, *program))};
    TRY(files::swap_in(staged, folder / path_from_utf8(name), ctx.files, ctx.clock));
  }
  // What cannot be deleted now goes with the next install's clear_old.
  (void)ctx.files.remove_tree(staging);
  return {};
}

}  // namespace kestrun::deploy
