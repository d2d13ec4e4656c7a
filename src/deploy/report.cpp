// Report printers. The JSON writer keeps insertion order, so members come out as listed here.
#include "deploy/report.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "util/console.h"
#include "util/expected.h"

namespace kestrun {

namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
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
  j["deployer"] = report.deployer;
  if (report.updated_from) j["updated_from"] = *report.updated_from;
  if (report.takes_over) j["takes_over"] = *report.takes_over;
  j["manifest"] = report.manifest;
  j["site"] = optional_text(report.site);
  if (!report.notes.empty()) j["notes"] = report.notes;
  j["dry_run"] = report.dry_run;
  Json components = Json::array();
  for (const Entry& e : report.components) {
    Json entry = Json::object();
    entry["name"] = e.name;
    entry["before"] = optional_text(e.before);
    entry["after"] = optional_text(e.after);
    entry["action"] = e.action;
    if (!e.notes.empty()) entry["notes"] = e.notes;
    entry["error"] = optional_text(e.error);
    components.push_back(std::move(entry));
  }
  j["components"] = std::move(components);
  j["reboot"] = report.reboot;
  j["needs_reboot"] = report.needs_reboot;
  j["launchers"] = report.launchers;
  j["ok"] = report.ok;
  // Texts reach the report from files and child output already decoded to valid UTF-8;
  // replacing rather than throwing keeps the writer total all the same.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string report_text(const Report& report) {
  std::ostringstream out;
  for (const Entry& e : report.components) {
    out << pad(e.name, 8, false) << ' ' << pad(e.before.value_or("-"), 20, true) << " -> "
        << pad(e.after.value_or("-"), 20, false) << ' ' << e.action << '\n';
    for (const std::string& note : e.notes) out << "         " << note << '\n';
    if (e.error) out << "         ERROR " << *e.error << '\n';
  }
  for (const std::string& note : report.notes) out << "note: " << note << '\n';
  if (report.takes_over) {
    out << "kestrun " << *report.takes_over << " would take over a real run\n";
  }
  out << "reboot: " << report.reboot;
  if (!report.ok) out << "   FAILED";
  out << '\n';
  return out.str();
}

void print_json(const Report& report) { write_stdout(report_json(report) + "\n"); }

void print_human(const Report& report) { write_stdout(report_text(report)); }

}  // namespace kestrun
