// The uv runs of a release: what its own uv.lock, uv.toml and .python-version make of the command
// lines and the environment, each argument and variable held against where uv defines it.
#include "apps/uv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "deploy/release_check.h"
#include "files/mem_file_ops.h"
#include "util/text.h"

namespace kestrun::apps {
namespace {

namespace fs = std::filesystem;

const Roots ROOTS{"/pf", "/pd", "/users", "/scale"};
const fs::path STAGING = "/pf/Orvanta/staging/startup";

// Where uv defines each argument and variable kestrun's uv runs use, read at uv 0.7.9 (the
// oldest kestrun supports) and 0.12.5 (the newest tag read), crates/uv-cli/src/lib.rs unless
// named otherwise:
// - "venv", "sync", "run": `Commands::Venv(VenvArgs)`, `ProjectCommand::Sync(SyncArgs)` and
//   `ProjectCommand::Run(RunArgs)` at both tags.
// - "--relocatable": `VenvArgs::relocatable` at both ("Make the virtual environment relocatable").
// - "--no-editable": `SyncArgs::no_editable` at both ("Install any editable dependencies,
//   including the project and any workspace members, as non-editable").
// - "--locked": `SyncArgs::locked` at both ("Assert that the `uv.lock` will remain unchanged";
//   it conflicts with --frozen and --upgrade only, neither of which kestrun passes).
// - "--project": `GlobalArgs::project`, `global = true`, at both.
// - "--no-sync": `RunArgs::no_sync` at both ("Avoid syncing the virtual environment", implying
//   --frozen; 0.5.1 declares it `conflicts_with = "frozen"`, so kestrun never adds --frozen).
// - "--offline": `GlobalArgs::offline`, `global = true`, at both.
// - "--no-config": `TopLevelArgs::no_config`, `global = true`, at both ("Avoid discovering
//   configuration files (`pyproject.toml`, `uv.toml`)").
// - UV_CACHE_DIR: `env` of `CacheArgs::cache_dir`, crates/uv-cache/src/cli.rs, at both.
// - UV_PYTHON_INSTALL_DIR: read by `ManagedPythonInstallations::from_settings`,
//   crates/uv-python/src/managed.rs, at both.
// - UV_LINK_MODE: `env` of `VenvArgs::link_mode` and of `ResolverInstallerArgs::link_mode`
//   (which SyncArgs flattens) at both.
// - UV_PYTHON_PREFERENCE: `env` of `GlobalArgs::python_preference` at both.
// - UV_NO_PROGRESS: `env` of `GlobalArgs::no_progress` at 0.7.9; `EnvironmentOptions`'
//   `no_progress`, crates/uv-settings/src/lib.rs, at 0.12.5.
// - UV_NO_CONFIG: `env` of `TopLevelArgs::no_config` at both.
// - UV_CONFIG_FILE: `env` of `TopLevelArgs::config_file` at both; crates/uv/src/lib.rs reads it
//   before it looks at --no-config, and reads that file alone (`FilesystemOptions::from_file`).
// - UV_PYTHON: `env` of `VenvArgs::python`, `SyncArgs::python` and `RunArgs::python` at both.
const std::set<std::string> DEFINED_BY_UV = {"venv",
                                             "sync",
                                             "run",
                                             "--relocatable",
                                             "--no-editable",
                                             "--locked",
                                             "--project",
                                             "--no-sync",
                                             "--offline",
                                             "--no-config",
                                             "UV_CACHE_DIR",
                                             "UV_LINK_MODE",
                                             "UV_NO_CONFIG",
                                             "UV_PYTHON_INSTALL_DIR",
                                             "UV_PYTHON_PREFERENCE",
                                             "UV_PYTHON",
                                             "UV_NO_PROGRESS",
                                             "UV_CONFIG_FILE"};

// The release's files by name, and what its uv runs are then.
struct ProjectCase {
  const char* what;
  std::map<std::string, std::string> files;
  std::vector<std::string> sync;  // the sync's arguments before "--project {staging}"
  std::vector<std::pair<std::string, std::string>> more_env;  // after the fixed variables
};

const ProjectCase PROJECT_CASES[] = {
    {"pyproject.toml alone: resolved on the till, as uv finds it",
     {{"pyproject.toml", "[project]\n"}},
     {"sync", "--no-editable"},
     {}},
    {"a lock: installed as locked",
     {{"pyproject.toml", "[project]\n"}, {"uv.lock", "version = 1\n"}},
     {"sync", "--no-editable", "--locked"},
     {}},
    {"a uv.toml: the one settings file",
     {{"pyproject.toml", "[project]\n"}, {"uv.toml", "index-url = \"https://pypi.example\"\n"}},
     {"sync", "--no-editable"},
     {{"UV_CONFIG_FILE", "{staging}uv.toml"}}},
    {"a .python-version: its request passed",
     {{"pyproject.toml", "[project]\n"}, {".python-version", "3.12\n"}},
     {"sync", "--no-editable"},
     {{"UV_PYTHON", "3.12"}}},
    {"all three",
     {{"pyproject.toml", "[project]\n"},
      {"uv.lock", "version = 1\n"},
      {"uv.toml", "exclude-newer = \"2026-11-30T00:00:00Z\"\n"},
      {".python-version", "# pinned by the team\n\r\n  cpython@3.12.4  \r\n3.11\n"}},
     {"sync", "--no-editable", "--locked"},
     {{"UV_CONFIG_FILE", "{staging}uv.toml"}, {"UV_PYTHON", "cpython@3.12.4"}}},
    {".python-versions when there is no .python-version",
     {{"pyproject.toml", "[project]\n"}, {".python-versions", "3.13\n3.12\n"}},
     {"sync", "--no-editable"},
     {{"UV_PYTHON", "3.13"}}},
    {".python-version before .python-versions",
     {{"pyproject.toml", "[project]\n"}, {".python-version", "3.11"}, {".python-versions", "3.13"}},
     {"sync", "--no-editable"},
     {{"UV_PYTHON", "3.11"}}},
    {"a version file of comments only: no request, as uv reads it",
     {{"pyproject.toml", "[project]\n"}, {".python-version", "# none yet\n\n"}},
     {"sync", "--no-editable"},
     {}},
    {"a lock and a uv.toml in a folder count for nothing: uv reads the top only",
     {{"pyproject.toml", "[project]\n"}, {"pos/uv.lock", ""}, {"pos/uv.toml", ""}},
     {"sync", "--no-editable"},
     {}},
};

TEST(UvProject, TheReleasesFilesMakeItsCommandLinesAndEnvironment) {
  for (const ProjectCase& c : PROJECT_CASES) {
    SCOPED_TRACE(c.what);
    files::MemFileOps ops;
    for (const auto& [name, bytes] : c.files) ops.put(STAGING / path_from_utf8(name), bytes);
    auto project = read_project(ops, STAGING);
    ASSERT_TRUE(project) << project.error();

    std::vector<std::string> sync = c.sync;
    sync.insert(sync.end(), {"--project", display(STAGING)});
    EXPECT_EQ(sync_args(STAGING, *project), sync);
    auto env = uv_env(ROOTS);
    for (auto [name, value] : c.more_env) {
      if (value == "{staging}uv.toml") value = display(STAGING / "uv.toml");
      env.emplace_back(name, value);
    }
    EXPECT_EQ(uv_env(ROOTS, *project), env);

    // Every run of the release gets that environment: the two that build it and its check.
    const platform::Cmd venv = uv_cmd(ROOTS, STAGING, *project, venv_args(), UV_VENV_TIMEOUT);
    const platform::Cmd built =
        uv_cmd(ROOTS, STAGING, *project, sync_args(STAGING, *project), UV_SYNC_TIMEOUT);
    const platform::Cmd check =
        deploy::app_check_cmd(ROOTS, STAGING, *project, {"python", "-c", "import pos"});
    for (const platform::Cmd* cmd : {&venv, &built, &check}) {
      EXPECT_EQ(cmd->program, ROOTS.uv());
      EXPECT_EQ(cmd->cwd, STAGING);
      EXPECT_EQ(cmd->env, env);
      // Each option and sub-command is one uv defines at both versions.
      for (const std::string& arg : cmd->args) {
        if (arg.starts_with("-") || &arg == &cmd->args.front()) {
          if (arg == "-c") continue;  // Python's, after the check's program
          EXPECT_TRUE(DEFINED_BY_UV.contains(arg)) << arg;
        }
      }
      for (const auto& [name, value] : cmd->env) EXPECT_TRUE(DEFINED_BY_UV.contains(name)) << name;
    }
    EXPECT_EQ(venv.args, (std::vector<std::string>{"venv", "--relocatable", ".venv"}));
    EXPECT_EQ(check.args, (std::vector<std::string>{"run", "--offline", "--no-sync", "python", "-c",
                                                    "import pos"}));
  }
}

// The fixed variables: the tool's cache and Python folders, copies, only managed Pythons, no
// progress bars, and no settings file or version file discovered by uv itself.
TEST(UvProject, TheFixedVariablesAreUvsOwn) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(uv_env(ROOTS),
            (Env{{"UV_CACHE_DIR", display(ROOTS.program_data / "Orvanta" / "deploy" / "uv-cache")},
                 {"UV_PYTHON_INSTALL_DIR", display(ROOTS.program_data / "Orvanta" / "python")},
                 {"UV_LINK_MODE", "copy"},
                 {"UV_PYTHON_PREFERENCE", "only-managed"},
                 {"UV_NO_PROGRESS", "1"},
                 {"UV_NO_CONFIG", "1"}}));
  EXPECT_EQ(uv_env(ROOTS, UvProject{}), uv_env(ROOTS));
  for (const auto& [name, value] : uv_env(ROOTS)) EXPECT_TRUE(DEFINED_BY_UV.contains(name)) << name;
  for (const std::string& arg : start_args()) EXPECT_TRUE(DEFINED_BY_UV.contains(arg)) << arg;
  EXPECT_EQ(start_args(),
            (std::vector<std::string>{"run", "--no-sync", "--offline", "--no-config"}));
}

TEST(UvProject, WhatCannotBeReadIsRefusedWithTheFilesName) {
  struct Case {
    const char* what;
    std::function<void(files::MemFileOps&)> make;
    std::string error;
  };
  const Case cases[] = {
      {"a path to an interpreter",
       [](files::MemFileOps& ops) {
         ops.put(STAGING / ".python-version", "C:\\Users\\wintec\\python.exe\n");
       },
       ".python-version: \"C:\\\\Users\\\\wintec\\\\python.exe\" is not a Python version (such as "
       "3.12, cpython@3.12 or >=3.11,<3.14): uv would take it for a path to an interpreter or a "
       "program's name"},
      {"a folder's name, which uv reads from the working folder",
       [](files::MemFileOps& ops) {
         ops.put(STAGING / ".python-version", "# the team's\n.venv\n");
       },
       ".python-version: \".venv\" is not a Python version (such as 3.12, cpython@3.12 or "
       ">=3.11,<3.14): uv would take it for a path to an interpreter or a program's name"},
      {"in .python-versions",
       [](files::MemFileOps& ops) { ops.put(STAGING / ".python-versions", "python3.exe\n"); },
       ".python-versions: \"python3.exe\" is not a Python version (such as 3.12, cpython@3.12 or "
       ">=3.11,<3.14): uv would take it for a path to an interpreter or a program's name"},
      {"too large",
       [](files::MemFileOps& ops) {
         ops.put(STAGING / ".python-version", std::string(MAX_VERSION_FILE + 1, '#'));
       },
       ".python-version: more than 65536 bytes"},
      {"not UTF-8",
       [](files::MemFileOps& ops) { ops.put(STAGING / ".python-version", "3.12\xff\n"); },
       ".python-version: not UTF-8 text"},
      {"a lock that is a folder",
       [](files::MemFileOps& ops) { (void)ops.create_directories(STAGING / "uv.lock"); },
       "uv.lock: not a file"},
      {"a settings file that is a link",
       [](files::MemFileOps& ops) { ops.link(STAGING / "uv.toml", "/users/wintec/uv.toml"); },
       "uv.toml: not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files::MemFileOps ops;
    ops.put(STAGING / "pyproject.toml", "[project]\n");
    c.make(ops);
    auto project = read_project(ops, STAGING);
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error(), c.error);
  }
}

// What `PythonRequest::parse` reads as a version at 0.7.9 and 0.12.5 (crates/uv-python/src/
// discovery.rs: `parse_versions_and_implementations`, `VersionRequest::from_str`,
// `parse_version_specifiers_request`) is passed; the rest would reach its path, download-key or
// executable readings.
TEST(UvProject, OnlyRequestsUvReadsAsAVersionArePassed) {
  for (
      const char* yes :
      {"3",           "3.12",     "3.12.4",    "312",          "3.13t",         "3.13+freethreaded",
       "3.13rc1",     "3.13.0b2", "python3",   "python3.12",   "python@3.12",   "cpython@3.12.4",
       "CPython3.12", "cp312",    "pypy@3.10", "pp310",        "graalpy",       "pypy",
       "cp",          "any",      "Default",   ">=3.11,<3.14", ">=3.11, <3.14", "==3.12.*",
       "~=3.12.1",    ">=3.13t",  " 3.12 "}) {
    EXPECT_TRUE(python_version_request(yes)) << yes;
  }
  for (const char* no : {"",
                         "python",
                         "python3.exe",
                         "py3.12",
                         "pos",
                         ".venv",
                         "C:\\Python312\\python.exe",
                         "..\\python",
                         "/usr/bin/python3",
                         "python3.12.exe",
                         "3.12/..",
                         "3.12 3.13",
                         "3.12,",
                         "3.12.4.1",
                         "3.256",
                         "3.1234",
                         "3rc1",
                         "3.12.4rc1",
                         "3.13tt",
                         "3.13t+freethreaded",
                         "3.*",
                         ">=3.*",
                         "3.12.*",
                         "cpython-3.12.4-windows-x86_64-none",
                         "pyodide@3.12",
                         "python@latest",
                         "3.12+local",
                         "\xef\xbb\xbf"
                         "3.12"}) {
    EXPECT_FALSE(python_version_request(no)) << no;
  }
}

}  // namespace
}  // namespace kestrun::apps
