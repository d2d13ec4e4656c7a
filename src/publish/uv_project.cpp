// An application release read as kestrun's uv runs read it. What is said here of uv was read in
// uv's own source at 0.5.1 and 0.12.5 (and 0.7.9, the oldest uv kestrun supports, where it
// says so); file names are those of uv's repository.
#include "publish/uv_project.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "gateway/toml_doc.h"
#include "util/text.h"

namespace kestrun::publish {

namespace {

// [tool.uv] keys that uv takes from its settings alone. kestrun's uv runs name the release's
// uv.toml as their one settings file (UV_CONFIG_FILE), and uv then reads that file and no other
// (`FilesystemOptions::from_file` in crates/uv/src/lib.rs), so in pyproject.toml these are ignored.
// They are uv's `Options` (OptionsWire in crates/uv-settings/src/settings.rs, 0.12.5; 0.5.1 has a
// subset of them), less:
// - what uv reads from the project's pyproject.toml itself, whatever the settings: `ToolUv` in
//   crates/uv-workspace/src/pyproject.rs (sources, index, workspace, managed, package,
//   default-groups, dependency-groups, dev-dependencies, override-, exclude-, constraint- and
//   build-constraint-dependencies, environments, required-environments, conflicts,
//   build-backend), which `uv lock` and `uv sync` take from the workspace
//   (crates/uv/src/commands/project/lock_target.rs, 0.12.5; lock.rs, 0.5.1), and cache-keys,
//   which crates/uv-cache-info/src/cache_info.rs reads from the pyproject.toml;
// - the settings of commands kestrun never runs: pip (uv pip), publish-url, trusted-publishing,
//   check-url (uv publish), add-bounds (uv add), audit.
// `index` is both: see ignored_indexes().
constexpr std::string_view SETTINGS_ONLY =
    "allow-insecure-host cache-dir compile-bytecode concurrent-builds concurrent-downloads "
    "concurrent-installs config-settings config-settings-package dependency-metadata "
    "exclude-newer exclude-newer-package extra-build-dependencies extra-build-variables "
    "extra-index-url find-links fork-strategy http-proxy https-proxy index-strategy index-url "
    "keyring-provider link-mode native-tls no-binary no-binary-package no-build "
    "no-build-isolation no-build-isolation-package no-build-package no-cache no-index no-proxy "
    "no-sources no-sources-package offline prerelease prerelease-package preview preview-features "
    "pypy-install-mirror python-downloads python-downloads-json-url python-install-mirror "
    "python-preference reinstall reinstall-package required-version resolution system-certs "
    "torch-backend upgrade upgrade-package";

// Settings that kestrun's uv runs give uv in their environment (apps/uv.cpp), which uv takes over
// any file (clap's `env` on --cache-dir in crates/uv-cache/src/cli.rs, on --link-mode and
// --python-preference in crates/uv-cli/src/lib.rs, 0.5.1 and 0.12.5): in either file they change
// nothing.
constexpr std::pair<std::string_view, std::string_view> SET_BY_KESTRUN[] = {
    {"cache-dir", "UV_CACHE_DIR"},
    {"link-mode", "UV_LINK_MODE"},
    {"python-preference", "UV_PYTHON_PREFERENCE"},
};

// Project metadata that uv reads only from pyproject.toml: a settings file named to uv holding any
// of it is refused from uv 0.7.22 on (`from_file` calls `validate_uv_toml`,
// crates/uv-settings/src/lib.rs; 0.12.5 refuses each of these) and read without it before (the
// keys are `IgnoredAny` in crates/uv-settings/src/settings.rs, 0.5.1 and 0.7.9).
constexpr std::string_view PROJECT_ONLY =
    "build-backend conflicts default-groups dependency-groups dev-dependencies environments "
    "managed package required-environments sources workspace";

// Whether `key` is one of the names, separated by spaces, of `list`.
bool listed(std::string_view list, std::string_view key) {
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(' '), list.size());
    if (list.substr(0, end) == key) return true;
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return false;
}

const toml::table* table_at(const toml::table* from, std::string_view key) {
  return from == nullptr ? nullptr : from->get_as<toml::table>(key);
}

std::optional<bool> bool_at(const toml::table* from, std::string_view key) {
  if (from == nullptr) return std::nullopt;
  const auto* value = from->get_as<bool>(key);
  if (value == nullptr) return std::nullopt;
  return value->get();
}

std::optional<std::string> string_at(const toml::table& from, std::string_view key) {
  const auto* value = from.get_as<std::string>(key);
  if (value == nullptr) return std::nullopt;
  return value->get();
}

// The index names that tool.uv.sources entries ask for: `{ index = "name" }`, alone or in a list
// of sources with markers.
std::set<std::string> named_by_sources(const toml::table* uv) {
  std::set<std::string> names;
  const toml::table* sources = table_at(uv, "sources");
  if (sources == nullptr) return names;
  auto take = [&](const toml::node& source) {
    if (const toml::table* t = source.as_table()) {
      if (auto name = string_at(*t, "index")) names.insert(*name);
    }
  };
  for (const auto& [package, source] : *sources) {
    if (const toml::array* several = source.as_array()) {
      for (const toml::node& one : *several) take(one);
    } else {
      take(source);
    }
  }
  return names;
}

// [[tool.uv.index]] entries: the workspace reads them (`Workspace::indexes`, crates/uv-workspace/
// src/workspace.rs) only to look up an index a tool.uv.sources entry names and its credentials
// (crates/uv-distribution/src/metadata/lowering.rs, both tags); the indexes uv resolves from are
// the settings' (`index_locations`), so an index meant for every package (not `explicit`) is not
// used. The name a source asks for, on the other hand, is looked up in pyproject.toml and on the
// command line only ("indexes referenced via `tool.uv.sources` must be defined in the project's
// `pyproject.toml`", lowering.rs, 0.12.5): such an index must stay here as well.
void ignored_indexes(const toml::table* uv, const std::set<std::string>& wanted,
                     std::vector<std::string>& out) {
  const toml::array* indexes = uv == nullptr ? nullptr : uv->get_as<toml::array>("index");
  std::set<std::string> defined;
  if (indexes != nullptr) {
    std::size_t number = 0;
    for (const toml::node& node : *indexes) {
      ++number;
      const toml::table* index = node.as_table();
      if (index == nullptr) continue;
      const auto name = string_at(*index, "name");
      if (name) defined.insert(*name);
      if (bool_at(index, "explicit").value_or(false)) continue;
      const auto url = string_at(*index, "url");
      const std::string called = name  ? quoted_form(*name)
                                 : url ? quoted_form(*url)
                                       : fmt::format("#{}", number);
      out.push_back(fmt::format(
          "pyproject.toml: [[tool.uv.index]] {} is ignored for resolving: kestrun's uv runs "
          "resolve only from the indexes of the release's uv.toml; {}",
          called,
          name && wanted.contains(*name)
              ? "add it there as [[index]] and keep it here, where uv looks up the indexes "
                "tool.uv.sources names"
              : "move it there as [[index]]"));
    }
  }
  for (const std::string& name : wanted) {
    if (defined.contains(name)) continue;
    out.push_back(fmt::format(
        "pyproject.toml: tool.uv.sources names the index {}, which no [[tool.uv.index]] defines: "
        "uv looks up such indexes only in pyproject.toml",
        quoted_form(name)));
  }
}

void ignored_settings(const toml::table* uv, std::vector<std::string>& out) {
  if (uv == nullptr) return;
  for (const auto& [key, value] : *uv) {
    const std::string_view name = key.str();
    if (!listed(SETTINGS_ONLY, name)) continue;
    const auto* fixed = std::ranges::find_if(
        SET_BY_KESTRUN, [&](const auto& setting) { return setting.first == name; });
    if (fixed != std::end(SET_BY_KESTRUN)) {
      out.push_back(fmt::format(
          "pyproject.toml: [tool.uv] {} is ignored: kestrun's uv runs set {} themselves; remove it",
          name, fixed->second));
    } else {
      out.push_back(fmt::format(
          "pyproject.toml: [tool.uv] {} is ignored: kestrun's uv runs read uv's settings only "
          "from the release's uv.toml; move it there",
          name));
    }
  }
}

// Whether uv installs the project itself, and so its scripts. `PyProjectToml::is_package` in
// crates/uv-workspace/src/pyproject.rs: tool.uv.package when it is set, else whether a
// [build-system] table is there (0.5.1). 0.12.5 adds an argument that makes a project without
// either a package only when another workspace member depends on it; a release is its
// workspace's root, which nothing depends on, and `uv sync` asks with `true`
// (crates/uv/src/commands/project/sync.rs, the warning "Skipping installation of entry points
// (`project.scripts`) because this project is not packaged"). Anything else is a virtual project:
// its dependencies are installed, it is not.
std::optional<std::string> virtual_project(const toml::table& root, const toml::table* uv) {
  if (const auto package = bool_at(uv, "package")) {
    if (*package) return std::nullopt;
    return "pyproject.toml: tool.uv.package = false makes it a virtual project to uv, which "
           "installs none of its scripts";
  }
  if (root.contains("build-system")) return std::nullopt;
  return "pyproject.toml: no [build-system] (nor tool.uv.package = true) makes it a virtual "
         "project to uv, which installs none of its scripts; add a [build-system]";
}

// Whether [project] declares the script, and whether the scripts are left to the build
// (project.dynamic naming "scripts" or "gui-scripts").
bool declares(const toml::table& project, std::string_view script) {
  for (std::string_view table : {"scripts", "gui-scripts"}) {
    if (const toml::table* scripts = project.get_as<toml::table>(table)) {
      if (scripts->contains(script)) return true;
    }
  }
  return false;
}

bool dynamic_scripts(const toml::table& project) {
  const toml::array* dynamic = project.get_as<toml::array>("dynamic");
  if (dynamic == nullptr) return false;
  return std::ranges::any_of(*dynamic, [](const toml::node& field) {
    const auto name = field.value<std::string_view>();
    return name == "scripts" || name == "gui-scripts";
  });
}

void judge_uv_toml(std::string_view text, std::vector<std::string>& out) {
  auto doc = gateway::Document::parse(text, "uv.toml");
  if (!doc) {
    out.push_back(doc.error());
    return;
  }
  for (const auto& [key, value] : doc->root()) {
    if (!listed(PROJECT_ONLY, key.str())) continue;
    out.push_back(fmt::format(
        "uv.toml: {} is project metadata, which uv reads only from pyproject.toml's [tool.uv] "
        "(newer uv refuses it in uv.toml, older uv ignores it there); move it there",
        key.str()));
  }
}

}  // namespace

AppFindings judge_app_release(const AppFiles& files, const EntryPoint& entry) {
  AppFindings out;
  if (!files.pyproject) {
    out.problems.push_back("no pyproject.toml at the archive's top");
  } else if (auto doc = gateway::Document::parse(*files.pyproject, "pyproject.toml"); !doc) {
    out.problems.push_back(doc.error());
  } else {
    const toml::table& root = doc->root();
    const toml::table* project = root.get_as<toml::table>("project");
    const toml::table* uv = table_at(table_at(&root, "tool"), "uv");
    if (project == nullptr) {
      // "No `project` table found in: ..." (crates/uv-workspace/src/workspace.rs).
      out.problems.push_back("pyproject.toml: no [project] table, which uv needs to install it");
    } else if (!project->get_as<std::string>("name")) {
      out.problems.push_back("pyproject.toml: [project] has no name, which uv requires");
    }
    // "The project is marked as unmanaged" (`Workspace::discover`, workspace.rs): uv syncs
    // nothing for it.
    if (bool_at(uv, "managed") == false) {
      out.problems.push_back(
          "pyproject.toml: tool.uv.managed = false: uv refuses to sync an unmanaged project");
    }
    if (project == nullptr || declares(*project, entry.script)) {
    } else if (dynamic_scripts(*project)) {
      out.skipped.push_back(fmt::format(
          "pyproject.toml: its scripts are dynamic, so whether it declares {} was not looked at",
          quoted_form(entry.script)));
    } else {
      out.problems.push_back(fmt::format("pyproject.toml: [project.scripts] has no {}: {}",
                                         quoted_form(entry.script), entry.runs_it));
    }
    if (project != nullptr) {
      if (auto virtual_one = virtual_project(root, uv)) out.problems.push_back(*virtual_one);
    }
    if (!files.lock) {
      out.problems.push_back(
          "no uv.lock at the archive's top: every till resolves for itself: versions may differ");
    }
    ignored_settings(uv, out.problems);
    ignored_indexes(uv, named_by_sources(uv), out.problems);
  }
  if (files.uv_toml) judge_uv_toml(*files.uv_toml, out.problems);
  return out;
}

}  // namespace kestrun::publish
