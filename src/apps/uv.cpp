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
