// The command line: parse_args into Opts, and the usage text.
#pragma once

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
struct ParseError {
  std::string message;
};
using ParseOutcome = std::variant<Opts, ShowUsage, ShowVersion, ParseError>;

// Parses the arguments after the program path. Prints nothing but the warning for a retired
// option (on standard error).
ParseOutcome parse_args(const std::vector<std::string>& args);

// The 17-line usage text, without its final newline.
std::string usage();

}  // namespace kestrun
