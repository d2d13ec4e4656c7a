// One component's working record in a run, how it is planned, and how a finished install is
// recorded.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/components.h"
#include "deploy/context.h"
#include "deploy/report.h"
#include "files/file_ops.h"
#include "manifest/manifest.h"
#include "state/remembered.h"
#include "state/state.h"

namespace kestrun::deploy {

// Action words of a report entry.
inline constexpr std::string_view UNCHANGED = "unchanged";
inline constexpr std::string_view INSTALLED = "installed";
inline constexpr std::string_view UPDATED = "updated";
inline constexpr std::string_view SKIPPED = "skipped";
inline constexpr std::string_view FAILED = "failed";

// What `before` is when a component is present but its version cannot be told.
inline constexpr std::string_view UNKNOWN = "unknown";

// How long "uv.exe --version" may take.
inline constexpr std::chrono::seconds UV_VERSION_TIMEOUT{30};

struct Plan {
  Entry entry;
  // Its row of the run's component table.
  const ComponentInfo* component = nullptr;
  // The manifest release chosen for the component.
  std::optional<manifest::Artifact> artifact;
  // The downloaded, verified artifact in the cache; set only by the download phase.
  std::optional<std::filesystem::path> file;
  // The SHA-256 the download phase computed over `file` in this run and found to be the
  // artifact's: over the bytes it wrote, or over the cached copy it read through. The cache is in
  // the deploy folder, which only administrators can change, so an installer takes the file as
  // verified without reading it again. Set with `file` and dropped with it.
  std::optional<std::string> file_sha256;
  // The manifest component's requires_reboot.
  bool reboot_flag = false;
  // The chosen release is installed even when the till has it already: an application whose
  // live folder is missing and whose release is kept as ".old", or a gateway whose program is
  // still in the older place, beside its data in the till user's profile (gateway/layout.h).
  bool reinstall = false;
  // When the release's build was prepared by day (deploy/prepared.h), as the history writes
  // times: set by a --download-only run that prepared it or found it prepared, and by a run that
  // swaps the prepared build in.
  std::optional<std::string> prepared_at;

  // A release is chosen and the till's version differs from it (or one of them is absent), or
  // it is to be installed again (`reinstall`).
  bool changing() const;
  // "failed" with the message as the error; the file is dropped so that no later phase
  // installs the component. Versions, artifact and notes stay.
  void fail(std::string message);
  // The file with the digest the download phase computed over it, when it did.
  std::optional<files::Digested> digested() const;
  // Neither failed nor skipped: later phases still handle it.
  bool active() const;
};

// What one run holds besides its plans.
struct RunState {
  // The components the run knows, in their order (COMPONENTS; a test hands in its own).
  std::span<const ComponentInfo> components = COMPONENTS;
  state::State state;
  std::optional<std::string> site;
  bool needs_reboot = false;
  // The owed-reboot mark is in the deploy folder: found there at the start, or written by this
  // run.
  bool reboot_marked = false;
  // "{file} not saved: {reason}" of the first record this run could not write.
  std::optional<std::string> first_save_error;
  std::string launchers = "untouched";
  // The holds as the deploy folder had them, and as this run leaves them (--hold and
  // --release-hold applied; a --hold of a release the manifest lacks is not taken).
  state::Holds held_before;
  state::Holds holds;
  // The releases whose check failed on this till; a run adds one that fails and drops one that
  // is then installed.
  state::FailedChecks failed_checks;
};

// The holds a run leaves: `before` without those --release-hold names, with each --hold whose
// release the manifest has (current or previous) recorded at `now`; a hold given again at the
// version already held keeps its time.
state::Holds settle_holds(const Opts& opts, const manifest::Manifest& manifest,
                          const state::Holds& before, std::chrono::system_clock::time_point now);

// The note of a release held on this till: "{name} held at {version} on this till since {time}".
std::string held_note(std::string_view name, const state::Hold& hold);

// After a release's check failed in a real run: remembers it with run_check's message (its
// "check failed: " left out) in the deploy folder at once (a failed write counts as a failed
// save).
void remember_failed_check(RunContext& ctx, RunState& run, const Plan& plan, std::string message);

// The components a run handles, in the table's order: every one, or those `only` names (order
// and repetitions of the list do not matter).
std::vector<std::string_view> chosen_components(const Opts& opts,
                                                std::span<const ComponentInfo> table = COMPONENTS);

// The `installed` operations of the component table: uv's version is the second word of
// `uv --version` run from its folder; the gateway's program is looked for in its place
// (gateway/layout.h, whose error fails it), and an application's folder under the till user's
// profile with a pyproject.toml (or a release kept as ".old" in its stead); those two have the
// version the state recorded ("unknown" without a record).
Found uv_installed(RunContext& ctx, const state::State& state, const ComponentInfo& self);
Found gateway_installed(RunContext& ctx, const state::State& state, const ComponentInfo& self);
Found app_installed(RunContext& ctx, const state::State& state, const ComponentInfo& self);

// Plans one component: what the till has, what it should have, and the action. Never fails the
// run; a problem fails or skips this component only.
Plan plan_component(RunContext& ctx, const manifest::Manifest& manifest, const RunState& run,
                    std::string_view name, bool requested);

// The plan's archive as an installer extracts it: opened pinned (FileOps::open_pinned: nobody
// may change it while the InFile is held), read through that InFile and found to be the
// artifact's (apps::verify's error otherwise), so that the installer extracts from it the very
// bytes that were checked. The plan must have a file and an artifact.
Result<std::unique_ptr<files::InFile>> open_verified(RunContext& ctx, const Plan& plan);

// The file name of an artifact: its url after the last "/" or "\" (the whole url without them).
std::string artifact_file_name(std::string_view url);

// The run needs a reboot: the first time, the mark is written to the deploy folder (not in a
// dry run) before anything is recorded, so that a run that dies before the reboot is scheduled
// leaves it owed. A failed write counts as a failed save.
void need_reboot(RunContext& ctx, RunState& run);

// After a successful install of a plan with a file: records it in the state and saves at once
// (the first failed save is remembered, the run goes on), a needed reboot before it, forgets a
// failed check of the component, and prunes the component's cache down to the folders of the new
// version and of `before`.
void record_install(RunContext& ctx, RunState& run, const Plan& plan);

}  // namespace kestrun::deploy
