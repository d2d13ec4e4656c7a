// The machine's own network (the HTTPS client and local files through the files seam), and
// reading what a location holds to its end.
#include "fetch/network.h"

#include <vector>

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun::fetch {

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

Result<void> read_to_end(Reader& reader, std::string_view location,
                         const std::function<Result<void>(std::string_view)>& piece) {
  std::vector<char> buffer(65536);
  while (true) {
    auto n = reader.read(buffer);
    if (!n) return fail(fmt::format("{}: {}", location, n.error()));
    if (*n == 0) return {};
    TRY(piece(std::string_view(buffer.data(), *n)));
  }
}

Result<std::string> read_whole(Network& network, const std::string& location,
                               std::size_t max_bytes) {
  auto reader = TRY(network.open(location));
  std::string text;
  TRY(read_to_end(*reader, location, [&](std::string_view piece) -> Result<void> {
    text.append(piece);
    if (text.size() > max_bytes) {
      return fail(fmt::format("{}: more than {} bytes", location, max_bytes));
    }
    return {};
  }));
  if (!valid_utf8(text)) {
    return fail(fmt::format("{}: stream did not contain valid UTF-8", location));
  }
  return text;
}

}  // namespace kestrun::fetch
