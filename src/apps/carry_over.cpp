// Carrying a running release's extra files over into a new release.
#include "apps/carry_over.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun::apps {

namespace fs = std::filesystem;

OsResult<void> copy_tree(files::FileOps& ops, const fs::path& from, const fs::path& to,
                         std::vector<fs::path>& links) {
  const files::Status status = TRY(ops.status(from));
  switch (status.kind) {
    case files::Kind::Link:
      // A link the till user made could point anywhere on the machine; copying through it as
      // administrator would read what the user may not.
      links.push_back(from);
      return {};
    case files::Kind::Folder: {
      TRY(ops.create_directories(to));
      const std::vector<files::Entry> entries = TRY(ops.list(from));
      for (const files::Entry& entry : entries) {
        TRY(copy_tree(ops, entry.path, to / entry.path.filename(), links));
      }
      return {};
    }
    case files::Kind::File:
    case files::Kind::Missing:  // the copy says what is missing
      break;
  }
  if (auto done = ops.copy(from, to); !done) return std::unexpected(std::move(done).error());
  return {};
}

Result<std::vector<std::string>> carry_over(files::FileOps& ops, const fs::path& running,
                                            const fs::path& release) {
  std::vector<std::string> notes;
  auto entries = ops.list(running);
  if (!entries) {
    auto there = ops.exists(running);
    const bool missing = entries.error().not_found || (there && !*there);
    if (missing) return notes;
    return fail(entries.error().at(running).message());
  }
  std::vector<fs::path> links;
  for (const files::Entry& entry : *entries) {
    const fs::path name = entry.path.filename();
    if (name == path_from_utf8(VENV)) continue;
    // Anything of that name in the release, even a dangling link, is the release's own.
    auto taken = ops.exists(release / name);
    if (!taken) return fail(taken.error().at(release / name).message());
    if (*taken) continue;
    if (auto done = copy_tree(ops, entry.path, release / name, links); !done) {
      return fail(done.error().at(entry.path).message());
    }
  }
  for (const fs::path& link : links) {
    notes.push_back(fmt::format("not carried over: {} is a link", display(link)));
  }
  return notes;
}

}  // namespace kestrun::apps
