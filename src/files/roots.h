// Roots: the fixed base folders of a till and every path derived from them. Computes paths only.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrun {

struct Roots {
  std::filesystem::path program_files;
  std::filesystem::path program_data;
  std::filesystem::path users;
  std::filesystem::path scale_dir;

  // The fixed folders of a till: C:\Program Files, C:\ProgramData, C:\Users, D:\WintecWaagen.
  static Roots windows();

  std::filesystem::path deploy_dir() const;
  std::filesystem::path lock_file() const;
  // The cache folder of one artifact version; every "+" of the version becomes "_".
  std::filesystem::path cache(std::string_view component, std::string_view version) const;
  std::filesystem::path staging(std::string_view name) const;
  std::filesystem::path uv() const;
  std::filesystem::path startup_folder() const;
  std::filesystem::path desktop() const;
};

// The till user's account name and the maker's folder name under the base folders.
inline constexpr std::string_view TILL_USER = "wintec";
inline constexpr std::string_view MAKER = "Orvanta";

}  // namespace kestrun
