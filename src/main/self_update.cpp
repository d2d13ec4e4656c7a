// The self-update hand-over: compare, fetch, announce, run the copy and take its exit status.
#include "main/self_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "deploy/folders.h"
#include "deploy/guards.h"
#include "fetch/fetch.h"
#include "files/roots.h"
#include "manifest/version.h"
#include "util/console.h"
#include "util/text.h"
#include "util/version.h"

namespace kestrun {

namespace {

// Where the copy of a release is kept; copies stay for later runs.
std::filesystem::path copy_path(const Roots& roots, std::string_view version) {
  // A "+" in the version is replaced for the file name only: 0.2.2+b.1 is kept as
  // kestrun-0.2.2_b.1.exe.
  std::string name = fmt::format("kestrun-{}.exe", version);
  std::ranges::replace(name, '+', '_');
  return roots.self_dir() / path_from_utf8(name);
}

// The copy starts in its own folder, never in the operator's (platform::working_folder): a
// manifest named by a relative local path is handed to it as the absolute path it names here.
std::optional<std::string> absolute_manifest(std::string_view location) {
  if (location.find("://") != std::string_view::npos && !location.starts_with("file://")) {
    return std::nullopt;
  }
  if (location.starts_with("file://")) location.remove_prefix(7);
  const std::filesystem::path path = path_from_utf8(location);
  std::error_code ec;
  if (path.empty() || path.is_absolute()) return std::nullopt;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  return display(absolute);
}

}  // namespace

std::chrono::seconds handover_limit(std::chrono::seconds wait_idle) {
  constexpr std::chrono::seconds YEAR = std::chrono::hours(24 * 365);
  // The wait is clamped to 0 up to a year before it is multiplied. seconds::max() times
  // PAYMENT_WAITS would overflow if only the sum were capped. With 120 s and three waits the limit
  // is 14400 + 360 = 14760 s.
  const std::chrono::seconds idle = std::min(std::max(wait_idle, std::chrono::seconds(0)), YEAR);
  return std::min<std::chrono::seconds>(HANDOVER_LIMIT + deploy::PAYMENT_WAITS * idle, YEAR);
}

Result<HandOver> self_update(const Opts& opts, const manifest::Manifest& manifest,
                             std::span<const std::string> args, const Roots& roots,
                             std::string_view lock_token, std::string_view manifest_sha256,
                             deploy::Machine& machine) {
  if (opts.no_self_update) return CarryOn{};
  const manifest::Artifact& deployer = manifest.deployer;
  if (manifest::compare_versions(deployer.version, VERSION) != std::strong_ordering::greater) {
    return CarryOn{};
  }
  if (opts.dry_run) return WouldHandOver{deployer.version};
  const std::filesystem::path copy = copy_path(roots, deployer.version);
  const std::string location = manifest::resolve(opts.manifest, deployer.url);
  // The copy is started as administrator: it goes only into a real folder of the deploy folder's.
  auto fetched = [&]() -> Result<void> {
    TRY(deploy::make_folder_checked(machine, roots, copy.parent_path()));
    TRY(fetch::download(machine.files, machine.network, location,
                        fetch::Content(deployer.sha256, deployer.size), copy, machine.clock));
    return {};
  }();
  if (!fetched) {
    say(fmt::format("cannot fetch kestrun {}, carrying on with {}: {}", deployer.version, VERSION,
                    fetched.error()));
    return CarryOn{};
  }
  say(fmt::format("{} hands over to {}", VERSION, deployer.version));

  platform::Cmd cmd = platform::Cmd::make(copy, args);
  if (auto absolute = absolute_manifest(opts.manifest)) {
    // A later --manifest replaces an earlier one.
    cmd.args.emplace_back("--manifest");
    cmd.args.push_back(*absolute);
  }
  for (std::string_view arg :
       {std::string_view("--no-self-update"), std::string_view("--updated-from"), VERSION,
        std::string_view("--lock-token"), lock_token, std::string_view("--manifest-sha256"),
        manifest_sha256}) {
    cmd.args.emplace_back(arg);
  }
  cmd.timeout = handover_limit(opts.wait_idle);
  auto ran = machine.platform.run_inheriting(cmd);
  if (!ran) {
    say(fmt::format("cannot start it, carrying on with {}: {}", VERSION, ran.error()));
    return CarryOn{};
  }
  if (!*ran) {
    return fail(
        fmt::format("{}: still running after {} s; it was ended with the processes it "
                    "started",
                    display(copy), cmd.timeout.count()));
  }
  return HandedOver{**ran};
}

}  // namespace kestrun
