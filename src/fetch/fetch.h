// Everything the tool takes from outside: opening an https:// URL or a local file for reading,
// and downloading an artifact into a file verified against its SHA-256.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "util/expected.h"
#include "util/sha256.h"

namespace kestrun::fetch {

// The whole content behind a location, read in pieces.
class Reader {
 public:
  virtual ~Reader();
  // Up to buffer.size() bytes; 0 at the end. An error is the cause alone (the caller names the
  // location in front of it).
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// "https://..." is fetched with one GET (600 s for the whole request, body included; a status
// outside 200-299 is a failure); "file://PATH" and any other text are opened as a local path.
// Callers check the scheme first. Errors: "{location}: {cause}" or "{path}: {cause}".
Result<std::unique_ptr<Reader>> open(std::string_view location);

// Makes `destination` a file whose SHA-256 is `sha256` (hex, any case). A destination that
// already has it costs no fetch. Otherwise the content is streamed into "{destination}.part-{pid}"
// while it is digested and renamed into place only once it matches; a remote location gets up to
// three attempts, 2 s and then 4 s apart, a local one a single attempt.
Result<void> download(std::string_view url, std::string_view sha256,
                      const std::filesystem::path& destination);

// The same, waiting between attempts through `wait` (tests record the waits instead of
// sleeping through them).
using Wait = std::function<void(std::chrono::milliseconds)>;
Result<void> download(std::string_view url, std::string_view sha256,
                      const std::filesystem::path& destination, const Wait& wait);

}  // namespace kestrun::fetch
