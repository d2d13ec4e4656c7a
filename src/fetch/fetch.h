// Everything the tool takes from outside, over the network seam (network.h): downloading an
// artifact into a file verified against its SHA-256, and the rule of which locations are taken
// and how often they are tried.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "fetch/network.h"
#include "fetch/rate_cap.h"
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

// Calls `attempt` until its outcome is true (a Result: it succeeded) or the location's attempts
// are used up, sleeping through `clock` for the next of RETRY_WAITS after each other outcome but
// the last. Returns the last call's outcome.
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

// What a download has of the content so far: `bytes` in all, of which `resumed` were kept from
// an earlier attempt or run.
struct Received {
  std::uint64_t bytes = 0;
  std::uint64_t resumed = 0;
  // The content's whole size when the manifest or the server tells it.
  std::optional<std::uint64_t> total;
};
using Progress = std::function<void(const Received&)>;

// Where a download of `destination` whose digest is `sha256` keeps what it has so far, in the
// destination's folder: the partial file "{destination}.part-{first 16 hex digits}" (named by
// the digest, so that every attempt and every run of the same artifact finds it), the server's
// validator for it ("{partial}.validator"), and the copy a resumed attempt grows
// ("{partial}.next").
struct PartialFiles {
  std::filesystem::path file;
  std::filesystem::path validator;
  std::filesystem::path next;
};
PartialFiles partial_files(const std::filesystem::path& destination, std::string_view sha256);

// What the manifest says of an artifact's bytes: their SHA-256 (hex, any case) and, when it gives
// it, their number. A download reads at most size + 1 bytes of a body (the last one tells it the
// server sent more), and without a size at most `bound` + 1. A digest alone converts to one, for
// an artifact without a size.
struct Content {
  std::string sha256;
  std::optional<std::uint64_t> size;
  std::uint64_t bound = settings::MAX_ARTIFACT_BYTES;

  template <class Text>
  requires std::convertible_to<const Text&, std::string_view> Content(
      const Text& digest, std::optional<std::uint64_t> bytes = std::nullopt)
      : sha256(std::string_view(digest)), size(bytes) {}

  // The most bytes the content may have: its size, else the bound.
  std::uint64_t most() const { return size.value_or(bound); }
};

// Makes `destination` a file (through `ops`) whose SHA-256 is `content.sha256` and
// returns it with the digest computed on the way (lower-case hex). A destination that already
// has it costs no fetch: it is read through once to tell. The location must pass check_scheme.
// Otherwise the content, opened through `network`, is streamed into the partial file while it is
// digested and renamed into place only once the whole matches; attempts as with_retries makes
// them, waiting through `clock`. The digest is of the bytes written, so a fresh download is not
// read again.
//
// A partial file left by an earlier attempt or run, with the validator the server gave for it,
// is continued: the rest is asked for from its length on, If-Range that validator, and the
// partial's bytes are digested and copied ahead of the rest (the seam writes no appends). An
// answer with the whole content (a changed validator, a server without ranges), one past the
// content's end, or a part that starts or totals otherwise starts again from zero. A cut body
// keeps what arrived for the next attempt; a whole that does not match removes the partial and
// its validator, so the next attempt starts from zero. A location with no validator is not
// continued, so a cut body's partial is removed at once. Local paths are read whole again.
//
// The content's bound (Content::most) holds for the whole: a body that would take it past the
// bound fails, "{url}: the server sent more than the manifest's {size} bytes" (without a size
// "{url}: the server sent more than {bound} bytes, the most this build reads of an artifact
// without a size"), a length announced on opening that is not the size (or without one, more
// than the bound) fails before any byte is read ("{url}: {n} bytes announced, the manifest says
// {size}"; "{url}: {n} bytes announced, more than the {bound} this build reads of an artifact
// without a size"), and a partial longer than the bound is not continued. Both remove the
// partial: what is kept is only ever a prefix the next attempt may continue.
//
// The destination's volume must have room for the content's size when the manifest gives one
// (asked before the location is opened), else for the length the body announces and a resumed
// partial's copy (files::check_free_space); without room the download fails with that message
// before anything is written and is not tried again. `progress`, when given, hears
// what the current attempt has after every piece read. `cap`, when given, holds the reading to
// its rate. `was_cached`, when given, learns whether the destination already had the content.
Result<files::Digested> download(files::FileOps& ops, Network& network, std::string_view url,
                                 const Content& content, const std::filesystem::path& destination,
                                 Clock& clock, const Progress& progress = {},
                                 RateCap* cap = nullptr, bool* was_cached = nullptr);

// Removes the partial downloads in `folder` and what is kept beside them: files (never links or
// folders) named as partial_files names them (".part-" and hex digits at the end, or before
// ".validator" or ".next"), except those of the partial `keep` names (its file and the ones
// beside it). Failures are left for a later run.
void remove_partials(files::FileOps& ops, const std::filesystem::path& folder,
                     const std::filesystem::path& keep = {});

}  // namespace kestrun::fetch
