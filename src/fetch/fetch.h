// Everything the tool takes from outside, over the network seam (network.h): downloading an
// artifact into a file verified against its SHA-256, and the rule of which locations are taken
// and how often they are tried.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "fetch/network.h"
#include "files/file_ops.h"
#include "util/clock.h"
#include "util/expected.h"
#include "util/sha256.h"

namespace kestrun::fetch {

// Whether the location is taken: "https://..." (remote), "file://PATH" and any text without
// "://" (a local path). Anything else with "://" fails with "{location}: only https:// or a
// local path".
Result<void> check_scheme(std::string_view location);

// The waits between the attempts at a location with "://" (https:// and file:// alike): three
// attempts in all. A plain path gets a single attempt.
inline constexpr std::array<std::chrono::milliseconds, 2> RETRY_WAITS = {
    std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};

// How many attempts the location gets: 3 with "://", else 1.
std::size_t attempts_for(std::string_view location);

// Calls `attempt` (returning a Result) until it succeeds or the location's attempts are used
// up, sleeping through `clock` for the next of RETRY_WAITS after each failure but the last.
// Returns the last call's result.
template <class Attempt>
auto with_retries(std::string_view location, Clock& clock, Attempt&& attempt)
    -> decltype(attempt()) {
  const std::size_t attempts = attempts_for(location);
  auto outcome = attempt();
  for (std::size_t i = 1; i < attempts && !outcome; ++i) {
    clock.sleep(RETRY_WAITS[i - 1]);
    outcome = attempt();
  }
  return outcome;
}

// Makes `destination` a file (through `ops`) whose SHA-256 is `sha256` (hex, any case) and
// returns it with the digest computed on the way (lower-case hex). A destination that already
// has it costs no fetch: it is read through once to tell. The location must pass check_scheme.
// Otherwise the content, opened through `network`, is streamed into "{destination}.part-{pid}"
// while it is digested and renamed into place only once it matches; attempts as with_retries
// makes them, waiting through `clock`. The digest is of the bytes written, so a fresh download
// is not read again. When the content's length is known on opening it, the destination's volume
// must have room for it (files::check_free_space), else the download fails with that message
// before anything is written and is not tried again. `progress`, when given, hears the bytes
// received so far in the current attempt after every piece read.
using Progress = std::function<void(std::uint64_t received)>;
Result<files::Digested> download(files::FileOps& ops, Network& network, std::string_view url,
                                 std::string_view sha256, const std::filesystem::path& destination,
                                 Clock& clock = real_clock(), const Progress& progress = {});

}  // namespace kestrun::fetch
