// uv runs for the application folders. What is said here of uv was read in uv's own source at
// 0.7.9, the oldest uv kestrun supports, and 0.12.5 (and 0.5.1 where it says so); file names are
// those of uv's repository. ARCHITECTURE.md, "uv as kestrun runs it", has the whole picture.
#include "apps/uv.h"

#include <fmt/format.h>

#include <array>

#include "util/text.h"

namespace kestrun::apps {

namespace fs = std::filesystem;

namespace {

// uv looks for uv.lock and .python-version at the workspace's root alone: the lock at the
// workspace's `install_path()` joined with "uv.lock", the version file from the project's folder
// up to the workspace's root (`WorkspacePython::from_request` in
// crates/uv/src/commands/project/mod.rs hands `PythonVersionFile::discover` the root as
// `stop_discovery_at`). A release is its own workspace's root (the staging folders lie where no
// folder above takes a file from a user, Roots::staging), so its top is the one place that counts.
constexpr std::string_view LOCK_FILE = "uv.lock";
constexpr std::string_view CONFIG_FILE = "uv.toml";
// `FilePreference::Version`, the default: .python-version first, then .python-versions
// (crates/uv-python/src/version_files.rs, `find_in_directory`).
constexpr std::array<std::string_view, 2> VERSION_FILES = {".python-version", ".python-versions"};

// What is at `name` in `folder`: a file (true), nothing (false), or an error naming it.
Result<bool> project_file_there(files::FileOps& ops, const fs::path& folder,
                                std::string_view name) {
  auto status = ops.status(folder / path_from_utf8(name));
  if (!status) return fail(fmt::format("{}: {}", name, status.error().text));
  switch (status->kind) {
    case files::Kind::Missing:
      return false;
    case files::Kind::File:
      return true;
    case files::Kind::Folder:
    case files::Kind::Link:
      break;
  }
  return fail(fmt::format("{}: not a file", name));
}

bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// A number of one to three digits up to 255: uv keeps each part of a Python version in a byte
// (`try_into_u8_slice`).
bool take_version_part(std::string_view& s, unsigned& value) {
  std::size_t digits = 0;
  value = 0;
  while (digits < s.size() && digits < 4 && s[digits] >= '0' && s[digits] <= '9') {
    value = value * 10 + static_cast<unsigned>(s[digits] - '0');
    ++digits;
  }
  s.remove_prefix(digits);
  return digits > 0 && digits <= 3 && value <= 255;
}

// A release of one to three parts and an optional pre-release (a, b or rc and a number, after
// two parts or a third one of 0), as `VersionRequest::from_str` (crates/uv-python/src/
// discovery.rs) takes one. A lone version (`lone`) may be one number in the wheel tag's form,
// which `split_wheel_tag_release_version` reads as its first digit and the rest (312 is 3.12);
// in a comparison (`wildcard`) the last part may be "*". What follows is left in `s`.
bool take_release(std::string_view& s, bool lone, bool wildcard) {
  std::array<unsigned, 3> parts{};
  std::size_t count = 0;
  if (lone) {
    // The wheel tag's form: a digit and the minor version, all in one number.
    std::size_t n = 0;
    while (n < s.size() && n < 5 && s[n] >= '0' && s[n] <= '9') ++n;
    if (n >= 2 && (n == s.size() || s[n] != '.')) {
      std::string_view minor = s.substr(1, n - 1);
      parts[0] = static_cast<unsigned>(s[0] - '0');
      if (!take_version_part(minor, parts[1]) || !minor.empty()) return false;
      s.remove_prefix(n);
      count = 2;
    }
  }
  if (count == 0) {
    do {
      if (count == parts.size()) return false;
      if (wildcard && count > 0 && take(s, "*")) return true;
      if (!take_version_part(s, parts[count++])) return false;
    } while (take(s, "."));
  }
  for (std::string_view pre : {"rc", "a", "b"}) {
    if (!take(s, pre)) continue;
    unsigned number = 0;
    return (count == 2 || (count == 3 && parts[2] == 0)) && take_version_part(s, number);
  }
  return true;
}

// Comparisons joined by ",", each an operator and a release ("==" and "!=" may end in ".*"):
// PEP 440 specifiers, which `parse_version_specifiers_request` reads.
bool version_specifiers(std::string_view s) {
  while (true) {
    const std::size_t comma = s.find(',');
    std::string_view clause = trim(s.substr(0, comma));
    bool compared = false;
    bool wildcard = false;
    for (std::string_view op : {"===", "==", "!=", "<=", ">=", "~=", "<", ">"}) {
      if (!take(clause, op)) continue;
      compared = true;
      wildcard = op == "==" || op == "!=";
      break;
    }
    clause = trim(clause);
    if (!compared || !take_release(clause, false, wildcard) || !clause.empty()) return false;
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// A version as `VersionRequest::from_str` reads it: a last "t" asks for a free-threaded build
// (one only), then a single release ("+freethreaded" after it in place of the "t") or
// specifiers.
bool version_text(std::string_view s) {
  const bool threaded = s.ends_with('t');
  if (threaded) s.remove_suffix(1);
  if (s.empty() || s.ends_with('t')) return false;
  std::string_view single = s;
  if (take_release(single, true, false) &&
      (single.empty() || (!threaded && single == "+freethreaded"))) {
    return true;
  }
  return version_specifiers(s);
}

// The first request of a version file's text: `PythonVersionFile::try_from_path` (crates/uv-
// python/src/version_files.rs, 0.7.9 and 0.12.5) skips the lines that are blank or start with
// "#" once trimmed, and uv uses the first of the rest (`into_version`). The request is taken
// trimmed. Nothing when there is none.
std::optional<std::string_view> first_request(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    if (!line.empty() && !line.starts_with('#')) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> read_python(files::FileOps& ops, const fs::path& folder,
                                               std::string_view name) {
  const fs::path path = folder / path_from_utf8(name);
  auto status = ops.status(path);
  if (!status) return fail(fmt::format("{}: {}", name, status.error().text));
  if (status->size > MAX_VERSION_FILE) {
    return fail(fmt::format("{}: more than {} bytes", name, MAX_VERSION_FILE));
  }
  auto text = ops.read(path);
  if (!text) return fail(fmt::format("{}: {}", name, text.error().text));
  if (text->size() > MAX_VERSION_FILE) {
    return fail(fmt::format("{}: more than {} bytes", name, MAX_VERSION_FILE));
  }
  if (!valid_utf8(*text)) return fail(fmt::format("{}: not UTF-8 text", name));
  const auto request = first_request(*text);
  if (!request) return std::optional<std::string>();
  if (!python_version_request(*request)) {
    return fail(fmt::format(
        "{}: {} is not a Python version (such as 3.12, cpython@3.12 or >=3.11,<3.14): uv would "
        "take it for a path to an interpreter or a program's name",
        name, quoted_outside(*request, 200)));
  }
  return std::optional<std::string>(*request);
}

}  // namespace

bool python_version_request(std::string_view request) {
  // `PythonRequest::parse` (crates/uv-python/src/discovery.rs, 0.7.9 and 0.12.5) reads the
  // lower-cased text as "any", "default", a version after "python" or no prefix, or an
  // implementation's long or short name alone or before a version ("@" between them optional).
  // Whatever does not parse so becomes a Directory or File request when a folder or file of that
  // name exists (a relative one from the working folder), a File request when it holds a path
  // separator, a download key, or an executable's name to look for on PATH; and
  // `PythonPreference::allows` lets a provided path through even with only-managed. 0.12.5 adds
  // the implementation pyodide, which kestrun does not pass.
  const std::string lower = ascii_lower(trim(request));
  if (lower == "any" || lower == "default") return true;
  std::string_view rest = lower;
  for (std::string_view prefix : {"cpython", "graalpy", "python", "pypy", "cp", "gp", "pp"}) {
    if (rest == prefix) return prefix != "python";
    if (take(rest, prefix)) {
      take(rest, "@");
      break;
    }
  }
  return version_text(rest);
}

Result<UvProject> read_project(files::FileOps& ops, const fs::path& folder) {
  UvProject project;
  project.locked = TRY(project_file_there(ops, folder, LOCK_FILE));
  if (TRY(project_file_there(ops, folder, CONFIG_FILE))) {
    project.config_file = folder / path_from_utf8(CONFIG_FILE);
  }
  for (std::string_view name : VERSION_FILES) {
    if (!TRY(project_file_there(ops, folder, name))) continue;
    project.python = TRY(read_python(ops, folder, name));
    break;
  }
  return project;
}

std::vector<std::pair<std::string, std::string>> uv_env(const Roots& roots) {
  // Each variable is the `env` of a uv option (clap), at 0.7.9 and 0.12.5 alike: UV_CACHE_DIR
  // (crates/uv-cache/src/cli.rs), UV_LINK_MODE, UV_PYTHON_PREFERENCE and UV_NO_CONFIG
  // (crates/uv-cli/src/lib.rs), UV_NO_PROGRESS (crates/uv-cli/src/lib.rs at 0.7.9,
  // `EnvironmentOptions` in crates/uv-settings/src/lib.rs at 0.12.5); UV_PYTHON_INSTALL_DIR is
  // read where uv finds its managed Pythons (crates/uv-python/src/managed.rs).
  return {{"UV_CACHE_DIR", display(roots.uv_cache())},
          {"UV_PYTHON_INSTALL_DIR", display(roots.python_dir())},
          {"UV_LINK_MODE", "copy"},
          {"UV_PYTHON_PREFERENCE", "only-managed"},
          {"UV_NO_PROGRESS", "1"},
          // No settings file is discovered (crates/uv/src/lib.rs: not the nearest uv.toml or
          // pyproject.toml from the project up, not the user's, not the system-wide one under
          // ProgramData, which any user may create) and no .python-version either, the release's
          // own or the user's (crates/uv-python/src/version_files.rs, `discover`: the file is
          // found, then ignored "due to `--no-config`").
          {"UV_NO_CONFIG", "1"}};
}

std::vector<std::pair<std::string, std::string>> uv_env(const Roots& roots,
                                                        const UvProject& project) {
  auto env = uv_env(roots);
  // The release's settings: a --config-file is read first and alone, before --no-config is
  // looked at (crates/uv/src/lib.rs: `FilesystemOptions::from_file`).
  if (project.config_file) env.emplace_back("UV_CONFIG_FILE", display(*project.config_file));
  // The release's Python, as an explicit request: it comes before any version file and
  // requires-python (`WorkspacePython::from_request`), for `venv` and `sync` alike (the `env`
  // of VenvArgs', SyncArgs' and RunArgs' --python, crates/uv-cli/src/lib.rs), so that the sync
  // keeps the environment `venv` made.
  if (project.python) env.emplace_back("UV_PYTHON", *project.python);
  return env;
}

// What uv's source says of the two (tags 0.5.1, 0.7.9 and 0.12.5):
// - `venv --relocatable` writes "relocatable = true" into pyvenv.cfg
//   (crates/uv-virtualenv/src/virtualenv.rs), and every later install into the environment
//   writes its entry points' launchers with the interpreter's path relative to the Scripts folder
//   (crates/uv-installer/src/installer.rs hands venv.relocatable() to crates/uv-install-wheel,
//   wheel.rs, get_relocatable_executable); the activation scripts find the environment from
//   where they lie. pyvenv.cfg's "home" names the managed Python, which the rename leaves where
//   it is.
// - `sync --no-editable` installs "any editable dependencies, including the project and any
//   workspace members, as non-editable" (crates/uv-cli/src/lib.rs, SyncArgs::no_editable): the
//   project's code is copied into site-packages, where an editable install would leave a .pth
//   file naming the folder it was built in.
// - `sync --locked` "asserts that the `uv.lock` will remain unchanged": a lock that does not
//   match pyproject.toml ends the run with "The lockfile at `uv.lock` needs to be updated, but
//   `--locked` was provided." (crates/uv/src/commands/project/mod.rs), and what is installed is
//   what the lock names, each file against its hash. Without a uv.lock the flag would fail the
//   run ("Unable to find lockfile"), so such a release is resolved here as it stands.
// What still names the staging folder is uv's own record of a packaged project's install
// (direct_url.json), read only by a uv that syncs the environment again: it installs the project
// anew from its new place (crates/uv-installer/src/satisfies.rs, the Directory source's "Path
// mismatch"). No run of the installed code reads it.
std::vector<std::string> venv_args() { return {"venv", "--relocatable", ".venv"}; }

std::vector<std::string> sync_args(const fs::path& folder, const UvProject& project) {
  std::vector<std::string> args = {"sync", "--no-editable"};
  if (project.locked) args.emplace_back("--locked");
  args.insert(args.end(), {"--project", display(folder)});
  return args;
}

// `run --no-sync` uses the project's environment as it is, even one that does not match the
// Python asked for ("Using incompatible environment ... due to `--no-sync`",
// `ProjectInterpreter::discover` at 0.7.9, `discover_project_environment` at 0.12.5, both in
// crates/uv/src/commands/project/mod.rs), locks nothing and installs nothing ("Skipping
// environment synchronization due to `--no-sync`", crates/uv/src/commands/project/run.rs);
// `--offline` keeps it from the network should uv still look for a Python; `--no-config` keeps
// any settings file from changing which environment it finds (0.12.5's preview of project
// environments in uv's cache, for one).
std::vector<std::string> start_args() { return {"run", "--no-sync", "--offline", "--no-config"}; }

platform::Cmd uv_cmd(const Roots& roots, const fs::path& folder, const UvProject& project,
                     const std::vector<std::string>& args, std::chrono::seconds timeout) {
  platform::Cmd cmd = platform::Cmd::make(roots.uv(), args);
  cmd.cwd = folder;
  cmd.env = uv_env(roots, project);
  cmd.timeout = timeout;
  return cmd;
}

Result<void> uv(platform::Platform& platform, const Roots& roots, const fs::path& folder,
                const UvProject& project, const std::vector<std::string>& args,
                std::chrono::seconds timeout) {
  const platform::Output out = TRY(platform.run(uv_cmd(roots, folder, project, args, timeout)));
  if (out.code == 0) return {};
  return fail(fmt::format("uv {}: {}", args.empty() ? std::string() : args.front(), out.why()));
}

}  // namespace kestrun::apps
