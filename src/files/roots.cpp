// Roots: fixed folders and derived paths.
#include "files/roots.h"

#include <string>

#include "util/text.h"

namespace kestrun {

namespace fs = std::filesystem;

Roots Roots::windows() {
  return Roots{path_from_utf8("C:\\Program Files"), path_from_utf8("C:\\ProgramData"),
               path_from_utf8("C:\\Users"), path_from_utf8("D:\\WintecWaagen")};
}

fs::path Roots::deploy_dir() const {
  return program_data / path_from_utf8(MAKER) / "deploy";
}

fs::path Roots::lock_file() const { return deploy_dir() / "lock"; }

fs::path Roots::cache(std::string_view component, std::string_view version) const {
  std::string v(version);
  for (char& c : v) {
    if (c == '+') c = '_';
  }
  return deploy_dir() / "cache" / path_from_utf8(component) / path_from_utf8(v);
}

fs::path Roots::staging(std::string_view name) const {
  return deploy_dir() / "staging" / path_from_utf8(name);
}

fs::path Roots::uv() const { return program_files / path_from_utf8(MAKER) / "uv" / "uv.exe"; }

fs::path Roots::startup_folder() const {
  return users / path_from_utf8(TILL_USER) / "AppData" / "Roaming" / "Microsoft" / "Windows" /
         "Start Menu" / "Programs" / "Startup";
}

fs::path Roots::desktop() const { return users / path_from_utf8(TILL_USER) / "Desktop"; }

}  // namespace kestrun
