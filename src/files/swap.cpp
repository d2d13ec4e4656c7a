// swap_in and clear_old.
#include "files/swap.h"

#include <chrono>

#include <fmt/format.h>

#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::files {

namespace fs = std::filesystem;

namespace {

// Appends to the last name itself, where operator/ would make a child: "app.exe" with ".new" gives
// "app.exe.new" in the same folder.
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += path_from_utf8(suffix);
  return out;
}

// True for empty text as well; clear_old asks for a name longer than the stem first, so `old`
// itself is not taken for a leftover.
bool digits_only(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<void> clear_old(const fs::path& old) { return clear_old(old, real_file_ops(), real_clock()); }

Result<void> clear_old(const fs::path& old, FileOps& ops, Clock& clock) {
  if (old.has_parent_path() && old.has_filename()) {
    std::string stem = display(old.filename());
    // The sweep is best effort: a folder that cannot be listed, or a leftover that cannot be
    // removed, does not fail the call. Only the name `old` has to become free.
    if (auto entries = ops.list(old.parent_path())) {
      for (const Entry& entry : *entries) {
        std::string name = display(entry.path.filename());
        // With the stem "app.exe.old", "app.exe.old1700000000" is removed, while "app.exe.old.bak"
        // stays.
        if (name.size() > stem.size() && name.starts_with(stem) &&
            digits_only(std::string_view(name).substr(stem.size()))) {
          (void)ops.remove_tree(entry.path);
        }
      }
    }
  }
  (void)ops.remove_tree(old);
  auto still = ops.exists(old);
  // The removal's own result is ignored and the name is looked up instead. When the lookup fails,
  // the name counts as taken and the rename is tried.
  if (!still || *still) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       clock.wall().time_since_epoch())
                       .count();
    // The new name is the old one followed by digits, the form the sweep above matches, so a later
    // call tries to delete it again.
    auto renamed = ops.rename(old, with_suffix(old, std::to_string(seconds)));
    if (!renamed) return fail(renamed.error().at(old).message());
  }
  return {};
}

Result<Swapped> swap_in(const fs::path& source, const fs::path& destination,
                        std::string_view sha256) {
  return swap_in(source, destination, sha256, real_file_ops(), real_clock());
}

Result<Swapped> swap_in(const fs::path& source, const fs::path& destination,
                        std::string_view sha256, FileOps& ops, Clock& clock) {
  // The source is hashed before anything is written, so a wrong digest ends here with no folder or
  // copy made.
  std::string got = TRY(sha256_of(ops, source));
  if (!digests_equal(got, sha256)) {
    return fail(fmt::format("{}: sha256 is {}, expected {}; nothing installed", display(source),
                            got, sha256));
  }
  return swap_in(Digested{source, std::string(sha256)}, destination, ops, clock);
}

Result<Swapped> swap_in(const Digested& digested, const fs::path& destination, FileOps& ops,
                        Clock& clock) {
  const fs::path& source = digested.path;
  const std::string& sha256 = digested.sha256;
  auto present = ops.exists(destination);
  if (!present) return fail(present.error().at(destination).message());
  bool had_destination = *present;
  if (had_destination) {
    std::string current = TRY(sha256_of(ops, destination));
    // Returns before the parent folder, ".new" or ".old" is touched, so repeating a finished
    // install leaves an earlier ".old" in place.
    if (digests_equal(current, sha256)) return Swapped::Same;
  }

  if (destination.has_parent_path()) {
    auto made = ops.create_directories(destination.parent_path());
    if (!made) {
      return fail(made.error().at(destination.parent_path()).message());
    }
  }

  // Both names lie in the destination's own folder, so the renames below never have to move data
  // to another volume. A ".new" left over from before is removed first.
  const fs::path fresh = with_suffix(destination, ".new");
  const fs::path old = with_suffix(destination, ".old");
  (void)ops.remove(fresh);

  auto copied = ops.copy_synced(source, fresh);
  if (!copied) {
    (void)ops.remove(fresh);
    return fail(copied.error().at(fresh).message());
  }
  // The source is not read again; the copy is, so that only a whole copy is renamed into place.
  auto copy_digest = sha256_of(ops, fresh);
  if (!copy_digest) {
    (void)ops.remove(fresh);
    return fail(copy_digest.error());
  }
  if (!digests_equal(*copy_digest, sha256)) {
    (void)ops.remove(fresh);
    return fail(fmt::format("{}: the copy hashes to {}, expected {}; nothing installed",
                            display(fresh), *copy_digest, sha256));
  }

  // With nothing to keep, one rename is enough, and an ".old" from an earlier exchange is left
  // alone.
  if (!had_destination) {
    auto moved = ops.rename(fresh, destination);
    if (!moved) {
      (void)ops.remove(fresh);
      return fail(moved.error().at(destination).message());
    }
    return Swapped::Added;
  }

  // Done only once the new copy is verified: a failed copy must not cost the ".old" kept from the
  // last exchange.
  auto cleared = clear_old(old, ops, clock);
  if (!cleared) {
    (void)ops.remove(fresh);
    return fail(cleared.error());
  }
  // From here until the next rename succeeds, nothing stands at the destination and the previous
  // file exists only as ".old".
  auto kept = ops.rename(destination, old);
  if (!kept) {
    (void)ops.remove(fresh);
    return fail(kept.error().at(destination).message());
  }
  auto moved = ops.rename(fresh, destination);
  if (moved) return Swapped::Replaced;

  // The first error is put into words before the way back is tried, so both messages below can
  // report why the exchange failed. Even a successful return of the previous file is a failure to
  // the caller.
  const std::string first = moved.error().at(destination).message();
  auto back = ops.rename(old, destination);
  (void)ops.remove(fresh);
  if (back) return fail(fmt::format("{}; the previous file is back", first));
  return fail(fmt::format("{}; putting the previous file back failed too ({}), it is at {}", first,
                          back.error().text, display(old)));
}

}  // namespace kestrun::files
