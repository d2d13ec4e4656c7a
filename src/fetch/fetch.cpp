// Downloading verified artifacts, continued where an earlier attempt or run stopped, and the rule
// of which locations are taken and how often.
#include "fetch/fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::fetch {

namespace {

namespace fs = std::filesystem;

bool contains_scheme(std::string_view location) {
  return location.find("://") != std::string_view::npos;
}

// An attempt's outcome: the digest of what was written, or a failure, which is worth another
// attempt unless it is final (the volume has no room for the content, which waiting a few
// seconds does not change). True, for with_retries, when no further attempt is to be made.
class Attempted {
 public:
  // A digest, or (from fail() and TRY) a failure worth another attempt: implicit, so that the
  // attempt returns either as any Result is returned.
  Attempted(std::string digest) : result_(std::move(digest)) {}
  Attempted(std::unexpected<std::string> failure) : result_(std::move(failure)) {}
  static Attempted final(std::string why) {
    Attempted out(std::unexpected(std::move(why)));
    out.final_ = true;
    return out;
  }

  explicit operator bool() const { return result_.has_value() || final_; }
  Result<std::string> result() && { return std::move(result_); }

 private:
  Result<std::string> result_;
  bool final_ = false;
};

// The longest validator kept; a server's ETag or date is far shorter.
constexpr std::size_t MAX_VALIDATOR = 1024;

// The validator kept beside a partial, when it is one that may be sent back: none when the
// file is missing, too long, or holds a control character.
std::string kept_validator(files::FileOps& ops, const fs::path& path) {
  if (!ops.is_file(path)) return {};
  auto text = ops.read(path);
  if (!text || text->empty() || text->size() > MAX_VALIDATOR) return {};
  if (std::ranges::any_of(*text, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return {};
  }
  return std::move(*text);
}

// Forgets a partial and its validator; what cannot be removed now a later attempt overwrites.
void drop(files::FileOps& ops, const PartialFiles& part) {
  (void)ops.remove(part.file);
  (void)ops.remove(part.validator);
  (void)ops.remove(part.next);
}

// What an attempt goes on from: the partial's length (0: from the start) and its validator.
struct Start {
  std::uint64_t have = 0;
  std::string validator;
};

// A partial longer than the content may be is never continued, and goes.
Start resumable(files::FileOps& ops, const PartialFiles& part, std::uint64_t most) {
  auto status = ops.status(part.file);
  if (!status || status->kind != files::Kind::File || status->size == 0) return {};
  if (status->size > most) {
    drop(ops, part);
    return {};
  }
  std::string validator = kept_validator(ops, part.validator);
  if (validator.empty()) return {};
  return Start{status->size, std::move(validator)};
}

// Whether an answer to a request from `from` continues the partial: a part from exactly there
// under the same validator, of a content longer than the partial.
bool continues(const Reader& reader, const Start& from) {
  if (reader.past_end() || reader.start() != from.have) return false;
  if (reader.validator() != from.validator) return false;
  return !reader.total() || *reader.total() > from.have;
}

// Opens the content for an attempt: the rest of the partial when the server continues it, else
// the whole content with the partial forgotten (`from.have` then 0).
Result<std::unique_ptr<Reader>> open_for(files::FileOps& ops, Network& network,
                                         std::string_view url, const PartialFiles& part,
                                         Start& from) {
  if (from.have == 0) return network.open(url);
  auto reader = TRY(network.open_from(url, Range{from.have, from.validator}));
  if (continues(*reader, from)) return reader;
  drop(ops, part);
  from = Start{};
  // A whole answer (200) is the content itself; past the end or a part from elsewhere is not.
  if (!reader->past_end() && reader->start() == 0) return reader;
  return network.open(url);
}

// The piece a download reads, digests and writes at a time, uncapped: large enough that the
// digest and the file take few calls per MiB (the HTTPS client holds up to as much again).
constexpr std::size_t PIECE = 1024 * 1024;

// The piece to read `bytes` in (when known): no larger than they are.
std::size_t piece_for(std::optional<std::uint64_t> bytes, std::size_t piece) {
  if (!bytes) return piece;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*bytes, 1, piece));
}

// The failure of a body that would take the content past `content`'s bound.
std::string too_long(std::string_view url, const Content& content) {
  if (content.size) {
    return fmt::format("{}: the server sent more than the manifest's {} bytes", url, *content.size);
  }
  return fmt::format(
      "{}: the server sent more than {} bytes, the most this build reads of an artifact without a "
      "size",
      url, content.bound);
}

// Whether the body's announced length fits the content: the size when the manifest gives one,
// else within the bound. Known before a byte is read.
Result<void> announced(const Reader& reader, std::string_view url, const Content& content) {
  const std::optional<std::uint64_t> length = reader.length();
  std::optional<std::uint64_t> whole = reader.total();
  if (!whole && length) whole = reader.start() + *length;
  if (!whole) return {};
  if (content.size && *whole != *content.size) {
    return fail(
        fmt::format("{}: {} bytes announced, the manifest says {}", url, *whole, *content.size));
  }
  if (!content.size && *whole > content.bound) {
    return fail(fmt::format(
        "{}: {} bytes announced, more than the {} this build reads of an artifact without a size",
        url, *whole, content.bound));
  }
  return {};
}

// Streams `reader` into `out` through the digest, the progress and the cap, the bytes received in
// all never past the content's bound: the read that would take them past it fails the body
// (`over` set) and none of its bytes are written. A write that fails (a full disk) fails it
// with `unwritten` set.
Result<void> receive(Reader& reader, std::string_view url, const Content& content,
                     files::OutFile& out, Sha256& sha, Received& received, const Progress& progress,
                     RateCap* cap, bool& over, bool& unwritten) {
  std::vector<char> buffer(piece_for(reader.length(), cap != nullptr ? cap->piece_size() : PIECE));
  const std::uint64_t most = content.most();
  while (true) {
    // One byte past the bound is asked for at most: it tells that the body goes on.
    const std::uint64_t left = most - received.bytes;
    const std::uint64_t room = left == UINT64_MAX ? left : left + 1;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room));
    auto n = reader.read(std::span(buffer.data(), want));
    if (!n) return fail(fmt::format("{}: {}", url, n.error()));
    if (*n == 0) return {};
    if (*n > left) {
      over = true;
      return fail(too_long(url, content));
    }
    const std::string_view piece(buffer.data(), *n);
    sha.update(piece);
    if (auto w = out.write(piece); !w) {
      unwritten = true;
      return fail(fmt::format("{}: {}", url, w.error().text));
    }
    received.bytes += *n;
    if (progress) progress(received);
    if (cap != nullptr) cap->take(*n);
  }
}

// A body cut where the next attempt or run may continue it: what was received of how much, and
// where it is kept.
std::string cut_text(std::string_view error, const Received& received, const fs::path& partial) {
  const std::string of =
      received.total ? fmt::format("{} of the file's {} bytes", received.bytes, *received.total)
                     : fmt::format("{} bytes of a file of unknown size", received.bytes);
  return fmt::format("{}; {} kept in {}: the next run continues from there", error, of,
                     display(partial));
}

// Copies the partial's first `have` bytes into `out` through the digest.
Result<void> carry(files::FileOps& ops, const fs::path& partial, std::uint64_t have,
                   files::OutFile& out, Sha256& sha) {
  auto in = ops.open(partial);
  if (!in) return fail(in.error().at(partial).message());
  std::vector<char> buffer(piece_for(have, PIECE));
  std::uint64_t copied = 0;
  while (copied < have) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), have - copied));
    auto n = (*in)->read(std::span(buffer.data(), want));
    if (!n) return fail(n.error().at(partial).message());
    if (*n == 0) return fail(fmt::format("{}: shorter than {} bytes", display(partial), have));
    const std::string_view piece(buffer.data(), *n);
    sha.update(piece);
    if (auto w = out.write(piece); !w) return fail(w.error().message());
    copied += *n;
  }
  return {};
}

// The destination with its digest when it already holds the content; none when nothing, or
// something else, is there. A failed read is "{path}: {reason}".
Result<std::optional<files::Digested>> cached(files::FileOps& ops, const fs::path& destination,
                                              std::string_view sha256) {
  if (!ops.is_file(destination)) return std::nullopt;
  std::string have = TRY(files::sha256_of(ops, destination));
  if (!digests_equal(have, sha256)) return std::nullopt;
  return files::Digested{destination, std::move(have)};
}

struct Attempt {
  files::FileOps& ops;
  Network& network;
  std::string_view url;
  const Content& content;
  const PartialFiles& part;
  const Progress& progress;
  RateCap* cap;
};

// One attempt: the rest of the content (or all of it) streamed behind what the partial holds
// while the whole is digested; the partial then holds every byte that arrived, and is kept only
// when the whole matches or the body was cut where the next attempt may continue it. The room
// the content needs is asked for before anything is written, so a volume that lacks it is left
// as it was.
Attempted attempt(const Attempt& a) {
  files::FileOps& ops = a.ops;
  const Content& content = a.content;
  auto no_room = [](Result<void> room) { return Attempted::final(std::move(room).error()); };
  if (content.size) {
    if (auto room = files::check_free_space(ops, a.part.file.parent_path(), *content.size); !room) {
      return no_room(std::move(room));
    }
  }
  Start from = resumable(ops, a.part, content.most());
  auto reader = TRY(open_for(ops, a.network, a.url, a.part, from));
  if (auto fits = announced(*reader, a.url, content); !fits) {
    if (from.have > 0) drop(ops, a.part);
    return std::unexpected(std::move(fits).error());
  }
  if (auto length = reader->length(); length && !content.size) {
    if (auto room = files::check_free_space(ops, a.part.file.parent_path(), *length + from.have);
        !room) {
      return no_room(std::move(room));
    }
  }
  // Only a partial beside a validator the server gave can be continued.
  bool continuable = from.have > 0;
  if (from.have == 0) {
    // The validator goes down first, with no partial beside it yet, so that a partial never
    // stands beside another answer's validator.
    (void)ops.remove(a.part.file);
    std::string validator = reader->validator();
    if (validator.empty() || validator.size() > MAX_VALIDATOR) {
      (void)ops.remove(a.part.validator);
    } else if (auto kept =
                   ops.replace(a.part.validator, fs::path(a.part.validator) += ".new", validator);
               !kept) {
      return fail(kept.error().message());
    } else {
      continuable = true;
    }
  }
  const fs::path& target = from.have == 0 ? a.part.file : a.part.next;
  auto file = ops.create(target);
  if (!file) return fail(file.error().at(target).message());
  Sha256 sha;
  Received received{from.have, from.have, content.size};
  if (!received.total) received.total = reader->total();
  if (!received.total && reader->length()) received.total = from.have + *reader->length();
  if (from.have > 0) {
    if (auto carried = carry(ops, a.part.file, from.have, **file, sha); !carried) {
      file->reset();
      (void)ops.remove(a.part.next);
      return std::unexpected(std::move(carried).error());
    }
  }
  if (a.progress) a.progress(received);
  bool over = false;
  bool unwritten = false;
  auto body =
      receive(*reader, a.url, content, **file, sha, received, a.progress, a.cap, over, unwritten);
  // What is kept is on the disk before its rename: the whole download before it takes the
  // cache's name (a power cut must not leave that name on a file cut short or zeroed), a grown
  // copy before it takes the partial's.
  OsResult<void> closed;
  if (body || from.have > 0) closed = (*file)->sync();
  if (closed) {
    closed = (*file)->close();
  } else {
    (void)(*file)->close();
  }
  if (from.have > 0) {
    // The grown copy becomes the partial whether or not the body ended: it holds the partial's
    // bytes and every byte that arrived after them.
    if (auto renamed = ops.rename(a.part.next, a.part.file); !renamed) {
      (void)ops.remove(a.part.next);
      if (body) return fail(renamed.error().at(a.part.file).message());
    }
  }
  if (!body) {
    // A body longer than the content is no prefix of it; one no validator names cannot be
    // asked for again from where it stopped. A partial the disk could not take more of goes
    // too: kept, it would keep the volume full for the till's own programs (the day's sales are
    // written there) and for the other downloads, and a later attempt with room starts afresh.
    if (over || !continuable || unwritten) {
      drop(ops, a.part);
      return std::unexpected(std::move(body).error());
    }
    if (received.bytes == 0) return std::unexpected(std::move(body).error());
    return fail(cut_text(body.error(), received, a.part.file));
  }
  if (!closed) return fail(fmt::format("{}: {}", a.url, closed.error().text));
  std::string got = hex(sha.finish());
  if (!digests_equal(got, content.sha256)) {
    drop(ops, a.part);
    return fail(digest_mismatch(a.url, got, content.sha256));
  }
  return got;
}

}  // namespace

Result<void> check_scheme(std::string_view location) {
  if (contains_scheme(location) && !location.starts_with("https://") &&
      !location.starts_with("file://")) {
    return fail(fmt::format("{}: only https:// or a local path", location));
  }
  return {};
}

std::size_t attempts_for(std::string_view location) {
  return contains_scheme(location) ? RETRY_WAITS.size() + 1 : 1;
}

PartialFiles partial_files(const fs::path& destination, std::string_view sha256) {
  PartialFiles part;
  part.file = destination;
  part.file += fmt::format(".part-{}", ascii_lower(sha256.substr(0, 16)));
  part.validator = part.file;
  part.validator += ".validator";
  part.next = part.file;
  part.next += ".next";
  return part;
}

Result<files::Digested> download(files::FileOps& ops, Network& network, std::string_view url,
                                 const Content& content, const fs::path& destination, Clock& clock,
                                 const Progress& progress, RateCap* cap, bool* was_cached) {
  auto hit = TRY(cached(ops, destination, content.sha256));
  if (was_cached != nullptr) *was_cached = hit.has_value();
  if (hit) return *std::move(hit);
  if (auto folder = destination.parent_path(); !folder.empty()) {
    if (auto made = ops.create_directories(folder); !made) {
      return fail(made.error().at(folder).message());
    }
  }
  TRY(check_scheme(url));
  const PartialFiles part = partial_files(destination, content.sha256);
  const Attempt one{ops, network, url, content, part, progress, cap};
  Result<std::string> got = with_retries(url, clock, [&] { return attempt(one); }).result();
  if (!got) return std::unexpected(std::move(got).error());
  if (auto renamed = ops.rename(part.file, destination); !renamed) {
    // The verified copy is of no use under its temporary name.
    drop(ops, part);
    return fail(renamed.error().at(destination).message());
  }
  (void)ops.remove(part.validator);
  return files::Digested{destination, std::move(*got)};
}

namespace {

// A partial's name as partial_files makes it: ".part-" and hex digits at its end, or before the
// ".validator" or ".next" beside it. An artifact whose own name holds ".part-" elsewhere
// ("pos.part-1.zip") is no partial.
bool partial_name(std::string_view name) {
  for (std::string_view beside : {".validator", ".next"}) {
    if (name.ends_with(beside)) {
      name.remove_suffix(beside.size());
      break;
    }
  }
  const std::size_t at = name.rfind(".part-");
  if (at == std::string_view::npos) return false;
  const std::string_view digits = name.substr(at + 6);
  return !digits.empty() && std::ranges::all_of(digits, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

}  // namespace

void remove_partials(files::FileOps& ops, const fs::path& folder, const fs::path& keep) {
  auto entries = ops.list(folder);
  if (!entries) return;
  const std::string kept = keep.empty() ? std::string() : display(keep.filename());
  for (const files::DirEntry& entry : *entries) {
    if (entry.kind != files::Kind::File) continue;
    const std::string name = display(entry.path.filename());
    if (!partial_name(name)) continue;
    if (!kept.empty() && name.starts_with(kept)) continue;
    (void)ops.remove(entry.path);
  }
}

}  // namespace kestrun::fetch
