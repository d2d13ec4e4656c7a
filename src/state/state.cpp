// The installed-state file: a typed reader over the JSON reader's events, a fixed writer, and
// the replace-by-rename save.
#include "state/state.h"

#include <fmt/format.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "util/json_reader.h"
#include "util/text.h"

namespace kestrun::state {

namespace fs = std::filesystem;

namespace {

// Builds a State from the reader's events; any shape other than the file's is an error naming
// the field.
class Reader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps a reference to the input for the positions in its messages, so the input must outlive
  // the reader.
  explicit Reader(const JsonInput& input) : input_(input) {}

  // Complete only when the parse succeeded; after an error it may hold the components read so far.
  State state;
  std::string error;

  bool null() override { return scalar(Kind::Null, {}); }
  bool boolean(bool) override { return scalar(Kind::Other, {}); }
  // The library reports negative integers here and the rest through number_unsigned. A -5
  // therefore becomes Kind::Other, which no known field accepts.
  bool number_integer(number_integer_t value) override {
    return value >= 0 ? unsigned_value(static_cast<std::uint64_t>(value)) : scalar(Kind::Other, {});
  }
  bool number_unsigned(number_unsigned_t value) override { return unsigned_value(value); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, {}); }
  bool string(string_t& value) override { return scalar(Kind::String, std::move(value)); }
  bool binary(binary_t&) override { return scalar(Kind::Other, {}); }

  // No known field holds an array, so one is accepted only inside a skipped value. That is why
  // end_array can lower the depth without a test.
  bool start_array(std::size_t) override {
    if (skip_depth_ > 0 || take_skip()) {
      ++skip_depth_;
      return true;
    }
    return wrong_type();
  }
  bool end_array() override {
    --skip_depth_;
    return true;
  }

  bool start_object(std::size_t) override {
    // Skipping an unknown field: the flag set by key() is used up by the value's first event, then
    // the depth takes over until the matching end. For "x": {"a": [1]} the depth goes 1, 2, 1, 0,
    // and `level_` never moves.
    if (skip_depth_ > 0 || take_skip()) {
      ++skip_depth_;
      return true;
    }
    switch (level_) {
      case Level::Root:
        level_ = Level::Top;
        return true;
      case Level::Top:
        if (field_ != "components") return wrong_type();
        level_ = Level::Components;
        return true;
      case Level::Components:
        level_ = Level::Component;
        // Both are reset for each component, or the last one's fields would count as seen in this
        // one.
        component_ = Installed{};
        component_seen_.clear();
        return true;
      case Level::Component:
        return wrong_type();
    }
    return wrong_type();
  }

  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    auto& seen = level_ == Level::Top          ? top_seen_
                 : level_ == Level::Components ? components_seen_
                                               : component_seen_;
    // Checked before the name is known to matter, so an unknown field given twice is an error too.
    // The message needs `name`, which is moved away only afterwards.
    if (!seen.insert(name).second) return fault(fmt::format("duplicate field `{}`", name));
    field_ = std::move(name);
    // At this level the key is a component's name, which may be any text, so it is never marked
    // for skipping.
    if (level_ == Level::Components) {
      component_name_ = field_;
      return true;
    }
    bool known = level_ == Level::Top
                     ? (field_ == "site" || field_ == "components" || field_ == "gateway_layout")
                     : (field_ == "version" || field_ == "sha256" || field_ == "installed_at" ||
                        field_ == "previous");
    skip_next_ = !known;
    return true;
  }

  bool end_object() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    switch (level_) {
      case Level::Component:
        // Only presence is checked, since each value's type was checked as it arrived. "previous"
        // may be left out.
        for (const char* required : {"version", "sha256", "installed_at"}) {
          if (!component_seen_.contains(required)) {
            return fault(fmt::format("missing field `{}`", required));
          }
        }
        // Stored only once its object has closed with all required fields. Repeated names were
        // refused in key(), so no earlier entry is overwritten.
        state.components[component_name_] = std::move(component_);
        level_ = Level::Components;
        return true;
      case Level::Components:
        level_ = Level::Top;
        return true;
      default:
        level_ = Level::Root;
        return true;
    }
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = fmt::format("{} at {}", lexer_reason(ex.what()), input_.where(input_.taken()));
    return false;
  }

 private:
  // The innermost open object that is not being skipped; Root means that none is open.
  enum class Level { Root, Top, Components, Component };
  // Other covers booleans, negative integers and fractions, which are valid for no known field.
  enum class Kind { Null, String, Other };

  // Reads and clears the flag at once, so it covers exactly one value. Callers test the depth
  // first, then this.
  bool take_skip() { return std::exchange(skip_next_, false); }

  // Returning false stops the parser, so the first fault found is the one reported.
  bool fault(std::string reason) {
    error = fmt::format("{} at {}", reason, input_.where(input_.taken()));
    return false;
  }

  // At the root no key has been read, so there is no field to name. Among the components `field_`
  // is the component's name, as in "invalid type for `pos`: expected an object".
  bool wrong_type() {
    if (level_ == Level::Root) return fault("invalid type: expected a JSON object");
    return fault(fmt::format("invalid type for `{}`: expected {}", field_, expected()));
  }

  // Only words the message; the checks are in scalar(), unsigned_value() and start_object(), and a
  // change to what a field accepts has to be made in both places.
  std::string expected() const {
    if (level_ == Level::Top) {
      if (field_ == "gateway_layout") {
        return fmt::format("\"{}\", \"{}\" or null", GATEWAY_CURRENT, GATEWAY_OLDER);
      }
      return field_ == "site" ? "a string or null" : "an object";
    }
    if (level_ == Level::Components) return "an object";
    if (field_ == "installed_at") return "a non-negative integer";
    if (field_ == "previous") return "a string or null";
    return "a string";
  }

  // "installed_at" is the only field that takes a number; the skip test comes first so that
  // numbers in unknown fields pass.
  bool unsigned_value(std::uint64_t value) {
    if (skip_depth_ > 0 || take_skip()) return true;
    if (level_ != Level::Component || field_ != "installed_at") return wrong_type();
    component_.installed_at = value;
    return true;
  }

  // Each accepted pairing of field and kind returns from its branch; whatever falls through ends
  // as a wrong type. A null for an optional field leaves it unset, the same as leaving the field
  // out.
  bool scalar(Kind kind, std::string value) {
    if (skip_depth_ > 0 || take_skip()) return true;
    if (level_ == Level::Top && field_ == "site") {
      if (kind == Kind::Null) {
        state.site.reset();
        return true;
      }
      if (kind == Kind::String) {
        state.site = std::move(value);
        return true;
      }
    } else if (level_ == Level::Top && field_ == "gateway_layout") {
      if (kind == Kind::Null) {
        state.gateway_layout.reset();
        return true;
      }
      if (kind == Kind::String) {
        if (value != GATEWAY_CURRENT && value != GATEWAY_OLDER) {
          return fault(fmt::format("invalid value for `{}`: expected {}", field_, expected()));
        }
        state.gateway_layout = std::move(value);
        return true;
      }
    } else if (level_ == Level::Component) {
      if (field_ == "previous" && kind == Kind::Null) {
        component_.previous.reset();
        return true;
      }
      if (kind == Kind::String) {
        if (field_ == "version") component_.version = std::move(value);
        if (field_ == "sha256") component_.sha256 = std::move(value);
        if (field_ == "previous") component_.previous = std::move(value);
        // The field matches at most one name above, so the value is moved once at most.
        // "installed_at" given as text, such as "5", matches none and falls through to the error.
        if (field_ != "installed_at") return true;
      }
    }
    return wrong_type();
  }

  const JsonInput& input_;
  Level level_ = Level::Root;
  std::string field_;
  // Kept apart from `field_`, which the component's own keys overwrite before end_object needs the
  // name.
  std::string component_name_;
  Installed component_;
  bool skip_next_ = false;
  int skip_depth_ = 0;
  // The first two sets are never cleared: the file has one top object, and a second "components"
  // is refused as a duplicate.
  std::set<std::string> top_seen_, components_seen_, component_seen_;
};

Result<State> parse(std::string_view text) {
  JsonInput input(text);
  Reader reader(input);
  bool ok = input.parse(reader);
  if (!ok) return fail(reader.error.empty() ? "invalid JSON" : reader.error);
  // A member is not moved implicitly on return, so the move avoids copying the component map.
  return std::move(reader.state);
}

std::string quoted_json(std::string_view text) {
  // The replace handler writes U+FFFD for bytes that are not UTF-8, where the default would throw.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  // Rounds down, so 1.9 seconds gives 1; a time before 1970 is negative and becomes 0, as the
  // result is unsigned.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<State> State::load(files::FileOps& ops, const fs::path& file) {
  auto text = ops.read(file);
  if (!text) {
    // A missing file is a till with nothing installed; any other read failure is an error, so it
    // cannot pass for an empty state.
    if (text.error().not_found) return State{};
    return fail(text.error());
  }
  if (!valid_utf8(*text)) {
    return fail(fmt::format("{}: stream did not contain valid UTF-8", display(file)));
  }
  auto state = parse(*text);
  if (!state) {
    return fail(
        fmt::format("{}: {}; delete it to reinstall everything", display(file), state.error()));
  }
  return state;
}

// Unset optional fields are left out, not written as null; the reader takes both alike.
std::string State::to_json() const {
  std::string out = "{\n";
  if (site) out += fmt::format("  \"site\": {},\n", quoted_json(*site));
  if (gateway_layout) {
    out += fmt::format("  \"gateway_layout\": {},\n", quoted_json(*gateway_layout));
  }
  if (components.empty()) {
    out += "  \"components\": {}\n";
  } else {
    out += "  \"components\": {\n";
    std::size_t left = components.size();
    for (const auto& [name, entry] : components) {
      out += fmt::format("    {}: {{\n", quoted_json(name));
      out += fmt::format("      \"version\": {},\n", quoted_json(entry.version));
      out += fmt::format("      \"sha256\": {},\n", quoted_json(entry.sha256));
      out += fmt::format("      \"installed_at\": {}", entry.installed_at);
      // The line before ends without a comma, so "previous" brings its own when it is there.
      if (entry.previous)
        out += fmt::format(",\n      \"previous\": {}", quoted_json(*entry.previous));
      // Counts down to place the commas: with two components `left` becomes 1 after the first,
      // which gets one, and 0 after the second, which gets none.
      out += --left > 0 ? "\n    },\n" : "\n    }\n";
    }
    out += "  }\n";
  }
  out += "}\n";
  return out;
}

Result<void> State::save(files::FileOps& ops, const fs::path& file) const {
  fs::path folder = file.parent_path();
  // A bare file name has no parent, and so no folder to create.
  if (!folder.empty()) {
    if (auto made = ops.create_directories(folder); !made) {
      return fail(made.error());
    }
  }
  fs::path temporary = file;
  // Replaces the extension instead of appending to it: installed.json gives installed.json.tmp, in
  // the same folder as the file.
  temporary.replace_extension("json.tmp");
  auto replaced = ops.replace(file, temporary, to_json());
  if (!replaced) {
    return fail(replaced.error().message());
  }
  return {};
}

// Changes only the state in memory; save() writes it out.
void State::record(std::string_view component, std::string version, std::string sha256,
                   std::chrono::system_clock::time_point now) {
  Installed entry{std::move(version), std::move(sha256), unix_seconds(now), std::nullopt};
  if (auto old = components.find(std::string(component)); old != components.end()) {
    // Recording the same version again keeps the older "previous". After 1.0 and then 1.1 it is
    // 1.0, and a second 1.1 leaves it at 1.0 instead of naming 1.1 itself. The value is copied
    // before the old entry is overwritten below.
    entry.previous = old->second.version != entry.version ? std::optional(old->second.version)
                                                          : old->second.previous;
  }
  components.insert_or_assign(std::string(component), std::move(entry));
}

}  // namespace kestrun::state
