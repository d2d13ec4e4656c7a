// The command line: parse_args into Opts, and the usage text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deploy/opts.h"
#include "util/expected.h"

namespace kestrun {

struct ShowUsage {};
struct ShowVersion {};
struct ParseError {
  std::string message;
};
using ParseOutcome = std::variant<Opts, ShowUsage, ShowVersion, ParseError>;

// Parses the arguments after the program path. Prints nothing but the warning for a retired
// option (on standard error).
ParseOutcome parse_args(const std::vector<std::string>& args);

// The name as an owned text when it is one of the four components, else the error message.
Result<std::string> component(std::string_view name);

// The 17-line usage text, without its final newline.
std::string usage();

// Unsigned decimal with an optional leading '+', fitting 64 bits; the error is the reason text
// used after "--zvt-password: ".
Result<std::uint64_t> parse_u64(std::string_view text);

}  // namespace kestrun
