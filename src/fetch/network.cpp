// The machine's own network (the HTTPS client and local files through the files seam), and
// reading what a location holds to its end.
#include "fetch/network.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun::fetch {

// Opens a location as a Reader, either over HTTPS or over a local file, and drains readers into
// callbacks or strings. The text helpers build on one another: read_whole calls read_prefix, which
// opens the location and collects the pieces read_to_end passes on, and then checks size and
// encoding. Readers report a bare cause, and the location or path is put in front of it here or in
// https::get.
Reader::~Reader() = default;

namespace {

class FileReader final : public Reader {
 public:
  explicit FileReader(std::unique_ptr<files::InFile> file) : file_(std::move(file)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    auto n = file_->read(buffer);
    if (!n) return fail(n.error().text);
    return *n;
  }
  std::optional<std::uint64_t> length() const override { return file_->size(); }

 private:
  std::unique_ptr<files::InFile> file_;
};

}  // namespace

Result<std::unique_ptr<Reader>> RealNetwork::open(std::string_view location) {
  if (location.starts_with("https://")) return https::get(location, https_);
  std::string_view path = location;
  if (path.starts_with("file://")) path.remove_prefix(7);
  auto file = files_.open(path_from_utf8(path));
  if (!file) return fail(fmt::format("{}: {}", path, file.error().text));
  return std::make_unique<FileReader>(std::move(*file));
}

Result<std::unique_ptr<Reader>> RealNetwork::open_from(std::string_view location,
                                                       const Range& range) {
  if (location.starts_with("https://")) return https::get(location, https_, &range);
  return open(location);
}

Result<void> read_to_end(Reader& reader, std::string_view location,
                         const std::function<Result<void>(std::string_view)>& piece,
                         std::uint64_t limit) {
  std::vector<char> buffer(65536);
  std::uint64_t taken = 0;
  while (taken < limit) {
    // Capping the request at what is left keeps the total from passing the limit: with 65537, a
    // full first read of 65536 is followed by a request for 1 byte. The loop condition keeps this
    // above zero, so a read of 0 can only mean the end.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - taken));
    auto n = reader.read(std::span(buffer.data(), want));
    if (!n) return fail(fmt::format("{}: {}", location, n.error()));
    if (*n == 0) return {};
    taken += *n;
    TRY(piece(std::string_view(buffer.data(), *n)));
  }
  return {};
}

Result<std::string> read_prefix(Network& network, const std::string& location,
                                std::size_t max_bytes) {
  auto reader = TRY(network.open(location));
  std::string text;
  // Adding 1 to the largest size_t could wrap to 0 and read nothing, so that value becomes the
  // largest 64-bit limit instead; 10 becomes 11.
  const std::uint64_t limit = max_bytes == std::numeric_limits<std::size_t>::max()
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : std::uint64_t{max_bytes} + 1;
  TRY(read_to_end(
      *reader, location,
      [&](std::string_view piece) -> Result<void> {
        text.append(piece);
        return {};
      },
      limit));
  return text;
}

Result<std::string> read_whole(Network& network, const std::string& location,
                               std::size_t max_bytes) {
  std::string text = TRY(read_prefix(network, location, max_bytes));
  // Size is checked before encoding, because a text cut at the limit may end inside a character
  // and would be reported as invalid UTF-8.
  if (text.size() > max_bytes) {
    return fail(fmt::format("{}: more than {} bytes", location, max_bytes));
  }
  return utf8_text(std::move(text), location);
}

Result<std::string> utf8_text(std::string text, std::string_view location) {
  if (!valid_utf8(text)) {
    return fail(fmt::format("{}: stream did not contain valid UTF-8", location));
  }
  return text;
}

}  // namespace kestrun::fetch
