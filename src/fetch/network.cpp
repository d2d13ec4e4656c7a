// The machine's own network: the HTTPS client and local files through the files seam.
#include "fetch/network.h"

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

}  // namespace kestrun::fetch
