// The text of gateway.toml: the template, reading values out of it, completing a file a person
// edited without rewriting a byte of it, pinning terminal ids, and the probe's output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_ops.h"
#include "gateway/layout.h"
#include "util/expected.h"
#include "util/socket_addr.h"

namespace kestrun::gateway {

// The text of a new gateway.toml before its placeholders are filled.
extern const std::string_view TEMPLATE;

// 127.0.0.1:9310
SocketAddr default_rpc_addr();

// The template filled with port 9310, channel kasse1, the terminal and the password. Without a
// terminal the channel's terminal line is left out (such a text only completes existing files).
Result<std::string> render_template(const std::optional<std::string>& terminal,
                                    std::uint64_t password);

// The existing text with what the template has and it lacks added, every existing byte kept;
// nullopt when nothing is missing. A till that names channels of its own gets none of the
// template's.
Result<std::optional<std::string>> add_missing(std::string_view existing, std::string_view tmpl);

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
std::vector<SocketAddr> listen_addrs(files::FileOps& ops,
                                     const std::vector<std::filesystem::path>& paths);

// The --terminal text as a canonical socket address, port 20007 when none is given.
Result<std::string> terminal_address(std::string_view text);

// (channel, terminal id) from each probe line "channel\t...\tid"; other lines are skipped.
std::vector<std::pair<std::string, std::uint64_t>> read_probe(std::string_view output);

}  // namespace kestrun::gateway
