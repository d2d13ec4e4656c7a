// The manifest reader: nlohmann/json's SAX events drive a typed state machine that knows the
// manifest's fields; every error, ours or the JSON lexer's, is placed at a line and column.
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "manifest/manifest.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace kestrun::manifest {

namespace {

// Artifact is the deployer; Release an entry of a component's "previous" list; Check the
// arguments of a release's check.
enum class Kind {
  // Stays at the bottom of the frame stack for the whole read and accepts a single object, the
  // manifest.
  Root,
  Manifest,
  Artifact,
  Release,
  Component,
  Components,
  Sites,
  Site,
  Pins,
  Previous,
  Check,
  // The inside of an unlisted key's value. One frame serves for the whole value, however deep;
  // Frame::depth counts the containers within it.
  Skip
};

struct Field {
  std::string_view name;
  bool required;
};

// The listed keys of each record, in the order their absence is checked.
constexpr Field MANIFEST_FIELDS[] = {{"schema", true},   {"generated_at", true},
                                     {"deployer", true}, {"components", true},
                                     {"sites", false},   {"expires", false}};
constexpr Field ARTIFACT_FIELDS[] = {
    {"version", true}, {"url", true}, {"sha256", true}, {"size", false}};
constexpr Field RELEASE_FIELDS[] = {
    {"version", true}, {"url", true}, {"sha256", true}, {"check", false}, {"size", false}};
constexpr Field COMPONENT_FIELDS[] = {
    {"version", true},   {"url", true},    {"sha256", true}, {"requires_reboot", false},
    {"previous", false}, {"check", false}, {"size", false}};
constexpr std::string_view SIZE_EXPECTED = "a non-negative integer";
constexpr std::string_view CHECK_EXPECTED = "a non-empty array of non-empty strings";
constexpr Field SITE_FIELDS[] = {{"pins", false}};

// An empty span means the keys of that kind are names chosen by the manifest, as in Components,
// Sites and Pins, or that it has no keys to check at all.
std::span<const Field> fields_of(Kind kind) {
  switch (kind) {
    case Kind::Manifest:
      return MANIFEST_FIELDS;
    case Kind::Artifact:
      return ARTIFACT_FIELDS;
    case Kind::Release:
      return RELEASE_FIELDS;
    case Kind::Component:
      return COMPONENT_FIELDS;
    case Kind::Site:
      return SITE_FIELDS;
    default:
      return {};
  }
}

bool is_record(Kind kind) { return !fields_of(kind).empty(); }

// The index returned is also the field's bit in Frame::seen, so a table may not have more entries
// than an unsigned has bits. An unlisted key gives -1.
int field_index(Kind kind, std::string_view key) {
  auto fields = fields_of(kind);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

// One open object or array.
struct Frame {
  explicit Frame(Kind k) : kind(k) {}
  Kind kind;
  std::string key;        // the key whose value comes next
  // Set by key() and read by end(), which reports a required field whose bit is missing.
  unsigned seen = 0;      // one bit per listed field given so far
  std::size_t depth = 0;  // Skip: containers open inside the ignored value
  std::string name;       // Component and Site: the name it is listed under
  Artifact artifact;      // Artifact and Release; Check collects into artifact.check
  Component component;    // Component; Previous collects into component.previous
  Site site;              // Site; Pins collects into site.pins
};

// What kind of value arrived, for the slot check and for "invalid type" messages.
enum class Type { Null, Bool, Integer, Unsigned, Float, String, Object, Array };

// unsigned_value is filled only for Type::Unsigned; a negative number arrives as Integer and has
// just its text, which is enough for the message refusing it.
struct Value {
  explicit Value(Type t, std::string s = {}, bool b = false, std::uint64_t u = 0)
      : type(t), text(std::move(s)), flag(b), unsigned_value(u) {}
  Type type;
  std::string text;  // the string, or the number as written
  bool flag = false;
  std::uint64_t unsigned_value = 0;
};

std::string describe(const Value& v) {
  switch (v.type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return fmt::format("boolean `{}`", v.flag ? "true" : "false");
    case Type::Integer:
    case Type::Unsigned:
      return fmt::format("integer `{}`", v.text);
    case Type::Float:
      return fmt::format("floating point `{}`", v.text);
    case Type::String:
      return fmt::format("string {}", quoted_form(v.text));
    case Type::Object:
      return "object";
    case Type::Array:
      return "array";
  }
  return "value";
}

// Each SAX event is judged against the top frame. value() stores a scalar or pushes a frame for a
// container; end() checks that the frame is complete, pops it and moves what it collected into its
// parent or into manifest_. A callback that returns false stops the parse, and error_ then holds
// the message.
class Reader {
 public:
  explicit Reader(std::string_view text) : input_(text) { frames_.emplace_back(Kind::Root); }

  // Good for one call: the manifest is moved out at the end, and the frames and done_ are not set
  // back.
  Result<Manifest> run() {
    bool ok = false;
    try {
      ok = input_.parse(*this);
    } catch (const std::exception& e) {
      // The SAX path reports through parse_error; this is only a safety net.
      return fail(fmt::format("{}{}", e.what(), at(input_.taken())));
    }
    if (!ok || !done_) {
      if (error_.empty()) error_ = fmt::format("EOF while parsing a value{}", at(input_.taken()));
      return fail(error_);
    }
    return std::move(manifest_);
  }

  // nlohmann's SAX interface.
  bool null() { return value(Value(Type::Null)); }
  bool boolean(bool b) { return value(Value(Type::Bool, {}, b)); }
  bool number_integer(std::int64_t n) { return value(Value(Type::Integer, std::to_string(n))); }
  bool number_unsigned(std::uint64_t n) {
    return value(Value(Type::Unsigned, std::to_string(n), false, n));
  }
  // The text as written is kept for the message, so 586.0 is shown as "586.0". The number itself
  // is dropped, since no listed field takes a floating point value.
  bool number_float(double, const std::string& raw) { return value(Value(Type::Float, raw)); }
  bool string(std::string& s) { return value(Value(Type::String, std::move(s))); }
  // Required by the SAX interface, though JSON text has no binary values.
  bool binary(nlohmann::json::binary_t&) { return value(Value(Type::Array)); }
  bool start_object(std::size_t) { return value(Value(Type::Object)); }
  bool start_array(std::size_t) { return value(Value(Type::Array)); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(std::string& k) {
    Frame& top = frames_.back();
    if (is_record(top.kind)) {
      int i = field_index(top.kind, k);
      if (i >= 0) {
        // Only records refuse a repeated key. In Components, Sites and Pins the later entry simply
        // replaces the earlier one.
        if (top.seen & (1u << i)) {
          return error(fmt::format("duplicate field `{}`", k), input_.taken());
        }
        top.seen |= 1u << i;
      }
    }
    // An unlisted key is stored too: value() looks it up again to learn that the value after it
    // has to be skipped.
    top.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    if (done_) {
      // The document is complete: whatever the lexer tripped over is trailing text.
      std::size_t p = input_.text().find_first_not_of(" \t\r\n", root_end_);
      if (p == std::string_view::npos) p = input_.taken() == 0 ? 0 : input_.taken() - 1;
      return error("trailing characters", p + 1);
    }
    // The lexer's own count, which leaves out the character it looked ahead at after a number.
    std::size_t p = std::min(position, input_.text().size());
    return error(lexer_reason(e.what()), p);
  }

 private:
  // " at line L column C" for the character just before `offset`.
  std::string at(std::size_t offset) const { return " at " + input_.where(offset); }

  bool error(std::string what, std::size_t offset) {
    error_ = what + at(offset);
    return false;
  }

  // Where a value event happened. The lexer reads one character past a number; leave it out.
  std::size_t value_end(const Value& v) const {
    // In {"schema":-1} the lexer has already taken the closing brace, 13 characters in all, when
    // the number is reported; past_number steps back to column 12. Where a number ends the text
    // there is nothing to step over, which is why the last character is looked at first.
    std::size_t p = std::min(input_.taken(), input_.text().size());
    bool number = v.type == Type::Integer || v.type == Type::Unsigned || v.type == Type::Float;
    return number ? past_number(p) : p;
  }

  // The end of a number whose lexer has already taken the character after it.
  std::size_t past_number(std::size_t p) const {
    if (p > 0 &&
        std::string_view("0123456789.eE+-").find(input_.text()[p - 1]) == std::string_view::npos) {
      --p;
    }
    return p;
  }

  bool wrong_type(const Value& v, std::string_view expected) {
    return error(fmt::format("invalid type: {}, expected {}", describe(v), expected), value_end(v));
  }

  bool want_string(const Value& v, std::string& into) {
    if (v.type != Type::String) return wrong_type(v, "a string");
    into = v.text;
    return true;
  }

  // The name is taken by value because pushing a frame can move the whole stack, after which
  // value()'s references to the top frame and its key no longer hold. Callers therefore return at
  // once.
  bool want_container(const Value& v, Type type, Kind child, std::string name = {}) {
    if (v.type != type) return wrong_type(v, type == Type::Object ? "an object" : "an array");
    Frame f(child);
    f.name = std::move(name);
    frames_.push_back(std::move(f));
    return true;
  }

  bool value(Value v) {
    Frame& top = frames_.back();
    // Tested ahead of the rest, so that nothing inside an ignored value is checked or stored.
    if (top.kind == Kind::Skip) {
      if (v.type == Type::Object || v.type == Type::Array) ++top.depth;
      return true;
    }
    if (is_record(top.kind) && field_index(top.kind, top.key) < 0) {
      // An unlisted key: its value, however deep, is ignored.
      if (v.type == Type::Object || v.type == Type::Array) frames_.emplace_back(Kind::Skip);
      return true;
    }
    const std::string& key = top.key;
    switch (top.kind) {
      case Kind::Root:
        return want_container(v, Type::Object, Kind::Manifest);
      case Kind::Manifest:
        if (key == "schema") {
          if (v.type == Type::Unsigned && v.unsigned_value <= UINT32_MAX) {
            manifest_.schema = static_cast<std::uint32_t>(v.unsigned_value);
            return true;
          }
          // A whole number outside the range, such as -1 or 4294967296, is an "invalid value";
          // something that is not a whole number is an "invalid type".
          if (v.type == Type::Unsigned || v.type == Type::Integer) {
            return error(
                fmt::format("invalid value: {}, expected an unsigned 32-bit integer", describe(v)),
                value_end(v));
          }
          return wrong_type(v, "an unsigned 32-bit integer");
        }
        if (key == "generated_at") return want_string(v, manifest_.generated_at);
        if (key == "deployer") return want_container(v, Type::Object, Kind::Artifact);
        if (key == "components") return want_container(v, Type::Object, Kind::Components);
        if (key == "expires") return want_string(v, manifest_.expires.emplace());
        // Only "sites" is left here, since unlisted keys were skipped above. A key added to
        // MANIFEST_FIELDS needs its own branch before this line, or its value would be read as the
        // sites.
        return want_container(v, Type::Object, Kind::Sites);
      case Kind::Artifact:
      case Kind::Release:
      case Kind::Component: {
        // A component's own keys describe its current release, so they are stored one level down,
        // in component.current.
        Artifact& a = top.kind == Kind::Component ? top.component.current : top.artifact;
        if (key == "version") return want_string(v, a.version);
        if (key == "url") return want_string(v, a.url);
        if (key == "sha256") return want_string(v, a.sha256);
        if (key == "size") {
          if (v.type == Type::Unsigned) {
            a.size = v.unsigned_value;
            return true;
          }
          if (v.type == Type::Integer) {
            return error(fmt::format("invalid value: {}, expected {}", describe(v), SIZE_EXPECTED),
                         value_end(v));
          }
          return wrong_type(v, SIZE_EXPECTED);
        }
        if (key == "check") {
          if (v.type != Type::Array) return wrong_type(v, CHECK_EXPECTED);
          // Does not go through want_container, whose message would only ask for an array.
          frames_.emplace_back(Kind::Check);
          return true;
        }
        if (key == "requires_reboot") {
          if (v.type != Type::Bool) return wrong_type(v, "a boolean");
          top.component.requires_reboot = v.flag;
          return true;
        }
        // What remains is "previous", which only COMPONENT_FIELDS lists; the same rule for new
        // keys applies as for the manifest's.
        return want_container(v, Type::Array, Kind::Previous);
      }
      case Kind::Components:
        return want_container(v, Type::Object, Kind::Component, key);
      case Kind::Sites:
        return want_container(v, Type::Object, Kind::Site, key);
      case Kind::Site:
        return want_container(v, Type::Object, Kind::Pins);
      case Kind::Pins:
        return want_string(v, top.site.pins[key]);
      case Kind::Previous:
        return want_container(v, Type::Object, Kind::Release);
      case Kind::Check:
        if (v.type != Type::String) return wrong_type(v, "a non-empty string");
        if (v.text.empty()) {
          return error(fmt::format("invalid value: {}, expected a non-empty string", describe(v)),
                       value_end(v));
        }
        top.artifact.check.push_back(std::move(v.text));
        return true;
      case Kind::Skip:
        break;
    }
    return true;
  }

  bool end() {
    Frame& top = frames_.back();
    // The end of a container nested in an ignored value: the Skip frame stays until the value's
    // own bracket closes.
    if (top.kind == Kind::Skip && top.depth > 0) {
      --top.depth;
      return true;
    }
    if (top.kind == Kind::Check && top.artifact.check.empty()) {
      return error(fmt::format("invalid length 0, expected {}", CHECK_EXPECTED), input_.taken());
    }
    auto fields = fields_of(top.kind);
    // Reports the first missing field in table order, whatever order the document uses, and places
    // it at the closing brace.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !(top.seen & (1u << i))) {
        return error(fmt::format("missing field `{}`", fields[i].name), input_.taken());
      }
    }
    // Moved out before the pop, which destroys the frame that top refers to. The parent exists
    // because Root is never closed.
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    Frame& parent = frames_.back();
    switch (done.kind) {
      case Kind::Manifest:
        done_ = true;
        // Kept for parse_error, which from now on treats whatever goes wrong as trailing text.
        root_end_ = input_.taken();
        break;
      case Kind::Artifact:
        manifest_.deployer = std::move(done.artifact);
        break;
      case Kind::Release:
        // The parent is the Previous frame, which gathers the releases in its own component until
        // its array ends; they are moved into the real component below.
        parent.component.previous.push_back(std::move(done.artifact));
        break;
      // The parent is a Component or a Release. The deployer never opens a Check frame, because
      // its field table does not list the key.
      case Kind::Check:
        (parent.kind == Kind::Component ? parent.component.current : parent.artifact).check =
            std::move(done.artifact.check);
        break;
      case Kind::Component:
        // Assigned whole once the component is complete, so a repeated name replaces the earlier
        // entry with nothing carried over from it.
        manifest_.components[done.name] = std::move(done.component);
        break;
      case Kind::Site:
        manifest_.sites[done.name] = std::move(done.site);
        break;
      case Kind::Pins:
        parent.site.pins = std::move(done.site.pins);
        break;
      case Kind::Previous:
        parent.component.previous = std::move(done.component.previous);
        break;
      // Components, Sites and Skip have nothing to hand over: their entries were stored as each
      // one ended, or ignored.
      default:
        break;
    }
    return true;
  }

  JsonInput input_;
  std::vector<Frame> frames_;
  Manifest manifest_;
  bool done_ = false;
  std::size_t root_end_ = 0;
  std::string error_;
};

}  // namespace

// The records own their strings, so the manifest returned does not refer to json, which needs to
// live only for the call.
Result<Manifest> parse(std::string_view json) { return Reader(json).run(); }

}  // namespace kestrun::manifest
