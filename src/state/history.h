// The run history: one JSON line per run in the deploy folder, the newest last, kept to a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "files/file_ops.h"
#include "util/clock.h"
#include "util/expected.h"

namespace kestrun::state {

// The history keeps the newest runs that fit both bounds. A line holds at most
// HISTORY_LINE_BYTES (its newline not counted), so that one run, whatever texts from outside its
// report carries, never pushes the others out: 64 such lines fit in HISTORY_BYTES, and runs of
// the usual size (a few KiB at most) fill HISTORY_RUNS first.
inline constexpr std::size_t HISTORY_RUNS = 500;
inline constexpr std::size_t HISTORY_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t HISTORY_LINE_BYTES = 16 * 1024;

// The runs the file holds, oldest first: every line that is a JSON object. A damaged line (not
// UTF-8, not JSON, not an object, nested too deep) is skipped, never an error; a missing file is
// no runs. Only a file that cannot be read is "{path}: {reason}".
Result<std::vector<nlohmann::ordered_json>> read_history(files::FileOps& ops,
                                                         const std::filesystem::path& file);

// How long an append waits for another process's append to end before it gives up.
inline constexpr std::chrono::seconds HISTORY_WAIT{20};

// Adds `run` as the newest line: reads the file (damaged lines dropped), appends, keeps the
// newest HISTORY_RUNS lines whose bytes (newlines counted) stay within HISTORY_BYTES (the new
// line always), and writes the whole through "{name}.tmp" and a rename (FileOps::replace: the
// new file on disk before it takes the name), so that the file is always the old or the new
// history whole. Each line is history_line_text of its run; a line an older kestrun wrote is
// rewritten so only where it breaks that rule (too long, or a control character held raw).
// Appends exclude each other through "{name}.lock", a run lock of its own (its holder's pid
// judged as the run lock's is), whether or not the caller holds the run lock: a run refused
// without the run lock appends beside the run that holds it, and neither line is lost. An
// append waits for another's at most HISTORY_WAIT on `clock`, then fails saying who holds it.
Result<void> append_history(files::FileOps& ops, const std::filesystem::path& file,
                            const nlohmann::ordered_json& run, Clock& clock);
Result<void> append_history(files::FileOps& ops, const std::filesystem::path& file,
                            const nlohmann::ordered_json& run);

// The line the history stores for a run: compact JSON in which every text has its control
// characters escaped (escape_controls), at most HISTORY_LINE_BYTES long. A run whose line would
// be longer has its longest texts cut (marked as outside_text marks them) and its longest lists
// shortened (the last entry kept saying how many were left out), step by step until it fits;
// if none does, the line keeps only the run's start, end, deployer and exit and a "cut" member
// saying how long the whole was.
std::string history_line_text(const nlohmann::ordered_json& run);

// A time as the history writes it: "2026-12-16T14:05:09Z" (UTC, whole seconds).
std::string history_time(std::chrono::system_clock::time_point time);

}  // namespace kestrun::state
