// The run history: reading with damaged lines skipped, appending by replace within the bounds.
#include "state/history.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <deque>

#include "util/json_reader.h"
#include "util/text.h"

namespace kestrun::state {

namespace fs = std::filesystem;

namespace {

// The lines of the file that hold a JSON object, oldest first, each with its text.
struct Line {
  // Kept beside the parsed run so that append_history can write surviving lines back with their
  // own bytes instead of serialising them again.
  std::string text;
  nlohmann::ordered_json run;
};

// Turns a missing file into an empty list, while other read errors stay errors; append_history
// relies on that difference so as not to replace a history it could not read.
Result<std::vector<Line>> read_lines(files::FileOps& ops, const fs::path& file) {
  auto text = ops.read(file);
  if (!text) {
    if (text.error().not_found) return std::vector<Line>{};
    return fail(text.error().at(file).message());
  }
  std::vector<Line> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // Without a final newline `end` is npos: substr then takes the whole remainder and the next
    // step empties `rest`, so the last line still counts.
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Encoding and depth are checked before the line reaches the parser.
    if (line.empty() || !valid_utf8(line) || too_deep_at(line) != std::string_view::npos) {
      continue;
    }
    // With exceptions off, bad JSON comes back as a discarded value, tested on the next line.
    auto run = nlohmann::ordered_json::parse(line, nullptr, false);
    if (run.is_discarded() || !run.is_object()) continue;
    lines.push_back(Line{std::string(line), std::move(run)});
  }
  return lines;
}

}  // namespace

Result<std::vector<nlohmann::ordered_json>> read_history(files::FileOps& ops,
                                                         const fs::path& file) {
  std::vector<Line> lines = TRY(read_lines(ops, file));
  std::vector<nlohmann::ordered_json> runs;
  runs.reserve(lines.size());
  for (Line& line : lines) runs.push_back(std::move(line.run));
  return runs;
}

Result<void> append_history(files::FileOps& ops, const fs::path& file,
                            const nlohmann::ordered_json& run) {
  std::vector<Line> old = TRY(read_lines(ops, file));
  std::deque<std::string> kept;
  for (Line& line : old) kept.push_back(std::move(line.text));
  // Indent -1 gives a single line, and newlines inside strings are escaped, so one run stays one
  // line. The replace handler puts U+FFFD for invalid UTF-8 where the default would throw.
  kept.push_back(run.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  std::size_t bytes = 0;
  for (const std::string& line : kept) bytes += line.size() + 1;
  // Drops from the old end until both bounds hold; the size test spares the new line even when it
  // alone is too big. With 501 short lines one is dropped.
  while (kept.size() > 1 && (kept.size() > HISTORY_RUNS || bytes > HISTORY_BYTES)) {
    bytes -= kept.front().size() + 1;
    kept.pop_front();
  }
  std::string text;
  text.reserve(bytes);
  for (const std::string& line : kept) {
    text += line;
    text += '\n';
  }
  fs::path temporary = file;
  temporary += ".tmp";
  auto replaced = ops.replace(file, temporary, text);
  if (!replaced) return fail(replaced.error().message());
  return {};
}

// Floors to whole seconds, so 61.5 s after midnight is written as 00:01:01.
std::string history_time(std::chrono::system_clock::time_point time) {
  // fmt's own time_point formatter gives local time: the history's times are UTC.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

}  // namespace kestrun::state
