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

  // The maker's folder under ProgramData: the deploy, Python and gateway data folders' parent.
  std::filesystem::path maker_data() const;
  // The deploy folder and what kestrun keeps in it.
  std::filesystem::path deploy_dir() const;
  std::filesystem::path lock_file() const;
  std::filesystem::path state_file() const;          // installed.json
  std::filesystem::path accepted_file() const;       // accepted.json
  std::filesystem::path reboot_owed_file() const;    // reboot_owed.json
  std::filesystem::path history_file() const;        // history.jsonl, one line per run
  std::filesystem::path holds_file() const;          // holds.json, the releases held here
  std::filesystem::path failed_checks_file() const;  // failed_checks.json
  // Where a newer kestrun is put before it is handed the run.
  std::filesystem::path self_dir() const;
  // The cache folder of a component, and of one artifact version in it; every "+" of the
  // version becomes "_".
  std::filesystem::path cache(std::string_view component) const;
  std::filesystem::path cache(std::string_view component, std::string_view version) const;
  // Where a component's release is built before it is swapped in: under the maker's folder in
  // Program Files, where every folder from the volume's root down only administrators may add a
  // file to (uv reads a pyproject.toml in any folder above a project it builds), and on the
  // profile's volume, so that an application's release is renamed into the profile.
  std::filesystem::path staging(std::string_view name) const;
  // uv's own cache and the Python installations uv manages for the applications.
  std::filesystem::path uv_cache() const;
  std::filesystem::path python_dir() const;

  std::filesystem::path uv() const;
  // The gateway's program in its current place, and its two data folders: the current one
  // under ProgramData and the older one in the till user's profile.
  std::filesystem::path gateway_exe() const;
  std::filesystem::path gateway_data() const;
  std::filesystem::path gateway_data_older() const;

  // The till user's profile: an application's folder, the point-of-sale register
  // configurations, the Startup folder and the Desktop.
  std::filesystem::path app(std::string_view folder) const;
  std::filesystem::path kassen() const;
  std::filesystem::path startup_folder() const;
  std::filesystem::path desktop() const;
};

// The till user's account name and the maker's folder name under the base folders.
inline constexpr std::string_view TILL_USER = "wintec";
inline constexpr std::string_view MAKER = "Orvanta";
// The gateway's folder name in each of its places, and its program's name.
inline constexpr std::string_view GATEWAY_FOLDER = "payment_gateway";
inline constexpr std::string_view GATEWAY_EXE = "payment_gateway.exe";

}  // namespace kestrun
