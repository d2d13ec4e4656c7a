// extract: every entry of a ZIP archive copied out in pieces of up to 256 KiB.
#include "files/extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "files/zip.h"
#include "util/path_error.h"
#include "util/text.h"

namespace kestrun::files {

namespace fs = std::filesystem;

namespace {
// Large enough that a big entry takes few trips through the system (a stored one is read
// straight into it), small beside the memory a run may use.
constexpr std::size_t PIECE = 256 * 1024;
}  // namespace

Result<std::vector<fs::path>> extract(FileOps& ops, const fs::path& archive,
                                      const fs::path& destination) {
  auto file = ops.open(archive);
  if (!file) return fail(file.error());
  return extract(ops, std::move(*file), archive, destination);
}

Result<std::vector<fs::path>> extract(FileOps& ops, std::unique_ptr<InFile> file,
                                      const fs::path& archive, const fs::path& destination) {
  auto against = [&](std::string_view reason) { return fail(path_error(archive, reason)); };
  auto reader = ZipReader::open(std::move(file));
  if (!reader) return against(reader.error());
  TRY(check_free_space(ops, destination, reader->total_size()));

  std::vector<fs::path> written;
  // No larger than all the archive holds: a small release needs no large buffer.
  const std::size_t piece_size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(reader->total_size(), 1, PIECE));
  const std::unique_ptr<char[]> piece(new char[piece_size]);
  while (true) {
    auto next = reader->next();
    if (!next) return against(next.error());
    if (!*next) break;
    const ZipEntry& entry = **next;
    auto contents = reader->open_entry(entry);
    if (!contents) return against(contents.error());
    auto enclosed = enclosed_name(entry.name);
    // A file whose name comes down to nothing would be written as the destination itself.
    // The name is shown in its quoted form: it comes from a hostile archive, and its control
    // characters (a NUL, terminal escapes) must not reach the operator's terminal as they are.
    if (!enclosed || (!entry.folder && enclosed->empty())) {
      return against(fmt::format("unsafe entry {}", quoted_form(entry.name)));
    }
    fs::path out = destination / *enclosed;
    if (entry.folder) {
      if (auto made = ops.create_directories(out); !made) {
        return fail(made.error().at(archive).message());
      }
      continue;
    }
    if (auto made = ops.create_directories(out.parent_path()); !made) {
      return fail(made.error().at(archive).message());
    }
    auto output = ops.create(out);
    if (!output) return fail(output.error());
    while (true) {
      auto n = contents->read(std::span<char>(piece.get(), piece_size));
      if (!n) return against(n.error());
      if (*n == 0) break;
      auto w = (*output)->write(std::string_view(piece.get(), *n));
      if (!w) return fail(w.error().at(archive).message());
    }
    auto closed = (*output)->close();
    if (!closed) return fail(closed.error().at(archive).message());
    written.push_back(std::move(out));
  }
  return written;
}

}  // namespace kestrun::files
