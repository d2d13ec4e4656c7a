// The run history: reading with damaged lines skipped, appending by replace within the bounds.
#include "state/history.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <deque>

#include "lock/lock.h"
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

using Json = nlohmann::ordered_json;

std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// How far a line that is too long is shortened at one step: texts to `text_bytes`, lists to
// `list_items` (0: as they are).
struct Shortening {
  std::size_t text_bytes;
  std::size_t list_items;
};
constexpr Shortening SHORTENINGS[] = {{0, 0}, {4096, 64}, {1024, 16}, {256, 8}, {64, 4}};

// The value with every text escaped (keys included) and shortened as `step` says.
Json cleaned(const Json& value, const Shortening& step) {
  if (value.is_string()) {
    const std::string text = escape_controls(value.get_ref<const std::string&>());
    if (step.text_bytes == 0 || text.size() <= step.text_bytes) return text;
    return outside_text(text, step.text_bytes);
  }
  if (value.is_array()) {
    Json out = Json::array();
    const std::size_t n = value.size();
    const bool cut = step.list_items > 0 && n > step.list_items;
    const std::size_t keep = cut ? step.list_items - 1 : n;
    for (std::size_t i = 0; i < keep; ++i) out.push_back(cleaned(value[i], step));
    if (cut) out.push_back(fmt::format("... [{} more entries cut]", n - keep));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      out[escape_controls(key)] = cleaned(member, step);
    }
    return out;
  }
  return value;
}

// Whether a stored line breaks the rules history_line_text keeps: too long, or a control
// character the JSON writer leaves raw (DEL, C1).
bool needs_rewrite(std::string_view line) {
  if (line.size() > HISTORY_LINE_BYTES) return true;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0) {
      return true;
    }
  }
  return false;
}

Result<std::vector<Line>> read_lines(files::FileOps& ops, const fs::path& file) {
  auto text = ops.read(file);
  if (!text) {
    if (text.error().not_found) return std::vector<Line>{};
    return fail(text.error());
  }
  std::vector<Line> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || !valid_utf8(line) || too_deep_at(line) != std::string_view::npos) {
      continue;
    }
    auto run = nlohmann::ordered_json::parse(line, nullptr, false);
    if (run.is_discarded() || !run.is_object()) continue;
    std::string kept = needs_rewrite(line) ? history_line_text(run) : std::string(line);
    lines.push_back(Line{std::move(kept), std::move(run)});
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

namespace {

// The append itself, its caller holding the history's own lock.
Result<void> append_locked(files::FileOps& ops, const fs::path& file,
                           const nlohmann::ordered_json& run) {
  std::vector<Line> old = TRY(read_lines(ops, file));
  std::deque<std::string> kept;
  for (Line& line : old) kept.push_back(std::move(line.text));
  kept.push_back(history_line_text(run));
  std::size_t bytes = 0;
  for (const std::string& line : kept) bytes += line.size() + 1;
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

// The history's lock: held for milliseconds, so a holder alive and still holding it after a
// minute has hung; one whose pid has ended is taken over at once.
const lock::Settings HISTORY_LOCK = [] {
  lock::Settings settings;
  settings.heartbeat = std::chrono::seconds(10);
  settings.stale_after = std::chrono::seconds(60);
  return settings;
}();
constexpr std::chrono::milliseconds HISTORY_POLL{50};

}  // namespace

Result<void> append_history(files::FileOps& ops, const fs::path& file,
                            const nlohmann::ordered_json& run) {
  return append_history(ops, file, run, real_clock());
}

Result<void> append_history(files::FileOps& ops, const fs::path& file,
                            const nlohmann::ordered_json& run, Clock& clock) {
  fs::path guard_file = file;
  guard_file += ".lock";
  const auto deadline = clock.monotonic() + HISTORY_WAIT;
  for (;;) {
    auto guard = lock::Lock::acquire(ops, guard_file, clock.wall(), HISTORY_LOCK);
    if (guard) return append_locked(ops, file, run);
    if (guard.error().kind != lock::LockError::Kind::Busy || clock.monotonic() >= deadline) {
      return fail(fmt::format("{}: {}", display(file), guard.error().message));
    }
    clock.sleep(HISTORY_POLL);
  }
}

std::string history_line_text(const Json& run) {
  for (const Shortening& step : SHORTENINGS) {
    std::string text = compact_json(cleaned(run, step));
    if (text.size() <= HISTORY_LINE_BYTES) return text;
  }
  const std::size_t whole = compact_json(cleaned(run, SHORTENINGS[0])).size();
  Json out = Json::object();
  if (run.is_object()) {
    for (const char* key : {"start", "end", "deployer", "exit"}) {
      if (!run.contains(key)) continue;
      const Json& value = run[key];
      if (value.is_string() || value.is_number() || value.is_boolean()) {
        out[key] = cleaned(value, SHORTENINGS[std::size(SHORTENINGS) - 1]);
      }
    }
  }
  out["cut"] = fmt::format("the run's line held {} bytes, more than the {} a history line holds",
                           whole, HISTORY_LINE_BYTES);
  return compact_json(out);
}

// Floors to whole seconds, so 61.5 s after midnight is written as 00:01:01.
std::string history_time(std::chrono::system_clock::time_point time) {
  // fmt's own time_point formatter gives local time: the history's times are UTC.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

}  // namespace kestrun::state
