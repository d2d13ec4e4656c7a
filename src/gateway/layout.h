// The payment gateway's place on the till: its program and data folder, whether a folder holds
// its data, and writing gateway.toml safely with a backup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "files/file_ops.h"
#include "files/roots.h"
#include "state/state.h"
#include "util/expected.h"

namespace kestrun::gateway {

inline constexpr std::uint16_t DEFAULT_RPC_PORT = 9310;
inline constexpr std::uint16_t DEFAULT_TERMINAL_PORT = 20007;
// The one channel a new file has.
inline constexpr std::string_view CHANNEL = "kasse1";
inline constexpr std::string_view CONFIG_NAME = "gateway.toml";
// The database file; every file whose name begins with it counts as gateway data.
inline constexpr std::string_view DATABASE = "gateway.sqlite";
inline constexpr std::string_view BACKUP_SUFFIX = ".bak";
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";

// Where the gateway's files are on this till.
struct Layout {
  // The program: always in its folder under Program Files (Roots::gateway_exe), which only
  // administrators may change, so that kestrun never starts it from a folder the till user can
  // write and Windows finds no DLL of theirs beside it.
  std::filesystem::path exe;
  std::filesystem::path dir;  // gateway.toml and the database; the program's --dir
  // Which data folder `dir` is, in installed.json's words (state::GATEWAY_CURRENT or _OLDER).
  std::string_view place = state::GATEWAY_CURRENT;
  // The other data folder, when it holds gateway data this till does not use: left alone.
  std::optional<std::filesystem::path> unused;
  // The program a till set up in the older place still has beside its data there: never
  // started again; the install that puts the program into `exe` removes it.
  std::optional<std::filesystem::path> older_exe;
};

// This till's layout. The data folder is the one installed.json records (`recorded`,
// state::GATEWAY_CURRENT or _OLDER), whatever a user creates in the other place since. Without a
// record: the older place (the till user's profile) while it alone holds data and the till has
// a gateway there (`has_gateway`: the state records one, or its program is in the older place),
// else the current place under ProgramData; both holding data is refused ("both {} and {} hold
// a gateway configuration or database; ..."), so that a person decides.
Result<Layout> layout(files::FileOps& ops, const Roots& roots,
                      const std::optional<std::string>& recorded = std::nullopt,
                      bool has_gateway = false);

// Whether a folder holds gateway.toml (a file) or any database file. A folder that cannot be
// listed holds none.
bool has_data(files::FileOps& ops, const std::filesystem::path& folder);

// The entries of a folder whose names begin with "gateway.sqlite"; unreadable entries skipped.
std::vector<std::filesystem::path> database_files(files::FileOps& ops,
                                                  const std::filesystem::path& folder);

// The gateway.toml that one run writes.
struct ConfigFile {
  std::filesystem::path path;
  bool backed_up = false;  // this run has copied the file it found to path + ".bak"

  // Backs the file up once per run (replacing an older backup), then writes path + ".tmp",
  // flushes it and renames it over the file. On failure the old file stays and no temporary
  // file is left. A read-only file is not written at all (no backup either).
  Result<void> write(files::FileOps& ops, std::string_view text);
};

}  // namespace kestrun::gateway
