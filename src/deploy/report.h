// Report and Entry: the outcome of one run and of each component, filled by the deployment
// engine and handed to the driver, and the report's two printed forms: one JSON line, or text
// lines.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun {

// A --download-only run's action words: the artifact was fetched into the cache, or the cache
// already held it verified.
inline constexpr std::string_view DOWNLOADED = "downloaded";
inline constexpr std::string_view CACHED = "cached";

// One component's line of the report.
struct Entry {
  std::string name;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::string action;
  std::vector<std::string> notes;
  std::optional<std::string> error;

  bool operator==(const Entry&) const = default;
};

// A release held on this till (--hold), as the report shows it.
struct HeldRelease {
  std::string name;
  std::string version;
  std::string since;  // UTC, as --status writes times

  bool operator==(const HeldRelease&) const = default;
};

// What one run did.
struct Report {
  std::string deployer;
  std::optional<std::string> updated_from;
  // A dry run's: the newer kestrun the manifest names, which a real run would hand over to.
  std::optional<std::string> takes_over;
  std::string manifest;
  std::optional<std::string> site;
  // Notes on the run as a whole, e.g. a site the manifest has no pins for.
  std::vector<std::string> notes;
  // The holds on this till once the run is over (in a dry run: as a real run would leave them).
  std::vector<HeldRelease> holds;
  bool dry_run = false;
  std::vector<Entry> components;
  std::string reboot;
  bool needs_reboot = false;
  std::string launchers;
  bool ok = false;
  // When each component's release was prepared by day, by its name: shown on the component's
  // entry ("prepared" in JSON, "{name} {version} prepared at {time}" in text).
  std::map<std::string, std::string, std::less<>> prepared;
};

// The report as one compact JSON object, members in their fixed order, without a newline.
std::string report_json(const Report& report);

// The text form: one line per entry, its notes and error, the run's notes ("note: ..."), then
// the reboot line.
std::string report_text(const Report& report);

// The JSON form and a newline, on standard output.
void print_json(const Report& report);

// The text form, on standard output.
void print_human(const Report& report);

}  // namespace kestrun
