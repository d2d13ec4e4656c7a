// The operations on the text of gateway.toml.
#include "gateway/config.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "gateway/toml_doc.h"
#include "util/file.h"
#include "util/text.h"

namespace kestrun::gateway {

namespace fs = std::filesystem;

// Reads values out of the text of gateway.toml and makes longer texts from it. The template below
// is filled by render_template, and the result can serve as the source that add_missing merges
// into a till's own file. Functions that add keys parse the text into a Document, plan additions
// against its tables and call write() at the end, while those that only read walk the parsed
// tables. Parse errors are passed on by the functions that return a Result, and the others answer
// with a default, nothing or a shorter list.
const std::string_view TEMPLATE =
    "# Written by kestrun. Edit on the till if you must: kestrun never rewrites\n"
    "# this file, it only adds keys that are missing.\n"
    "[gateway]\n"
    "listen = \"127.0.0.1:{{ListenPort}}\"\n"
    "database = \"gateway.sqlite\"\n"
    "\n"
    "[channels.{{Channel}}]\n"
    "terminal = \"{{Terminal}}\"\n"
    "\n"
    "[channels.{{Channel}}.driver.zvt.setup]\n"
    "password = {{Password}}\n"
    "receipts = \"Terminal\"\n"
    "intermediate_status = true\n";

namespace {

// The search goes on after the inserted text, so a value that contains the placeholder itself is
// not expanded again and cannot loop. The placeholder must not be empty, as an empty text is found
// at every position and the loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// An unsigned decimal number with an optional leading "+".
template <class T>
std::optional<T> unsigned_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // A lone "+" leaves an empty text here and "++5" leaves a second sign; neither is a number.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops without an error at the first character that is no digit, so "12x" is caught
  // only by comparing the end. A value too large for T, such as 70000 for a 16-bit port, comes
  // back as an error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Null when a key on the way is absent or holds something other than a table. The result points
// into the table passed in, so it is valid only as long as that table is.
const toml::table* table_at(const toml::table& from, std::initializer_list<std::string_view> keys) {
  const toml::table* t = &from;
  for (auto key : keys) {
    const toml::node* n = t->get(key);
    if (n == nullptr || !n->is_table()) return nullptr;
    t = n->as_table();
  }
  return t;
}

const toml::table* channels_of(const toml::table& root) {
  const toml::node* n = root.get("channels");
  return n != nullptr ? n->as_table() : nullptr;
}

// Plans into `doc` every key of `src` that `dst` (a table of `doc`) lacks, recursing into tables
// both have; `inside_channels` and `depth` carry the channels rule. Returns whether it added.
bool merge(Document& doc, const toml::table& dst, const toml::table& src, bool inside_channels,
           int depth) {
  // A till that names any channel of its own gets none of the template's.
  const bool may_add = !(inside_channels && depth == 0 && !dst.empty());
  bool added = false;
  for (const auto& [key, item] : in_file_order(src)) {
    // When both sides have the key and either value is not a table, neither branch below applies
    // and the file's own value stays.
    const toml::node* have = dst.get(key);
    if (have == nullptr) {
      if (may_add) {
        doc.add(dst, std::string(key), *item);
        added = true;
      }
    } else if (have->is_table() && item->is_table()) {
      const bool is_channels = key == "channels";
      // The children of the outermost channels table are at depth 0, where the channels rule
      // applies. With kasse2 in the file, the template's kasse1 is not added; with kasse1 in both,
      // the merge enters it at depth 1 and may add its missing keys. A key named channels inside
      // that table is an ordinary level.
      const int child_depth = is_channels && !inside_channels ? 0 : depth + 1;
      added |= merge(doc, *have->as_table(), *item->as_table(), inside_channels || is_channels,
                     child_depth);
    }
  }
  return added;
}

}  // namespace

SocketAddr default_rpc_addr() { return SocketAddr::v4_of(127, 0, 0, 1, DEFAULT_RPC_PORT); }

Result<std::string> render_template(const std::optional<std::string>& terminal,
                                    std::uint64_t password) {
  std::string text(TEMPLATE);
  replace_all(text, "{{ListenPort}}", std::to_string(DEFAULT_RPC_PORT));
  replace_all(text, "{{Channel}}", CHANNEL);
  replace_all(text, "{{Terminal}}", terminal.value_or(""));
  replace_all(text, "{{Password}}", std::to_string(password));
  // Runs after all the replacements, so a brace pair that came in with the terminal is refused as
  // well. The message quotes from the braces to the end of that line.
  if (std::size_t at = text.find("{{"); at != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(at);
    rest = rest.substr(0, rest.find('\n'));
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    return fail(fmt::format("gateway template: unfilled {}", rest));
  }
  // A filled value that breaks the syntax (a password beyond TOML's integers, a quote in the
  // terminal) must not become a file.
  Document doc = TRY(Document::parse(text, "gateway template"));
  if (terminal) return text;

  const toml::table* channel = table_at(doc.root(), {"channels", CHANNEL});
  const toml::node* line = channel != nullptr ? channel->get("terminal") : nullptr;
  if (line == nullptr) return text;
  std::size_t begin = doc.begin_of(*line);
  // The whole line has to go, key and newline included, so the cut runs from just after the
  // previous newline to just after the next one. The first or last line of the text has no such
  // newline, and the text's own bounds are used instead.
  std::size_t start = text.rfind('\n', begin);
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t end = text.find('\n', begin);
  end = end == std::string::npos ? text.size() : end + 1;
  std::string out = text.substr(0, start) + text.substr(end);

  // The line was cut by byte position, so the result is parsed again and compared with a copy of
  // the parsed values from which only the terminal was erased. A cut that took too much or too
  // little would show as a difference.
  toml::table expected = doc.root();
  expected.get("channels")->as_table()->get(CHANNEL)->as_table()->erase("terminal");
  Document again = TRY(Document::parse(out, "gateway template"));
  if (!same_values(expected, again.root())) invariant_broken("template without terminal");
  return out;
}

Result<std::optional<std::string>> add_missing(std::string_view existing, std::string_view tmpl) {
  Document doc = TRY(parse(existing));
  Document source = TRY(parse(tmpl));
  // The root is not inside channels, so missing top-level keys may be added even though the depth
  // is 0. Without any addition write() is not called, and the caller can tell that the file needs
  // no change.
  if (!merge(doc, doc.root(), source.root(), false, 0)) return std::optional<std::string>();
  return std::optional<std::string>(TRY(doc.write()));
}

Result<std::string> set_terminal_id(std::string_view text, std::string_view channel,
                                    std::uint64_t id) {
  // TOML integers are signed 64-bit. This has to come before the casts below, which would turn a
  // larger id into a negative number.
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(fmt::format("gateway.toml: terminal id {} is beyond TOML's integers", id));
  }
  Document doc = TRY(parse(text));
  const std::string_view steps[] = {"channels", channel, "driver", "zvt", "setup"};
  const toml::table* at = &doc.root();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const toml::node* next = at->get(steps[i]);
    if (next == nullptr) {
      // The rest of the way, down to the id, is new.
      toml::table chain;
      chain.insert("terminal_id", static_cast<std::int64_t>(id));
      // Wraps the id from the inside out. If driver is the first missing step (i = 2), the chain
      // becomes setup, then zvt around it, and is added to the channel under the key driver. The
      // table added to is thus one the file already has.
      for (std::size_t j = std::size(steps) - 1; j > i; --j) {
        toml::table outer;
        outer.insert(steps[j], std::move(chain));
        chain = std::move(outer);
      }
      doc.add(*at, std::string(steps[i]), chain);
      return doc.write();
    }
    if (!next->is_table()) return fail(fmt::format("gateway.toml: {} is not a table", steps[i]));
    at = next->as_table();
  }
  // A terminal_id of any type counts as set, even one that is not a number, and the text is
  // returned byte for byte.
  if (at->contains("terminal_id")) return std::string(text);
  doc.add(*at, "terminal_id", toml::value<std::int64_t>(static_cast<std::int64_t>(id)));
  return doc.write();
}

// An empty string means that there is a channels table but no channel in it has a terminal string;
// nullopt means that there was no table to look at.
std::optional<std::string> terminal_of_config(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::nullopt;
  const toml::table* channels = channels_of(doc->root());
  if (channels == nullptr) return std::nullopt;
  std::string out;
  for (const auto& [name, channel] : in_file_order(*channels)) {
    const toml::table* t = channel->as_table();
    const toml::node* terminal = t != nullptr ? t->get("terminal") : nullptr;
    if (terminal == nullptr || !terminal->is_string()) continue;
    if (!out.empty()) out += ", ";
    out += terminal->as_string()->get();
  }
  return out;
}

Result<std::vector<std::string>> channels_without_id(std::string_view text) {
  Document doc = TRY(parse(text));
  std::vector<std::string> out;
  const toml::table* channels = channels_of(doc.root());
  if (channels == nullptr) return out;
  for (const auto& [name, channel] : in_file_order(*channels)) {
    const toml::table* t = channel->as_table();
    const toml::table* setup = t != nullptr ? table_at(*t, {"driver", "zvt", "setup"}) : nullptr;
    // A path that breaks off, as with driver = "zvt", counts as having no id, although
    // set_terminal_id refuses such a channel.
    if (setup == nullptr || !setup->contains("terminal_id")) out.emplace_back(name);
  }
  return out;
}

std::uint16_t listen_port(std::string_view text) {
  auto parsed = read_toml(text);
  if (!parsed) return DEFAULT_RPC_PORT;
  const toml::table* gateway = table_at(*parsed, {"gateway"});
  const toml::node* listen = gateway != nullptr ? gateway->get("listen") : nullptr;
  if (listen == nullptr || !listen->is_string()) return DEFAULT_RPC_PORT;
  std::string_view value = listen->as_string()->get();
  // The last colon is the one before the port, also in "[::]:9401". A value without a colon is
  // read as a port in full.
  if (std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
    value.remove_prefix(colon + 1);
  }
  return unsigned_number<std::uint16_t>(value).value_or(DEFAULT_RPC_PORT);
}

std::vector<SocketAddr> listen_addrs(files::FileOps& ops, const std::vector<fs::path>& paths) {
  std::vector<SocketAddr> out;
  for (const auto& path : paths) {
    auto text = ops.read(path);
    // Skipped files leave no gap, so the result can be shorter than the list of paths and
    // positions need not match. A readable file that is not valid TOML still gives the default
    // address.
    if (!text || !valid_utf8(*text)) continue;
    SocketAddr addr = default_rpc_addr();
    auto parsed = read_toml(*text);
    if (parsed) {
      const toml::table* gateway = table_at(*parsed, {"gateway"});
      const toml::node* listen = gateway != nullptr ? gateway->get("listen") : nullptr;
      if (listen != nullptr && listen->is_string()) {
        if (auto a = SocketAddr::parse(listen->as_string()->get())) addr = *a;
      }
    }
    out.push_back(addr.loopback_if_unspecified());
  }
  return out;
}

Result<std::string> terminal_address(std::string_view text) {
  std::string full(text);
  // Any colon is taken to mean that a port was given, so an IPv6 address never gets the default
  // one.
  if (full.find(':') == std::string::npos) full += fmt::format(":{}", DEFAULT_TERMINAL_PORT);
  auto addr = SocketAddr::parse(full);
  if (!addr) {
    return fail(
        fmt::format("--terminal {}: {}; an address like 192.168.20.123 or "
                    "192.168.20.123:20007",
                    quoted_form(text), addr.error()));
  }
  return addr->to_string();
}

std::vector<std::pair<std::string, std::uint64_t>> read_probe(std::string_view output) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // The last line may lack a newline; then everything left is consumed and the loop ends.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    // Empty fields are kept, so the id is always the third field even when the one before it is
    // blank.
    for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos;) {
      fields.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    fields.push_back(line);
    if (fields.size() < 3) continue;
    if (auto id = unsigned_number<std::uint64_t>(trim(fields[2]))) {
      out.emplace_back(std::string(trim(fields[0])), *id);
    }
  }
  return out;
}

}  // namespace kestrun::gateway
