// What kestrun's uv runs make of an application release: the pyproject.toml, uv.toml and uv.lock
// at its archive's top, read as uv reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::publish {

// The files at an application archive's top that uv reads; nothing for a file not there.
struct AppFiles {
  std::optional<std::string> pyproject;  // pyproject.toml
  std::optional<std::string> uv_toml;    // uv.toml, the settings kestrun's uv runs read
  bool lock = false;                     // uv.lock is there
};

// How a till starts an application: the name in [project.scripts] and, for messages, what runs
// it ("the POS shortcuts run it").
struct EntryPoint {
  std::string_view script;
  std::string_view runs_it;
};

struct AppFindings {
  std::vector<std::string> problems;  // each "{file}: {fault}" or "no ..."
  std::vector<std::string> skipped;   // what the files leave open
};

// Everything in these files that would keep kestrun's uv runs from installing `entry`, or that
// they would not do as the publisher wrote, in this order: no pyproject.toml, or one uv cannot
// read (a TOML error, no [project] table, no project name, tool.uv.managed = false); no `entry`
// script (unless the scripts are dynamic, which is left open); a virtual project, whose scripts
// uv never installs; no uv.lock; each [tool.uv] setting of pyproject.toml the runs ignore, with
// where it belongs; an index that tool.uv.sources names but pyproject.toml does not define; then
// a uv.toml uv cannot read or that holds project metadata, which belongs in pyproject.toml.
AppFindings judge_app_release(const AppFiles& files, const EntryPoint& entry);

}  // namespace kestrun::publish
