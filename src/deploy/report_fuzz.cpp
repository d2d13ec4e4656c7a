// Fuzzes the report's JSON line, which scripts on the till read: a Report is built from the
// input, printed, and read back. The line must always be valid JSON with the members in their
// fixed order (updated_from and notes only when there are any), hold no control character in any
// text (each is written with escape_controls), and read back to the same report with its texts
// so escaped (bad bytes replaced, never a crash).
//
// Input: a flags byte for the report, then its texts, then per entry a flags byte and the
// entry's texts; every text ends at a byte 0xFF (which never occurs in UTF-8) or at the end.
// Report flags: 1 dry_run, 2 needs_reboot, 4 ok, 8 updated_from, 16 site. Entry flags: 1
// before, 2 after, 4 error, bits 3-4 the number of notes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deploy/report.h"
#include "util/text.h"

namespace {

using Json = nlohmann::ordered_json;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  std::string text() {
    std::size_t end = rest_.find('\xFF');
    std::string t(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return t;
  }
  std::optional<std::string> text_if(bool present) {
    return present ? std::optional<std::string>(text()) : std::nullopt;
  }

 private:
  std::string_view rest_;
};

[[noreturn]] void fault(const char* what, const std::string& line) {
  std::fprintf(stderr, "%s:\n%s\n", what, line.c_str());
  std::abort();
}

// The text as read back: its control characters escaped and its bad bytes replaced.
bool same_text(const Json& j, const std::string& text) {
  return j.is_string() && j.get<std::string>() == kestrun::escape_controls(text);
}

// Whether a printed form holds a control character (C0 but its line ends, DEL, C1 as UTF-8).
bool holds_control(std::string_view printed, bool line_ends) {
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const auto c = static_cast<unsigned char>(printed[i]);
    if ((c < 0x20 && !(line_ends && c == '\n')) || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < printed.size() && static_cast<unsigned char>(printed[i + 1]) < 0xA0) {
      return true;
    }
  }
  return false;
}

bool same_optional(const Json& j, const std::optional<std::string>& text) {
  return text ? same_text(j, *text) : j.is_null();
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrun::Entry;
  using kestrun::Report;
  Input in(data, size);
  Report report;
  const std::uint8_t flags = in.byte();
  report.dry_run = flags & 1;
  report.needs_reboot = flags & 2;
  report.ok = flags & 4;
  report.deployer = in.text();
  report.updated_from = in.text_if(flags & 8);
  report.manifest = in.text();
  report.site = in.text_if(flags & 16);
  report.reboot = in.text();
  report.launchers = in.text();
  while (!in.empty() && report.components.size() < 8) {
    Entry e;
    const std::uint8_t f = in.byte();
    e.name = in.text();
    e.before = in.text_if(f & 1);
    e.after = in.text_if(f & 2);
    e.action = in.text();
    for (int n = (f >> 3) & 3; n > 0; --n) e.notes.push_back(in.text());
    e.error = in.text_if(f & 4);
    report.components.push_back(std::move(e));
  }

  const std::string line = kestrun::report_json(report);
  const std::string text = kestrun::report_text(report);
  if (line.find('\n') != std::string::npos) fault("the JSON form is not one line", line);
  if (holds_control(line, false)) fault("the JSON form holds a control character", line);
  if (holds_control(text, true)) fault("the text form holds a control character", text);
  const Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) fault("the JSON form does not read back", line);

  std::vector<std::string> want = {"deployer"};
  if (report.updated_from) want.push_back("updated_from");
  for (const char* k :
       {"manifest", "site", "dry_run", "components", "reboot", "needs_reboot", "launchers", "ok"}) {
    want.push_back(k);
  }
  if (keys(j) != want) fault("the members are not the fixed ones in order", line);
  bool same = same_text(j["deployer"], report.deployer) &&
              (!report.updated_from || same_text(j["updated_from"], *report.updated_from)) &&
              same_text(j["manifest"], report.manifest) && same_optional(j["site"], report.site) &&
              j["dry_run"] == report.dry_run && same_text(j["reboot"], report.reboot) &&
              j["needs_reboot"] == report.needs_reboot &&
              same_text(j["launchers"], report.launchers) && j["ok"] == report.ok &&
              j["components"].is_array() && j["components"].size() == report.components.size();
  if (!same) fault("the report does not read back", line);
  for (std::size_t i = 0; i < report.components.size(); ++i) {
    const Entry& e = report.components[i];
    const Json& je = j["components"][i];
    std::vector<std::string> entry_keys = {"name", "before", "after", "action"};
    if (!e.notes.empty()) entry_keys.push_back("notes");
    entry_keys.push_back("error");
    if (!je.is_object() || keys(je) != entry_keys) fault("an entry's members are wrong", line);
    bool entry_same = same_text(je["name"], e.name) && same_optional(je["before"], e.before) &&
                      same_optional(je["after"], e.after) && same_text(je["action"], e.action) &&
                      same_optional(je["error"], e.error);
    for (std::size_t n = 0; entry_same && n < e.notes.size(); ++n) {
      entry_same = je["notes"].is_array() && je["notes"].size() == e.notes.size() &&
                   same_text(je["notes"][n], e.notes[n]);
    }
    if (!entry_same) fault("an entry does not read back", line);
  }
  return 0;
}
