// The payment gateway's files: where they live, the gateway.toml template, reading values out of
// the file, completing a file a person edited without rewriting it, and writing it safely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/roots.h"
#include "gateway/toml_doc.h"
#include "util/expected.h"
#include "util/socket_addr.h"

namespace kestrun::gateway {

inline constexpr std::uint16_t DEFAULT_RPC_PORT = 9310;
inline constexpr std::uint16_t DEFAULT_TERMINAL_PORT = 20007;
// The one channel a new file has.
inline constexpr std::string_view CHANNEL = "kasse1";
inline constexpr std::string_view CONFIG_NAME = "gateway.toml";
// The database file; every file whose name begins with it counts as gateway data.
inline constexpr std::string_view DATABASE = "gateway.sqlite";
inline constexpr std::string_view EXE_NAME = "payment_gateway.exe";
inline constexpr std::string_view FOLDER_NAME = "payment_gateway";
inline constexpr std::string_view BACKUP_SUFFIX = ".bak";
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";

// The text of a new gateway.toml before its placeholders are filled.
extern const std::string_view TEMPLATE;

// 127.0.0.1:9310
SocketAddr default_rpc_addr();

// Where the gateway's files are on this till.
struct Layout {
  std::filesystem::path exe;  // the program
  std::filesystem::path dir;  // gateway.toml and the database; the program's --dir
};

// The older place (the till user's profile) while it alone holds data, else the current place
// (program under Program Files, data under ProgramData). Both holding data is refused.
Result<Layout> layout(const Roots& roots);

// Whether a folder holds gateway.toml (a file) or any database file. A folder that cannot be
// listed holds none.
bool has_data(const std::filesystem::path& folder);

// The entries of a folder whose names begin with "gateway.sqlite"; unreadable entries skipped.
std::vector<std::filesystem::path> database_files(const std::filesystem::path& folder);

// The template filled with port 9310, channel kasse1, the terminal and the password. Without a
// terminal the channel's terminal line is left out (such a text only completes existing files).
Result<std::string> render_template(const std::optional<std::string>& terminal,
                                    std::uint64_t password);

// The existing text with what the template has and it lacks added, every existing byte kept;
// nullopt when nothing is missing. A till that names channels of its own gets none of the
// template's.
Result<std::optional<std::string>> add_missing(std::string_view existing, std::string_view tmpl);

// Plans into `doc` every key of `src` that `dst` (a table of `doc`) lacks, recursing into tables
// both have; `inside_channels` and `depth` carry the channels rule. Returns whether it added.
bool merge(Document& doc, const toml::table& dst, const toml::table& src, bool inside_channels,
           int depth);

// The text with channels.<channel>.driver.zvt.setup.terminal_id = id added when absent; an
// existing terminal_id is never changed. A non-table on the way is "{} is not a table".
Result<std::string> set_terminal_id(std::string_view text, std::string_view channel,
                                    std::uint64_t id);

// The channels' terminal strings in file order joined by ", "; absent when the text does not
// parse or has no channels table.
std::optional<std::string> terminal_of_config(std::string_view text);

// The channels, in file order, whose driver.zvt.setup has no terminal_id.
Result<std::vector<std::string>> channels_without_id(std::string_view text);

// The port of gateway.listen; 9310 whenever it cannot be read.
std::uint16_t listen_port(std::string_view text);

// The RPC address of each readable file: gateway.listen with an unspecified host made loopback,
// or 127.0.0.1:9310 when the file does not say. Unreadable files are skipped.
std::vector<SocketAddr> listen_addrs(const std::vector<std::filesystem::path>& paths);

// The --terminal text as a canonical socket address, port 20007 when none is given.
Result<std::string> terminal_address(std::string_view text);

// (channel, terminal id) from each probe line "channel\t...\tid"; other lines are skipped.
std::vector<std::pair<std::string, std::uint64_t>> read_probe(std::string_view output);

// The gateway.toml that one run writes.
struct ConfigFile {
  std::filesystem::path path;
  bool backed_up = false;  // this run has copied the file it found to path + ".bak"

  // Backs the file up once per run, then writes path + ".tmp", flushes it and renames it over
  // the file. On failure the old file stays and no temporary file is left.
  Result<void> write(std::string_view text);
};

}  // namespace kestrun::gateway
