// The remembered manifest time: a one-key JSON file written by replace-by-rename.
#include "state/accepted.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/json_reader.h"
#include "util/text.h"

namespace kestrun::state {

namespace fs = std::filesystem;

// Loading keeps three outcomes apart: a missing file succeeds with no value, another read failure
// passes its error on, and content failing a check gives an error naming the file and the way out.
// Saving writes the shape loading accepts; neither looks at whether the text is a time.
Result<std::optional<std::string>> load_accepted(files::FileOps& ops, const fs::path& file) {
  auto text = ops.read(file);
  if (!text) {
    if (text.error().not_found) return std::optional<std::string>();
    return fail(text.error());
  }
  auto bad = [&](std::string_view reason) {
    return fail(
        fmt::format("{}: {}; it holds the time of the last signed manifest this till "
                    "accepted: delete it to accept the current one",
                    display(file), reason));
  };
  if (!valid_utf8(*text)) return bad("not UTF-8");
  if (too_deep_at(*text) != std::string_view::npos) return bad(too_deep_reason());
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return bad("not JSON");
  // Short-circuiting keeps operator[] off a non-object, where it would throw, and off a missing
  // key, where it would insert a null.
  if (!doc.is_object() || !doc.contains("generated_at") || !doc["generated_at"].is_string()) {
    return bad("no \"generated_at\" text in it");
  }
  return std::optional<std::string>(doc["generated_at"].get<std::string>());
}

Result<void> save_accepted(files::FileOps& ops, const fs::path& file,
                           std::string_view generated_at) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["generated_at"] = generated_at;
  // Extending the full path puts the temporary in the target's own folder.
  fs::path temporary = file;
  temporary += ".tmp";
  TRY(ops.replace(file, temporary, doc.dump(2) + "\n"));
  return {};
}

}  // namespace kestrun::state
