// The report's two printed forms: one JSON line, or text lines.
#pragma once

#include <string>

#include "deploy/report.h"

namespace kestrun {

// The report as one compact JSON object, members in their fixed order, without a newline.
std::string report_json(const Report& report);

// The text form: one line per entry, its notes and error, then the reboot line.
std::string report_text(const Report& report);

// The JSON form and a newline, on standard output.
void print_json(const Report& report);

// The text form, on standard output.
void print_human(const Report& report);

}  // namespace kestrun
