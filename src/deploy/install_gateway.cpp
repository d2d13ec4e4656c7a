// The gateway installer.
#include "deploy/install_gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "deploy/components.h"
#include "deploy/folders.h"
#include "deploy/release_check.h"
#include "files/links.h"
#include "files/swap.h"
#include "gateway/config.h"
#include "gateway/layout.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FIREWALL_RULE = "Orvanta payment gateway (loopback)";
const std::array<std::string, 1> OLDER_FIREWALL_RULES = {"Orvel payment gateway (loopback)"};
constexpr std::string_view SHORTCUT_NAME = "Payment gateway.lnk";

// One shortcut of the gateway: where it goes, what it says and how the window opens.
struct GatewayShortcut {
  fs::path folder;
  std::string_view description;
  std::uint8_t window_style;
};

// A copy in the cache of the release the state records, verified by its digest; none when the
// state has no record or no entry of that folder has the recorded digest.
std::optional<fs::path> cached_release(RunContext& ctx, const RunState& run) {
  const std::string_view name = GATEWAY;
  const auto record = run.state.components.find(std::string(name));
  if (record == run.state.components.end()) return std::nullopt;
  const fs::path folder = ctx.roots.cache(name, record->second.version);
  auto entries = ctx.files.list(folder);
  if (!entries) return std::nullopt;
  for (const files::DirEntry& entry : *entries) {
    if (entry.kind != files::Kind::File) continue;
    auto sha256 = files::sha256_of(ctx.files, entry.path);
    if (sha256 && digests_equal(*sha256, record->second.sha256)) return entry.path;
  }
  return std::nullopt;
}

// A missing file is no configuration. Any other failure to read it ends the step: a file that
// is there but cannot be read must not be taken for none and written over.
Result<std::optional<std::string>> read_existing(RunContext& ctx, const fs::path& path) {
  auto text = ctx.files.read(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().not_found) return std::optional<std::string>();
  return fail(text.error().at(path).message());
}

// Runs the release's check on the program this run put in place. A program that fails it does
// not stay: the previous one is renamed back from ".old" (where swap_in kept it), and a program
// the till did not have before is removed. A program that already was this release before the
// run is left as it is: there is nothing of this run's to take back.
// `failed` is the check's own message when the check failed.
Result<void> check_program(RunContext& ctx, const gateway::Layout& layout, files::Swapped swapped,
                           const std::vector<std::string>& check,
                           std::optional<std::string>& failed) {
  auto passed = run_check(ctx.platform, gateway_check_cmd(layout.exe, check));
  if (passed) return {};
  const std::string message = std::move(passed).error();
  failed = message;
  const std::string exe = display(layout.exe);
  switch (swapped) {
    case files::Swapped::Replaced:
      return files::put_back(ctx.files, layout.exe, message);
    case files::Swapped::Added:
      if (auto gone = ctx.files.remove(layout.exe); !gone) {
        return fail(
            fmt::format("{}; removing {} failed too ({})", message, exe, gone.error().text));
      }
      return fail(fmt::format("{}; {} is removed", message, exe));
    case files::Swapped::Same:
      break;
  }
  return fail(
      fmt::format("{}; {} was this release before the run and is left in place", message, exe));
}

// The work of one gateway step after the program is in place. Notes are kept here and handed
// to the plan only when the whole step has succeeded.
struct Step {
  RunContext& ctx;
  const gateway::Layout& layout;
  gateway::ConfigFile config;
  std::vector<std::string> notes;

  // Writes the new configuration, or completes the existing one; returns the text in force.
  Result<std::string> settle_config(const std::optional<std::string>& existing,
                                    const std::optional<std::string>& terminal,
                                    const std::string& rendered) {
    if (!existing) {
      notes.push_back(fmt::format("gateway.toml written for terminal {}",
                                  gateway::terminal_of_config(rendered).value_or("")));
      TRY(config.write(ctx.files, rendered));
      return rendered;
    }
    const auto old_terminal = gateway::terminal_of_config(*existing);
    if (terminal && old_terminal && *terminal != *old_terminal) {
      notes.push_back(
          fmt::format("gateway.toml keeps terminal {}; --terminal {} is only for a new one",
                      *old_terminal, *ctx.opts.terminal));
    }
    auto completed = TRY(gateway::add_missing(*existing, rendered));
    if (!completed) return *existing;
    notes.emplace_back("gateway.toml: added missing keys, kept every existing value");
    TRY(config.write(ctx.files, *completed));
    return std::move(*completed);
  }

  // Pins the channels without a terminal id to what the probe names, when it may run; notes
  // every channel it cannot pin. `text` is the configuration in force, updated when written.
  Result<void> learn_ids(std::string& text, bool running, const std::optional<fs::path>& probe) {
    const std::vector<std::string> missing = TRY(gateway::channels_without_id(text));
    if (missing.empty()) return {};
    // The probe runs as administrator on its --dir, which a program follows through a link:
    // one in the till user's profile is theirs to replace with a link at any moment.
    const char* reason = running ? "a gateway is running and holds the terminal"
                         : layout.place == state::GATEWAY_OLDER
                             ? "its data folder is in the till user's profile"
                         : !probe ? "no verified gateway binary in the cache to probe with"
                                  : nullptr;
    if (reason) {
      for (const std::string& channel : missing) {
        notes.push_back(fmt::format(
            "{}: terminal_id unknown, not probed ({}); run the probe from the checklist", channel,
            reason));
      }
      return {};
    }
    const platform::Output output = TRY(ctx.platform.run(probe_cmd(*probe, layout.dir)));
    std::string pinned = text;
    for (const auto& [channel, id] : gateway::read_probe(output.stdout_text)) {
      if (std::ranges::find(missing, channel) == missing.end()) continue;
      pinned = TRY(gateway::set_terminal_id(pinned, channel, id));
      notes.push_back(fmt::format("{} pinned to terminal {}", channel, id));
    }
    if (pinned != text) {
      TRY(config.write(ctx.files, pinned));
      text = std::move(pinned);
    }
    for (const std::string& channel : TRY(gateway::channels_without_id(text))) {
      notes.push_back(fmt::format(
          "{}: terminal_id unknown, the terminal named no id ({}); run the probe from the "
          "checklist",
          channel, output.why()));
    }
    return {};
  }

  Result<void> make_shortcuts() {
    const GatewayShortcut shortcuts[] = {
        {ctx.roots.startup_folder(), "Starts the payment gateway for this till", 7},
        {ctx.roots.desktop(), "Starts the payment gateway for this till by hand", 1},
    };
    for (const GatewayShortcut& s : shortcuts) {
      TRY(make_folder_checked(ctx.machine, ctx.roots, s.folder));
      platform::Shortcut link;
      link.link = s.folder / path_from_utf8(SHORTCUT_NAME);
      TRY(files::refuse_links(ctx.files, ctx.roots, link.link));
      link.target = layout.exe;
      link.arguments = fmt::format("--dir \"{}\"", display(layout.dir));
      link.working_dir = layout.dir;
      link.description = std::string(s.description);
      link.window_style = s.window_style;
      TRY(ctx.platform.shortcut(link));
    }
    return {};
  }
};

// A program left in the older place once the program is in its folder: removed (as itself, a
// link as a link), and said so; one that cannot be removed is no longer started by anything
// kestrun makes, which the note says.
void remove_older_program(RunContext& ctx, const gateway::Layout& layout,
                          std::vector<std::string>& notes) {
  if (!layout.older_exe || !ctx.files.is_file(layout.exe)) return;
  const std::string moved = fmt::format("the program moved to {}, its data stays in {}",
                                        display(layout.exe), display(layout.dir));
  if (auto gone = ctx.files.remove(*layout.older_exe); !gone) {
    notes.push_back(fmt::format("{}; {} could not be removed ({}), nothing starts it any more",
                                moved, display(*layout.older_exe), gone.error().text));
  } else {
    notes.push_back(fmt::format("{}; {} removed", moved, display(*layout.older_exe)));
  }
}

}  // namespace

platform::Cmd probe_cmd(const fs::path& program, const fs::path& dir) {
  platform::Cmd cmd = platform::Cmd::make(program, {"--probe", "--dir", display(dir)});
  // Windows looks for a program's DLLs in its working folder too: the program's own folder is
  // the administrators' (the cache's version folder, or Program Files).
  cmd.cwd = program.parent_path();
  cmd.timeout = PROBE_TIMEOUT;
  return cmd;
}

Result<void> gateway_inputs(RunContext& ctx, const RunState& run, const Plan& plan) {
  if (!plan.changing() && !plan.entry.before) return {};
  const std::string_view name = GATEWAY;
  const gateway::Layout layout =
      TRY(gateway::layout(ctx.files, ctx.roots, run.state.gateway_layout,
                          run.state.components.contains(std::string(name))));
  const fs::path config_path = layout.dir / path_from_utf8(gateway::CONFIG_NAME);
  const std::optional<std::string> existing = TRY(read_existing(ctx, config_path));
  std::optional<std::string> terminal;
  if (ctx.opts.terminal) terminal = TRY(gateway::terminal_address(*ctx.opts.terminal));
  if (!existing && !terminal) return fail(std::string(NO_CONFIG_NO_TERMINAL));
  return {};
}

Result<void> install_gateway(RunContext& ctx, RunState& run, Plan& plan) {
  std::optional<fs::path> probe;
  if (plan.file) {
    if (!plan.artifact) invariant_broken("a file comes from an artifact");
    probe = plan.file;
  } else if (!plan.entry.before) {
    return {};
  } else {
    probe = cached_release(ctx, run);
  }

  const std::string_view name = GATEWAY;
  const gateway::Layout layout =
      TRY(gateway::layout(ctx.files, ctx.roots, run.state.gateway_layout,
                          run.state.components.contains(std::string(name))));
  if (!layout.exe.has_parent_path()) invariant_broken("exe has a directory");
  // Neither its configuration is read nor the till user's right granted through a link.
  TRY(files::refuse_links(ctx.files, ctx.roots, layout.dir));
  const fs::path config_path = layout.dir / path_from_utf8(gateway::CONFIG_NAME);
  const std::optional<std::string> existing = TRY(read_existing(ctx, config_path));
  std::optional<std::string> terminal;
  if (ctx.opts.terminal) terminal = TRY(gateway::terminal_address(*ctx.opts.terminal));
  const std::string rendered = TRY(gateway::render_template(terminal, ctx.opts.zvt_password));
  if (!existing && !terminal) return fail(std::string(NO_CONFIG_NO_TERMINAL));

  TRY(make_folder_checked(ctx.machine, ctx.roots, layout.exe.parent_path()));
  TRY(make_folder_checked(ctx.machine, ctx.roots, layout.dir));
  TRY(ctx.platform.grant_modify(layout.dir, TILL_USER));
  const bool running = ctx.platform.is_running(GATEWAY_EXE);

  Step step{ctx, layout, gateway::ConfigFile{config_path}, {}};
  if (layout.unused) {
    step.notes.push_back(fmt::format(
        "{} holds a gateway configuration or database that this till's gateway does not use (its "
        "data is in {}); left alone",
        display(*layout.unused), display(layout.dir)));
  }
  std::optional<files::Swapped> swapped;
  if (plan.file) {
    // A program the download phase digested is not read again; any other is checked by the swap.
    const auto digested = plan.digested();
    swapped = TRY(digested ? files::swap_in(*digested, layout.exe, ctx.files, ctx.clock)
                           : files::swap_in(*plan.file, layout.exe, plan.artifact->sha256,
                                            ctx.files, ctx.clock));
    // A gateway running from the older place keeps running from there just the same.
    const bool old_image = swapped == files::Swapped::Replaced ||
                           (swapped == files::Swapped::Added && layout.older_exe);
    if (old_image && running) {
      step.notes.emplace_back(
          "a gateway was running; it keeps the old image until it is restarted");
    }
  }
  std::string in_force = TRY(step.settle_config(existing, terminal, rendered));
  // After the configuration, so that a check may read the gateway.toml of a first install.
  if (swapped && !plan.artifact->check.empty()) {
    std::optional<std::string> failed;
    auto checked = check_program(ctx, layout, *swapped, plan.artifact->check, failed);
    // Remembered, so that the next runs do not install it again until its release changes.
    if (failed) remember_failed_check(ctx, run, plan, std::move(*failed));
    TRY(std::move(checked));
  }
  TRY(step.learn_ids(in_force, running, probe));
  TRY(step.make_shortcuts());
  TRY(ctx.platform.firewall_loopback(FIREWALL_RULE, OLDER_FIREWALL_RULES, layout.exe,
                                     gateway::listen_port(in_force)));
  remove_older_program(ctx, layout, step.notes);

  // Saved with the install's record, or by the run's last save for a gateway left as it was.
  run.state.gateway_layout = std::string(layout.place);
  for (std::string& note : step.notes) plan.entry.notes.push_back(std::move(note));
  return {};
}

}  // namespace kestrun::deploy
