// Downloading verified artifacts, and the rule of which locations are taken and how often.
#include "fetch/fetch.h"

#include <fmt/format.h>

#include "util/process_id.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::fetch {

namespace {

bool contains_scheme(std::string_view location) {
  return location.find("://") != std::string_view::npos;
}

// An attempt's outcome: the digest of what was written, or a failure worth another attempt
// (the outer error), or a final one (the inner error: the volume has no room for the content,
// which waiting a few seconds does not change).
using Outcome = Result<Result<std::string>>;

// One attempt: the content streamed into `temp` while it is digested, kept only if it matches.
// The room the content needs is asked for before `temp` is made, so a volume that lacks it is
// left as it was. The reading is read_to_end's, whose piece hashes and writes: each piece is
// handed on as it comes, so the content is never held whole.
Outcome attempt(files::FileOps& ops, std::string_view url, std::string_view sha256,
                const std::filesystem::path& temp, Network& network, const Progress& progress) {
  auto reader = TRY(network.open(url));
  if (auto length = reader->length()) {
    if (auto room = files::check_free_space(ops, temp.parent_path(), *length); !room) {
      return Result<std::string>(std::unexpected(std::move(room).error()));
    }
  }
  auto file = ops.create(temp);
  if (!file) return fail(file.error().at(temp).message());
  Sha256 sha;
  std::uint64_t received = 0;
  TRY(read_to_end(*reader, url, [&](std::string_view piece) -> Result<void> {
    received += piece.size();
    if (progress) progress(received);
    sha.update(piece);
    if (auto w = (*file)->write(piece); !w) {
      return fail(fmt::format("{}: {}", url, w.error().text));
    }
    return {};
  }));
  if (auto c = (*file)->close(); !c) return fail(fmt::format("{}: {}", url, c.error().text));
  std::string got = hex(sha.finish());
  if (!digests_equal(got, sha256)) {
    (void)ops.remove(temp);
    return fail(fmt::format("{}: sha256 is {}, the manifest says {}", url, got, sha256));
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

Result<files::Digested> download(files::FileOps& ops, Network& network, std::string_view url,
                                 std::string_view sha256, const std::filesystem::path& destination,
                                 Clock& clock, const Progress& progress) {
  if (ops.is_file(destination)) {
    std::string have = TRY(files::sha256_of(ops, destination));
    if (digests_equal(have, sha256)) return files::Digested{destination, std::move(have)};
  }
  if (auto folder = destination.parent_path(); !folder.empty()) {
    if (auto made = ops.create_directories(folder); !made) {
      return fail(made.error().at(folder).message());
    }
  }
  TRY(check_scheme(url));
  std::filesystem::path temp = destination;
  temp += fmt::format(".part-{}", current_process_id());
  Outcome outcome = with_retries(
      url, clock, [&] { return attempt(ops, url, sha256, temp, network, progress); });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  Result<std::string>& got = *outcome;
  if (!got) return std::unexpected(std::move(got).error());
  if (auto renamed = ops.rename(temp, destination); !renamed) {
    // The verified copy is of no use under its temporary name.
    (void)ops.remove(temp);
    return fail(renamed.error().at(destination).message());
  }
  return files::Digested{destination, std::move(*got)};
}

}  // namespace kestrun::fetch
