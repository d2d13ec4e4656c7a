// Looking up the four components by name.
#include "deploy/components.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun {

const ComponentInfo* find_component(std::string_view name) {
  for (const ComponentInfo& c : COMPONENTS) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// For names that were already checked, for example by component(); an unknown one here is a broken
// invariant, not a user error.
const ComponentInfo& component_info(std::string_view name) {
  const ComponentInfo* found = find_component(name);
  if (found == nullptr) invariant_broken("only the four components are planned");
  return *found;
}

// App is refused because two components share that kind, and the search would silently return
// whichever comes first in the table.
const ComponentInfo& component_of(ComponentKind kind) {
  if (kind == ComponentKind::App) invariant_broken("two components are applications");
  for (const ComponentInfo& c : COMPONENTS) {
    if (c.kind == kind) return c;
  }
  invariant_broken("every kind has a component");
}

std::string component_names() {
  std::string out;
  for (const ComponentInfo& c : COMPONENTS) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

Result<std::string> component(std::string_view name) {
  if (find_component(name) != nullptr) return std::string(name);
  return fail(fmt::format("unknown component {}, known: {}", quoted_form(name), component_names()));
}

// "a, b" is cut into "a" and " b", trimmed and looked up in turn; the first unknown name ends the
// parse with its error. Duplicates and order are kept. An empty value or a trailing comma yields
// an empty piece, which is looked up like any other name.
Result<std::vector<std::string>> component_list(std::string_view value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    std::string_view piece =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    names.push_back(TRY(component(trim(piece))));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

}  // namespace kestrun
