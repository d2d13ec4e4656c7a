// The record of a release prepared by day: its file, its checks, and the digests it keeps of the
// build.
#include "deploy/prepared.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "deploy/components.h"
#include "state/history.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;

namespace {

// The length test comes first, so an empty text fails even though all_of is true for no
// characters. Both letter cases pass; stale_because therefore has to compare the manifest digest
// without case.
bool hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// One line of the tree's text per entry, with the path relative to the top.
Result<void> tree_lines(files::FileOps& ops, const fs::path& folder, const std::string& relative,
                        std::vector<std::string>& lines) {
  // An error ends the whole walk and comes up through every level of the recursion with the path
  // already in its message; a folder that cannot be listed is never treated as an empty one.
  auto entries = ops.list(folder);
  if (!entries) return fail(entries.error().at(folder).message());
  for (const files::DirEntry& entry : *entries) {
    // The top call passes an empty `relative`, so names carry no leading "/": "app" at the top,
    // then "app/main.py" one level down.
    std::string name = relative.empty() ? std::string() : relative + "/";
    name += display(entry.path.filename());
    switch (entry.kind) {
      case files::Kind::Folder:
        // The folder gets a line of its own before its entries, so an empty folder that appears or
        // disappears changes the digest too.
        lines.push_back(fmt::format("D {}", name));
        TRY(tree_lines(ops, entry.path, name, lines));
        break;
      case files::Kind::File: {
        auto status = ops.status(entry.path);
        if (!status) return fail(status.error().at(entry.path).message());
        const std::string sha256 = TRY(files::sha256_of(ops, entry.path));
        lines.push_back(fmt::format("F {} {} {}", name, status->size, sha256));
        break;
      }
      case files::Kind::Link:
      case files::Kind::Missing:
        // Nothing kestrun or uv builds is a link; one here is listed, never followed, so that it
        // changes the digest of a folder that has it now and did not before.
        lines.push_back(fmt::format("L {}", name));
        break;
    }
  }
  return {};
}

// The value of `key` in a pyvenv.cfg's "key = value" lines.
std::optional<std::string> cfg_value(std::string_view text, std::string_view key) {
  // The first line with the key wins and lines without "=" are passed over. The value starts after
  // the first "=", so a later "=" stays part of it: "home = C:\a=b" gives "C:\a=b".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      if (ascii_iequal(trim(line.substr(0, eq)), key)) {
        return std::string(trim(line.substr(eq + 1)));
      }
    }
    // The last line may lack a newline; it has been looked at by now, and remove_prefix(end + 1)
    // must not run with npos.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

fs::path prepared_file(const Roots& roots, std::string_view component) {
  return roots.deploy_dir() / "prepared" / path_from_utf8(fmt::format("{}.json", component));
}

std::string prepared_json(const Prepared& record) {
  // An ordered_json keeps members as inserted, where the plain json type would sort them by key.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["format"] = PREPARED_FORMAT;
  j["component"] = record.component;
  j["version"] = record.version;
  j["sha256"] = record.sha256;
  j["uv"] = record.uv;
  j["python"] = record.python;
  j["recipe"] = record.recipe;
  j["tree"] = record.tree;
  j["prepared_at"] = record.prepared_at;
  // Indent -1 puts the object on one line. The replace handler writes U+FFFD for bytes that are
  // not UTF-8, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<Prepared> parse_prepared(std::string_view text) {
  if (text.size() > MAX_PREPARED_RECORD) {
    return fail(fmt::format("more than {} bytes", MAX_PREPARED_RECORD));
  }
  // With exceptions turned off, malformed text comes back as a discarded value, which must be
  // tested before anything else is asked of it.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("not JSON");
  if (!j.is_object()) return fail("not a JSON object");
  // The order matters: operator[] on a const object needs the key to exist, and get would quietly
  // turn 1.5 into 1 if the integer test did not refuse it first.
  if (!j.contains("format") || !j["format"].is_number_integer() ||
      j["format"].get<std::int64_t>() != PREPARED_FORMAT) {
    return fail(fmt::format("not a record of format {}", PREPARED_FORMAT));
  }
  Prepared record;
  // Each pointer aims into the local `record`, so the loop fills it in place; it is returned only
  // once every check has passed. Members not named here are ignored.
  const std::pair<std::string_view, std::string*> texts[] = {{"component", &record.component},
                                                             {"version", &record.version},
                                                             {"sha256", &record.sha256},
                                                             {"uv", &record.uv},
                                                             {"python", &record.python},
                                                             {"recipe", &record.recipe},
                                                             {"tree", &record.tree}};
  for (const auto& [key, field] : texts) {
    const auto found = j.find(key);
    if (found == j.end() || !found->is_string()) return fail(fmt::format("no text \"{}\"", key));
    *field = found->get<std::string>();
    // `python` may be empty because python_found answers with an empty text for a build without a
    // pyvenv.cfg.
    if (field->empty() && key != "python") return fail(fmt::format("\"{}\" is empty", key));
  }
  if (!hex_digest(record.sha256)) return fail("\"sha256\" is not a SHA-256 digest");
  if (!hex_digest(record.tree)) return fail("\"tree\" is not a SHA-256 digest");
  const auto at = j.find("prepared_at");
  // An unsigned number too large for int64 turns negative in the conversion and is refused by the
  // same test; 0 is accepted.
  if (at == j.end() || !at->is_number_integer() || at->get<std::int64_t>() < 0) {
    return fail("no time \"prepared_at\"");
  }
  record.prepared_at = at->get<std::int64_t>();
  return record;
}

// `python` and `tree` are not looked at, as BuildFrom has neither. An empty answer says nothing
// about whether the staging folder or its Python is still the same; that takes python_found and
// tree_digest.
std::optional<std::string> stale_because(const Prepared& record, const BuildFrom& now) {
  if (record.component != now.component) {
    return fmt::format("the record is {}'s, not {}'s", record.component, now.component);
  }
  if (record.version != now.version) {
    return fmt::format("the manifest now names {} {}", now.component, now.version);
  }
  if (!ascii_iequal(record.sha256, now.sha256)) {
    return fmt::format("the manifest's digest of {} {} is no longer the one it was built from",
                       now.component, now.version);
  }
  if (record.uv != now.uv) {
    return fmt::format("uv is now {}, it was built with {}", quoted_outside(now.uv, 200),
                       quoted_outside(record.uv, 200));
  }
  if (record.recipe != now.recipe) return "this kestrun builds and checks it differently";
  return std::nullopt;
}

Result<std::string> tree_digest(files::FileOps& ops, const fs::path& folder) {
  std::vector<std::string> lines;
  TRY(tree_lines(ops, folder, "", lines));
  // Skipping the kind letter and its space orders lines by path, whatever order the folders were
  // listed in: "D lib" sorts before "F lib/a.py ...". The digest is kept in records, so a change
  // to the line format or this order makes every earlier record's `tree` differ.
  std::ranges::sort(lines, [](const std::string& a, const std::string& b) {
    return std::string_view(a).substr(2) < std::string_view(b).substr(2);
  });
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return sha256_hex(text);
}

Result<std::string> python_found(files::FileOps& ops, const fs::path& folder) {
  const fs::path cfg = folder / ".venv" / "pyvenv.cfg";
  auto status = ops.status(cfg);
  if (!status) return fail(status.error().at(cfg).message());
  // A missing file is an answer here, not an error, while something else in its place, such as a
  // folder, fails below.
  if (status->kind == files::Kind::Missing) return std::string();
  if (status->kind != files::Kind::File) return fail(fmt::format("{}: not a file", display(cfg)));
  if (status->size > MAX_PREPARED_RECORD) {
    return fail(fmt::format("{}: more than {} bytes", display(cfg), MAX_PREPARED_RECORD));
  }
  auto text = ops.read(cfg);
  if (!text) return fail(text.error().at(cfg).message());
  const auto home = cfg_value(*text, "home");
  auto version = cfg_value(*text, "version_info");
  if (!version) version = cfg_value(*text, "version");
  // The "-" stays both when there is no `home` and when that home has no python.exe. With version
  // 3.12.4 and no home the result is "3.12.4 at - (-)".
  std::string digest = "-";
  if (home) {
    const fs::path python = path_from_utf8(*home) / "python.exe";
    if (ops.is_file(python)) digest = TRY(files::sha256_of(ops, python));
  }
  return fmt::format("{} at {} ({})", version.value_or("-"), home.value_or("-"), digest);
}

std::string prepared_time(const Prepared& record) {
  // The system clock counts from 1970 in UTC, so the stored seconds convert directly: 86400 is
  // 1970-01-02T00:00:00Z.
  return state::history_time(std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(record.prepared_at))));
}

std::string prepared_line(const Prepared& record) {
  return fmt::format("{} {} prepared at {}", record.component, record.version,
                     prepared_time(record));
}

Result<std::optional<Prepared>> load_prepared(files::FileOps& ops, const Roots& roots,
                                              std::string_view component) {
  const fs::path file = prepared_file(roots, component);
  auto status = ops.status(file);
  if (!status) return fail(status.error().at(file).message());
  if (status->kind == files::Kind::Missing) return std::optional<Prepared>();
  if (status->kind != files::Kind::File) return fail(fmt::format("{}: not a file", display(file)));
  // Checked before reading, so that an oversized file is never loaded; parse_prepared applies the
  // same limit to the text actually read.
  if (status->size > MAX_PREPARED_RECORD) {
    return fail(fmt::format("{}: more than {} bytes", display(file), MAX_PREPARED_RECORD));
  }
  auto text = ops.read(file);
  if (!text) return fail(text.error().at(file).message());
  auto record = parse_prepared(*text);
  if (!record) return fail(fmt::format("{}: {}", display(file), record.error()));
  return std::optional<Prepared>(std::move(*record));
}

std::vector<Prepared> prepared_records(files::FileOps& ops, const Roots& roots) {
  std::vector<Prepared> records;
  for (const ComponentInfo& info : COMPONENTS) {
    if (!info.is_app()) continue;
    auto record = load_prepared(ops, roots, info.name);
    // The first test drops a record that failed to load, the second an absent one. load_prepared
    // does not compare the name inside with the file's, so a record copied to another component's
    // file is dropped here.
    if (record && *record && (*record)->component == info.name) {
      records.push_back(std::move(**record));
    }
  }
  return records;
}

}  // namespace kestrun::deploy
