// The manifest's text after an edit: the publisher's own layout kept, only what changed rewritten.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrun::publish {

// The text of `updated` laid out like `original` (a JSON document that parses to what `updated`
// was edited from): every value that did not change keeps its exact bytes, members and elements
// added to an object or array take the separators and indentation already used there, and a
// new value is written in the file's indentation unit, or on one line where its neighbours are
// one-line entries. Text around the document (a final newline) is kept. When `original` cannot
// be laid out that way, the whole of `updated` is written with the file's indentation unit.
// Parsing the result always gives `updated`.
std::string rewrite_json(std::string_view original, const nlohmann::ordered_json& updated);

// The unit of indentation of a JSON text: the white space that starts its first indented line,
// or two spaces when none is.
std::string indent_unit(std::string_view text);

}  // namespace kestrun::publish
