// Roots: fixed folders and derived paths.
#include "files/roots.h"

#include <string>

#include "util/text.h"

namespace kestrun {

namespace fs = std::filesystem;

// Builds paths by joining names to four base folders, without touching the disk. Most go through a
// shared step: maker_data() leads to deploy_dir() and the files and caches in it, and app() leads
// to what lies in the till user's profile. Changing such a step therefore moves everything below
// it. Nothing is stored, so each call follows the current base fields.
Roots Roots::windows() {
  // Filled in the order the fields are declared; all four are paths, so two swapped ones would
  // still compile.
  return Roots{path_from_utf8("C:\\Program Files"), path_from_utf8("C:\\ProgramData"),
               path_from_utf8("C:\\Users"), path_from_utf8("D:\\WintecWaagen")};
}

fs::path Roots::maker_data() const { return program_data / path_from_utf8(MAKER); }

fs::path Roots::deploy_dir() const { return maker_data() / "deploy"; }

fs::path Roots::lock_file() const { return deploy_dir() / "lock"; }

fs::path Roots::state_file() const { return deploy_dir() / "installed.json"; }

fs::path Roots::accepted_file() const { return deploy_dir() / "accepted.json"; }

fs::path Roots::reboot_owed_file() const { return deploy_dir() / "reboot_owed.json"; }

fs::path Roots::history_file() const { return deploy_dir() / "history.jsonl"; }
fs::path Roots::holds_file() const { return deploy_dir() / "holds.json"; }
fs::path Roots::failed_checks_file() const { return deploy_dir() / "failed_checks.json"; }

fs::path Roots::self_dir() const { return deploy_dir() / "self"; }

fs::path Roots::cache(std::string_view component) const {
  return deploy_dir() / "cache" / path_from_utf8(component);
}

fs::path Roots::cache(std::string_view component, std::string_view version) const {
  std::string v(version);
  for (char& c : v) {
    // 2.0.1+7 gives the folder 2.0.1_7, from which the version cannot be read back for certain;
    // the component's name is left unchanged.
    if (c == '+') c = '_';
  }
  return cache(component) / path_from_utf8(v);
}

fs::path Roots::staging(std::string_view name) const {
  return program_files / path_from_utf8(MAKER) / "staging" / path_from_utf8(name);
}

fs::path Roots::uv_cache() const { return deploy_dir() / "uv-cache"; }

fs::path Roots::python_dir() const { return maker_data() / "python"; }

fs::path Roots::uv() const { return program_files / path_from_utf8(MAKER) / "uv" / "uv.exe"; }

fs::path Roots::gateway_exe() const {
  return program_files / path_from_utf8(MAKER) / path_from_utf8(GATEWAY_FOLDER) /
         path_from_utf8(GATEWAY_EXE);
}

fs::path Roots::gateway_data() const { return maker_data() / path_from_utf8(GATEWAY_FOLDER); }

fs::path Roots::gateway_data_older() const { return app(GATEWAY_FOLDER); }

// `folder` must be relative: joining an absolute path would replace the profile's path instead of
// extending it.
fs::path Roots::app(std::string_view folder) const {
  return users / path_from_utf8(TILL_USER) / path_from_utf8(folder);
}

fs::path Roots::kassen() const { return app("pos_config") / "kassen"; }

fs::path Roots::startup_folder() const {
  return app("AppData") / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
         "Startup";
}

fs::path Roots::desktop() const { return app("Desktop"); }

}  // namespace kestrun
