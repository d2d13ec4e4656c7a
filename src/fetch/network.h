// The network half of the tool's one seam to the machine: every location a run reads (the
// manifest, its signature file, the artifacts) is opened through a Network, so that tests can
// serve locations from memory and count or fail each fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fetch/https.h"
#include "fetch/reader.h"
#include "files/file_ops.h"
#include "util/expected.h"

namespace kestrun::fetch {

class Network {
 public:
  virtual ~Network() = default;
  // The content behind a location that passed check_scheme: "https://..." is fetched with one
  // GET (a status outside 200-299 is a failure); "file://PATH" and any other text are read as a
  // local path. Errors: "{location}: {cause}" for https://, "{path}: {cause}" for a local path.
  virtual Result<std::unique_ptr<Reader>> open(std::string_view location) = 0;
  // The content from range.offset on, where the location can serve a part of it and its
  // validator is still range.if_range; otherwise whatever the location answers instead (the
  // whole content, or a reader past_end()), which the reader's start() tells. Errors as open's.
  // A network that serves no ranges opens the whole content.
  virtual Result<std::unique_ptr<Reader>> open_from(std::string_view location, const Range& range) {
    (void)range;
    return open(location);
  }
};

// The machine's own network: https:// through the HTTPS client with the options it was made
// with (the product's time limit and the system's authorities unless a test says otherwise),
// local paths through `files`, which must outlive it and every reader it hands out.
class RealNetwork final : public Network {
 public:
  explicit RealNetwork(files::FileOps& files, https::Options https = {})
      : files_(files), https_(std::move(https)) {}

  Result<std::unique_ptr<Reader>> open(std::string_view location) override;
  // A part of an https:// location; a local path is opened whole (it is read again from the
  // start, which costs no line).
  Result<std::unique_ptr<Reader>> open_from(std::string_view location, const Range& range) override;

 private:
  files::FileOps& files_;
  https::Options https_;
};

// Reads `reader` to its end, or until `limit` bytes were read (no more is asked for), handing
// each piece to `piece` in order; a failed read is "{location}: {cause}", a failure of `piece` is
// returned as it is.
Result<void> read_to_end(Reader& reader, std::string_view location,
                         const std::function<Result<void>(std::string_view)>& piece,
                         std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// The content behind a location, opened through `network`, up to `max_bytes` + 1 bytes: a text
// one byte longer than the limit tells the caller the content is larger, and no more of it is
// read. One attempt.
Result<std::string> read_prefix(Network& network, const std::string& location,
                                std::size_t max_bytes);

// The whole text behind a location, opened through `network`, which must be UTF-8 and at most
// `max_bytes` long ("{location}: more than {max_bytes} bytes"); one attempt.
Result<std::string> read_whole(Network& network, const std::string& location,
                               std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The text read from a location, when it is UTF-8; else "{location}: stream did not contain
// valid UTF-8".
Result<std::string> utf8_text(std::string text, std::string_view location);

}  // namespace kestrun::fetch
