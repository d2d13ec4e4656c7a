// Point-of-sale shortcuts.
#include "deploy/pos_shortcuts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "apps/app.h"
#include "apps/uv.h"
#include "apps/uv_programs.h"
#include "deploy/folders.h"
#include "files/links.h"
#include "util/text.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;

namespace {

// Whether two configuration names are the same file's: Windows compares names without case.
bool same_config(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The configuration to link, or nothing (with the note saying why) when it is not decided. A
// --pos-name that names no configuration in the folder fails: a shortcut to it would start a
// register that cannot start, and the operator sees the names there are.
Result<std::optional<std::string>> choose_name(RunContext& ctx, std::vector<std::string>& notes) {
  std::vector<std::string> names = apps::kassen(ctx.files, ctx.roots);
  std::ranges::sort(names);
  const std::string listed = fmt::format("{}", fmt::join(names, ", "));
  if (ctx.opts.pos_name) {
    const std::string& wanted = *ctx.opts.pos_name;
    // A folder that cannot be listed for a link on its way is that link's refusal, not a
    // register missing.
    TRY(files::refuse_links(ctx.files, ctx.roots, ctx.roots.kassen()));
    if (std::ranges::any_of(names, [&](const std::string& n) { return same_config(n, wanted); })) {
      return std::optional<std::string>(wanted);
    }
    if (names.empty()) {
      return fail(fmt::format("--pos-name {}: no such register: {} holds no config (<NAME>.toml)",
                              quoted_form(wanted), display(ctx.roots.kassen())));
    }
    return fail(fmt::format("--pos-name {}: no such register; the registers in {}: {}",
                            quoted_form(wanted), display(ctx.roots.kassen()), listed));
  }
  if (names.empty()) {
    notes.push_back(fmt::format(
        "no config in {}; copy <NAME>.toml there and run kestrun again with --pos-name <NAME>",
        display(ctx.roots.kassen())));
    return std::optional<std::string>();
  }
  if (names.size() == 1) return std::optional<std::string>(names.front());
  notes.push_back(
      fmt::format("several configs ({}); name one with --pos-name, shortcuts left alone", listed));
  return std::optional<std::string>();
}

}  // namespace

Result<fs::path> pos_launcher(RunContext& ctx) {
  const fs::path launcher = ctx.roots.uv().parent_path() / "uvw.exe";
  // A shortcut to a program that is not there would start nothing at the register's next start,
  // while the report said it was linked: uv before 0.7.9 has no uvw.exe.
  if (!ctx.files.is_file(launcher)) {
    return fail(fmt::format(
        "no shortcut made: {} is missing; the POS shortcuts start it, and uv's Windows archives "
        "hold uvw.exe from uv {} on",
        display(launcher), apps::FIRST_UV_WITH_UVW));
  }
  return launcher;
}

Result<void> pos_launcher_if_linked(RunContext& ctx) {
  std::vector<std::string> unused;
  if (!TRY(choose_name(ctx, unused))) return {};
  TRY(pos_launcher(ctx));
  return {};
}

Result<void> pos_shortcuts(RunContext& ctx, const fs::path& app, std::vector<std::string>& notes) {
  const std::optional<std::string> name = TRY(choose_name(ctx, notes));
  if (!name) return {};
  const std::string safe = apps::safe_name(*name);
  platform::Shortcut shortcut;
  shortcut.target = TRY(pos_launcher(ctx));
  // Without a sync, offline and with no settings file read (apps::start_args): the environment
  // kestrun built and checked is the one that starts, unchanged, after every reboot. A syncing
  // uv finds the project recorded where it was built, in staging, and installs it again at the
  // first start, as the till user and with whatever index that user's uv reaches (apps/uv.cpp).
  shortcut.arguments = fmt::format("{} --project \"{}\" pos run \"{}\"",
                                   fmt::join(apps::start_args(), " "), display(app), *name);
  shortcut.working_dir = app;
  shortcut.description = fmt::format("Starts the POS {}", *name);
  const fs::path icon = ctx.roots.kassen() / path_from_utf8(fmt::format("odoo_pos_{}.ico", safe));
  if (ctx.files.is_file(icon)) shortcut.icon = icon;
  shortcut.window_style = 1;
  for (const fs::path& folder : {ctx.roots.desktop(), ctx.roots.startup_folder()}) {
    TRY(make_folder_checked(ctx.machine, ctx.roots, folder));
    // An existing shortcut of this configuration, however its name spells spaces or "/", is
    // rewritten in place rather than joined by a second one.
    shortcut.link = apps::shortcut_for(ctx.files, folder, safe)
                        .value_or(folder / path_from_utf8(fmt::format("{}.lnk", *name)));
    TRY(files::refuse_links(ctx.files, ctx.roots, shortcut.link));
    TRY(ctx.platform.shortcut(shortcut));
  }
  notes.push_back(fmt::format("linked {}, with autostart", *name));
  return {};
}

}  // namespace kestrun::deploy
