// The holds and failed-check records: small JSON files, read strictly and written by rename.
#include "state/remembered.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "state/history.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace kestrun::state {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// The file's object, or why it is not one: missing is an empty object.
Result<Json> read_object(files::FileOps& ops, const fs::path& file, std::string_view deleting) {
  auto text = ops.read(file);
  if (!text) {
    // An empty object makes the loaders' loops run no times, so a missing file gives an empty map.
    // Other read errors go back without the advice to delete, because nothing is known to be wrong
    // with the content.
    if (text.error().not_found) return Json::object();
    return fail(text.error());
  }
  auto bad = [&](std::string_view reason) {
    return fail(fmt::format("{}: {}; {}", display(file), reason, deleting));
  };
  if (!valid_utf8(*text)) return bad("not UTF-8");
  // Nesting is measured on the raw text, before the parser builds anything from it.
  if (too_deep_at(*text) != std::string_view::npos) return bad(too_deep_reason());
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested on
  // the next line.
  auto doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return bad("not JSON");
  if (!doc.is_object()) return bad("not a JSON object");
  return doc;
}

// The text member `key` of a record, or why not.
Result<std::string> text_member(const Json& record, std::string_view name, std::string_view key) {
  // The presence test must come first: indexing a const object with a missing key is undefined in
  // this library.
  if (!record.contains(key) || !record[key].is_string()) {
    return fail(fmt::format("{}: no \"{}\" text", quoted_form(name), key));
  }
  return record[key].get<std::string>();
}

// The parser marks only non-negative integers that fit 64 bits as unsigned, so -1, 1.5 and "1" are
// all refused here and the conversion below cannot lose anything.
Result<std::uint64_t> time_member(const Json& record, std::string_view name, std::string_view key) {
  if (!record.contains(key) || !record[key].is_number_unsigned()) {
    return fail(fmt::format("{}: no \"{}\" time (seconds since 1970)", quoted_form(name), key));
  }
  return record[key].get<std::uint64_t>();
}

// An empty document deletes the file instead of writing "{}"; read_object turns the missing file
// back into an empty object, so both states load alike. A file already gone is no error.
Result<void> write_object(files::FileOps& ops, const fs::path& file, const Json& doc) {
  if (doc.empty()) {
    auto removed = ops.remove(file);
    if (!removed && !removed.error().not_found) return fail(removed.error());
    return {};
  }
  fs::path temporary = file;
  temporary += ".tmp";
  auto replaced = ops.replace(file, temporary, doc.dump(2) + "\n");
  if (!replaced) return fail(replaced.error().message());
  return {};
}

// These texts end both read_object's errors and the loaders' errors for a single record, so the
// operator reads what deleting the file would give up.
constexpr std::string_view HOLDS_DELETING = "delete it to release every hold on this till";
constexpr std::string_view FAILED_DELETING =
    "delete it to let the next run try every release whose check failed here again";

}  // namespace

std::string record_time(std::uint64_t seconds) {
  // The last second of the year 9999: a later time is shown as the number it is.
  constexpr std::uint64_t LAST_SHOWN = 253'402'300'799;
  // Tested before the cast to a signed count, so a huge number from a file cannot turn negative.
  // For example, 253402300800 is one past the limit and is shown as "253402300800 unix time".
  if (seconds > LAST_SHOWN) return fmt::format("{} unix time", seconds);
  return history_time(std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds))));
}

Result<Holds> load_holds(files::FileOps& ops, const fs::path& file) {
  const Json doc = TRY(read_object(ops, file, HOLDS_DELETING));
  Holds holds;
  for (const auto& [name, record] : doc.items()) {
    // Inside the lambda a failing TRY leaves only the lambda, so the reason lands in `hold` and
    // the path and the advice are added in one place below.
    auto hold = [&]() -> Result<Hold> {
      if (!record.is_object()) return fail(fmt::format("{}: not an object", quoted_form(name)));
      return Hold{TRY(text_member(record, name, "version")),
                  TRY(time_member(record, name, "since"))};
    }();
    // One bad record fails the whole load; the holds read before it are not returned.
    if (!hold) return fail(fmt::format("{}: {}; {}", display(file), hold.error(), HOLDS_DELETING));
    holds.emplace(name, std::move(*hold));
  }
  return holds;
}

Result<FailedChecks> load_failed_checks(files::FileOps& ops, const fs::path& file) {
  const Json doc = TRY(read_object(ops, file, FAILED_DELETING));
  FailedChecks failed;
  for (const auto& [name, record] : doc.items()) {
    auto check = [&]() -> Result<FailedCheck> {
      if (!record.is_object()) return fail(fmt::format("{}: not an object", quoted_form(name)));
      FailedCheck c;
      // The members are read in this order and the first one missing or of the wrong type gives
      // the reason. Members with other names are ignored, and are lost when the map is next saved.
      c.version = TRY(text_member(record, name, "version"));
      c.sha256 = TRY(text_member(record, name, "sha256"));
      c.at = TRY(time_member(record, name, "at"));
      c.message = TRY(text_member(record, name, "message"));
      return c;
    }();
    if (!check) {
      return fail(fmt::format("{}: {}; {}", display(file), check.error(), FAILED_DELETING));
    }
    failed.emplace(name, std::move(*check));
  }
  return failed;
}

// The map given becomes the whole file: a hold absent from it is gone afterwards. The map iterates
// by name and the JSON type keeps insertion order, so the same holds give the same text.
Result<void> save_holds(files::FileOps& ops, const fs::path& file, const Holds& holds) {
  Json doc = Json::object();
  for (const auto& [name, hold] : holds) {
    doc[name] = Json{{"version", hold.version}, {"since", hold.since}};
  }
  return write_object(ops, file, doc);
}

Result<void> save_failed_checks(files::FileOps& ops, const fs::path& file,
                                const FailedChecks& failed) {
  Json doc = Json::object();
  for (const auto& [name, check] : failed) {
    doc[name] = Json{{"version", check.version},
                     {"sha256", check.sha256},
                     {"at", check.at},
                     {"message", check.message}};
  }
  return write_object(ops, file, doc);
}

}  // namespace kestrun::state
