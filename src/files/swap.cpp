// swap_in and clear_old.
#include "files/swap.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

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

fs::path old_of(const fs::path& path) { return with_suffix(path, ".old"); }

std::string put_back_failed(std::string_view failure, std::string_view what,
                            std::string_view reason, const fs::path& old) {
  return fmt::format("{}; putting the previous {} back failed too ({}), it is at {}", failure, what,
                     reason, display(old));
}

Result<void> put_back(FileOps& ops, const fs::path& live, std::string_view failure) {
  const fs::path old = old_of(live);
  if (auto back = ops.rename(old, live); !back) {
    return fail(put_back_failed(failure, "one", back.error().text, old));
  }
  return fail(fmt::format("{}; the previous {} is back", failure, display(live)));
}

Result<void> clear_old(const fs::path& old, FileOps& ops, Clock& clock) {
  if (old.has_parent_path() && old.has_filename()) {
    std::string stem = display(old.filename());
    if (auto entries = ops.list(old.parent_path())) {
      for (const DirEntry& entry : *entries) {
        std::string name = display(entry.path.filename());
        if (name.size() > stem.size() && name.starts_with(stem) &&
            digits_only(std::string_view(name).substr(stem.size()))) {
          (void)ops.remove_tree(entry.path);
        }
      }
    }
  }
  (void)ops.remove_tree(old);
  auto still = ops.exists(old);
  if (!still || *still) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
    auto renamed = ops.rename(old, with_suffix(old, std::to_string(seconds)));
    if (!renamed) return fail(renamed.error());
  }
  return {};
}

namespace {

// The names a swap of `destination` uses beside it.
struct SwapNames {
  fs::path destination;
  fs::path fresh;  // "{destination}.new", the copy
  fs::path old;    // "{destination}.old", the previous file once replaced
};

SwapNames names_of(const fs::path& destination) {
  return {destination, with_suffix(destination, ".new"), old_of(destination)};
}

// Looks at the destination before a copy: nothing (the swap goes on; `had` says whether a file
// was there), or Same when it already has the digest. Its folder is made when missing, and a
// leftover copy of an interrupted run removed.
Result<std::optional<Swapped>> look_at(FileOps& ops, const SwapNames& names,
                                       std::string_view sha256, bool& had) {
  const fs::path& destination = names.destination;
  had = TRY(ops.exists(destination));
  if (had) {
    std::string current = TRY(sha256_of(ops, destination));
    if (digests_equal(current, sha256)) return Swapped::Same;
  }
  if (destination.has_parent_path()) {
    TRY(ops.create_directories(destination.parent_path()));
  }
  (void)ops.remove(names.fresh);
  return std::nullopt;
}

Result<void> copy_hashes_to(FileOps& ops, const SwapNames& names, std::string_view got,
                            std::string_view sha256) {
  if (digests_equal(got, sha256)) return {};
  (void)ops.remove(names.fresh);
  return fail(fmt::format("{}: the copy hashes to {}, expected {}; nothing installed",
                          display(names.fresh), got, sha256));
}

// Copies the open source into the fresh copy, flushed, digesting every byte as it is written:
// the digest of what the copy holds. A failure removes the copy; it names the source when
// reading failed and the copy otherwise.
Result<std::string> copy_digested(FileOps& ops, InFile& source, const fs::path& from,
                                  const fs::path& fresh) {
  auto out = ops.create(fresh);
  if (!out) return fail(out.error());
  constexpr std::uint64_t COPY_PIECE = 256 * 1024;
  Sha256 sha;
  auto copied = read_pieces(source, Reading::FromTheStart, from,
                            std::clamp<std::uint64_t>(source.size(), 1, COPY_PIECE),
                            [&](std::string_view piece) -> Result<void> {
                              sha.update(piece);
                              if (auto w = (*out)->write(piece); !w)
                                return fail(w.error().at(fresh));
                              return {};
                            });
  if (copied) {
    auto done = (*out)->sync();
    if (done) done = (*out)->close();
    if (!done) copied = fail(done.error().at(fresh));
  }
  if (!copied) {
    (void)(*out)->close();
    out->reset();
    (void)ops.remove(fresh);
    return std::unexpected(std::move(copied).error());
  }
  return hex(sha.finish());
}

// The renames that put the verified copy in place (steps 7 and 8): the copy is removed again on
// every failure.
Result<Swapped> exchange(FileOps& ops, Clock& clock, const SwapNames& names, bool had) {
  const fs::path& destination = names.destination;
  if (!had) {
    auto moved = ops.rename(names.fresh, destination);
    if (!moved) {
      (void)ops.remove(names.fresh);
      return fail(moved.error().at(destination).message());
    }
    return Swapped::Added;
  }
  auto cleared = clear_old(names.old, ops, clock);
  if (!cleared) {
    (void)ops.remove(names.fresh);
    return fail(cleared.error());
  }
  auto kept = ops.rename(destination, names.old);
  if (!kept) {
    (void)ops.remove(names.fresh);
    return fail(kept.error());
  }
  auto moved = ops.rename(names.fresh, destination);
  if (moved) return Swapped::Replaced;

  const std::string first = moved.error().at(destination).message();
  auto back = ops.rename(names.old, destination);
  (void)ops.remove(names.fresh);
  if (back) return fail(fmt::format("{}; the previous file is back", first));
  return fail(put_back_failed(first, "file", back.error().text, names.old));
}

}  // namespace

Result<Swapped> swap_in(const fs::path& source, const fs::path& destination,
                        std::string_view sha256, FileOps& ops, Clock& clock) {
  std::string got = TRY(sha256_of(ops, source));
  if (!digests_equal(got, sha256)) {
    return fail(fmt::format("{}: sha256 is {}, expected {}; nothing installed", display(source),
                            got, sha256));
  }
  const SwapNames names = names_of(destination);
  bool had = false;
  if (auto same = TRY(look_at(ops, names, sha256, had))) return *same;
  auto copied = ops.copy_synced(source, names.fresh);
  if (!copied) {
    (void)ops.remove(names.fresh);
    return fail(copied.error().at(names.fresh).message());
  }
  // The source was read by its path twice; the copy is read through, so that only a copy with
  // the digest takes the destination's name.
  auto copy_digest = sha256_of(ops, names.fresh);
  if (!copy_digest) {
    (void)ops.remove(names.fresh);
    return fail(copy_digest.error());
  }
  TRY(copy_hashes_to(ops, names, *copy_digest, sha256));
  return exchange(ops, clock, names, had);
}

Result<Swapped> swap_in(const Digested& digested, const fs::path& destination, FileOps& ops,
                        Clock& clock) {
  const SwapNames names = names_of(destination);
  bool had = false;
  if (auto same = TRY(look_at(ops, names, digested.sha256, had))) return *same;
  // One handle that nobody may change while it is held: the bytes copied are the bytes digested
  // on the way, and those are compared with the digest before the rename.
  auto source = ops.open_pinned(digested.path);
  if (!source) return fail(source.error());
  const std::string got = TRY(copy_digested(ops, **source, digested.path, names.fresh));
  TRY(copy_hashes_to(ops, names, got, digested.sha256));
  return exchange(ops, clock, names, had);
}

}  // namespace kestrun::files
