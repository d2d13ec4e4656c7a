// Report printers. The JSON writer keeps insertion order, so members come out as listed here.
#include "deploy/report.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "util/console.h"
#include "util/expected.h"
#include "util/text.h"

namespace kestrun {

namespace {

using Json = nlohmann::ordered_json;

// Every text the report prints is escaped here, whatever its source: a gateway's or a child's
// words reach notes and errors, and no control character of theirs reaches the console.
std::string shown(const std::string& text) { return escape_controls(text); }

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(shown(*text)) : Json(nullptr);
}

Json shown_texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const std::string& text : list) out.push_back(shown(text));
  return out;
}

// Left- or right-aligns to a width counted in characters, not bytes; longer texts stay whole.
std::string pad(const std::string& text, std::size_t width, bool right) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars >= width) return text;
  std::string fill(width - chars, ' ');
  return right ? fill + text : text + fill;
}

}  // namespace

std::string report_json(const Report& report) {
  Json j = Json::object();
  j["deployer"] = shown(report.deployer);
  if (report.updated_from) j["updated_from"] = shown(*report.updated_from);
  if (report.takes_over) j["takes_over"] = shown(*report.takes_over);
  j["manifest"] = shown(report.manifest);
  j["site"] = optional_text(report.site);
  if (!report.notes.empty()) j["notes"] = shown_texts(report.notes);
  if (!report.holds.empty()) {
    Json holds = Json::array();
    for (const HeldRelease& hold : report.holds) {
      holds.push_back(Json{{"name", shown(hold.name)},
                           {"version", shown(hold.version)},
                           {"since", shown(hold.since)}});
    }
    j["holds"] = std::move(holds);
  }
  j["dry_run"] = report.dry_run;
  Json components = Json::array();
  for (const Entry& e : report.components) {
    Json entry = Json::object();
    entry["name"] = shown(e.name);
    entry["before"] = optional_text(e.before);
    entry["after"] = optional_text(e.after);
    entry["action"] = shown(e.action);
    if (!e.notes.empty()) entry["notes"] = shown_texts(e.notes);
    entry["error"] = optional_text(e.error);
    if (auto at = report.prepared.find(e.name); at != report.prepared.end()) {
      entry["prepared"] = shown(at->second);
    }
    components.push_back(std::move(entry));
  }
  j["components"] = std::move(components);
  j["reboot"] = shown(report.reboot);
  j["needs_reboot"] = report.needs_reboot;
  j["launchers"] = shown(report.launchers);
  j["ok"] = report.ok;
  // The texts are valid UTF-8 once escaped; replacing rather than throwing keeps the writer
  // total all the same.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string report_text(const Report& report) {
  std::ostringstream out;
  for (const Entry& e : report.components) {
    out << pad(shown(e.name), 8, false) << ' ' << pad(shown(e.before.value_or("-")), 20, true)
        << " -> " << pad(shown(e.after.value_or("-")), 20, false) << ' ' << shown(e.action) << '\n';
    if (auto at = report.prepared.find(e.name); at != report.prepared.end()) {
      out << "         " << shown(e.name) << ' ' << shown(e.after.value_or("-")) << " prepared at "
          << shown(at->second) << '\n';
    }
    for (const std::string& note : e.notes) out << "         " << shown(note) << '\n';
    if (e.error) out << "         ERROR " << shown(*e.error) << '\n';
  }
  for (const std::string& note : report.notes) out << "note: " << shown(note) << '\n';
  if (report.takes_over) {
    out << "kestrun " << shown(*report.takes_over) << " would take over a real run\n";
  }
  out << "reboot: " << shown(report.reboot);
  if (!report.ok) out << "   FAILED";
  out << '\n';
  return out.str();
}

void print_json(const Report& report) { write_stdout(report_json(report) + "\n"); }

void print_human(const Report& report) { write_stdout(report_text(report)); }

}  // namespace kestrun
