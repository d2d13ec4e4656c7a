// uv runs for the application folders.
#include "apps/uv.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun::apps {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> uv_env(const Roots& roots) {
  return {{"UV_CACHE_DIR", display(roots.uv_cache())},
          {"UV_PYTHON_INSTALL_DIR", display(roots.python_dir())},
          {"UV_LINK_MODE", "copy"},
          {"UV_PYTHON_PREFERENCE", "only-managed"},
          {"UV_NO_PROGRESS", "1"},
          // No uv.toml is read: not the system-wide one under ProgramData, which any user may
          // create, nor one in a folder above the app's, which the till user owns.
          {"UV_NO_CONFIG", "1"}};
}

// What uv's source says of the two (tags 0.5.1 and 0.12.5):
// - `venv --relocatable` writes "relocatable = true" into pyvenv.cfg
//   (crates/uv-virtualenv/src/virtualenv.rs), and every later install into the environment
//   writes its entry points' launchers with the interpreter's path relative to the Scripts folder
//   (crates/uv-installer/src/installer.rs hands venv.relocatable() to crates/uv-install-wheel,
//   wheel.rs, get_relocatable_executable); the activation scripts find the environment from
//   where they lie. pyvenv.cfg's "home" names the managed Python, which the rename leaves where
//   it is.
// - `sync --no-editable` installs "any editable dependencies, including the project and any
//   workspace members, as non-editable" (crates/uv-cli/src/lib.rs, SyncArgs::no_editable): the
//   project's code is copied into site-packages, where an editable install would leave a .pth
//   file naming the folder it was built in.
// What still names the staging folder is uv's own record of a packaged project's install
// (direct_url.json), read only by a uv that syncs the environment again: it installs the project
// anew from its new place (crates/uv-installer/src/satisfies.rs, the Directory source's "Path
// mismatch"). No run of the installed code reads it.
std::vector<std::string> venv_args() { return {"venv", "--relocatable", ".venv"}; }

std::vector<std::string> sync_args(const fs::path& folder) {
  return {"sync", "--no-editable", "--project", display(folder)};
}

platform::Cmd uv_cmd(const Roots& roots, const fs::path& folder,
                     const std::vector<std::string>& args, std::chrono::seconds timeout) {
  platform::Cmd cmd = platform::Cmd::make(roots.uv(), args);
  cmd.cwd = folder;
  cmd.env = uv_env(roots);
  cmd.timeout = timeout;
  return cmd;
}

Result<void> uv(platform::Platform& platform, const Roots& roots, const fs::path& folder,
                const std::vector<std::string>& args, std::chrono::seconds timeout) {
  const platform::Output out = TRY(platform.run(uv_cmd(roots, folder, args, timeout)));
  if (out.code == 0) return {};
  return fail(fmt::format("uv {}: {}", args.empty() ? std::string() : args.front(), out.why()));
}

}  // namespace kestrun::apps
