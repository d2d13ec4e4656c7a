// The command line: parse_args into Opts, and the usage text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deploy/opts.h"
#include "util/expected.h"
#include "util/text.h"

namespace kestrun {

struct ShowUsage {};
struct ShowVersion {};
// --status: what the till holds, read without elevation, lock or manifest.
struct ShowStatus {
  bool json = false;
};
// --history [N]: the newest runs of the till's history, one line each.
struct ShowHistory {
  std::size_t count = 10;
  bool json = false;
};
struct ParseError {
  std::string message;
};
using ParsedArgs = std::variant<Opts, ShowUsage, ShowVersion, ShowStatus, ShowHistory, ParseError>;

// The most runs --history shows, and how many without a number.
inline constexpr std::size_t HISTORY_MOST = 500;
inline constexpr std::size_t HISTORY_DEFAULT = 10;

// Parses the arguments after the program path. Prints nothing but the warning for a retired
// option (on standard error).
ParsedArgs parse_args(const std::vector<std::string>& args);

// The arguments as a history may keep them: walked as parse_args walks them, the value of
// --zvt-password and of --lock-token (a secret of the run that handed over) each become "***",
// in the "--zvt-password X" and the "--zvt-password=X" forms alike.
std::vector<std::string> masked_args(const std::vector<std::string>& args);

// The usage text, without its final newline.
std::string usage();

}  // namespace kestrun
