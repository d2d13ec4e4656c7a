// The hand-over to a newer release of the tool that the manifest names: fetch it, run it on the
// same command line with the run lock's token, and end the run with its exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "deploy/context.h"
#include "deploy/opts.h"
#include "files/roots.h"
#include "manifest/manifest.h"
#include "util/expected.h"

namespace kestrun {

// The run goes on with this program.
struct CarryOn {
  bool operator==(const CarryOn&) const = default;
};
// The newer copy ran; the run ends with its exit status and prints nothing more.
struct HandedOver {
  int32_t status = 0;
  bool operator==(const HandedOver&) const = default;
};
// A dry run stays with this program and says which newer one a real run would hand over to;
// nothing is fetched or started.
struct WouldHandOver {
  std::string version;
  bool operator==(const WouldHandOver&) const = default;
};
using HandOver = std::variant<CarryOn, HandedOver, WouldHandOver>;

// How long the old process waits for the copy beyond the payment guard's waits. Every step of a
// run is bounded (each child process, each download attempt, each gateway exchange), and a whole
// run takes minutes; the limit only ends a copy that hangs, and lies far above any real run.
inline constexpr std::chrono::hours HANDOVER_LIMIT{4};

// The whole wait for the copy: HANDOVER_LIMIT plus every payment guard wait the copy may make
// with `wait_idle` (deploy::PAYMENT_WAITS), capped at a year.
std::chrono::seconds handover_limit(std::chrono::seconds wait_idle);

// Offers the run to the manifest's deployer when it is newer than VERSION (and
// `opts.no_self_update` is not set; a dry run only says WouldHandOver): downloads it through
// `machine`'s network, verified, as "kestrun-{version}.exe" ("+" made "_") into the roots' self
// folder (a verified copy already there is not fetched again), says "{} hands over to
// {}" on standard error, and runs it through `machine`'s platform on this process's standard
// streams, environment and working folder with `args` (the command line after the program path)
// followed by "--no-self-update", "--updated-from" VERSION, "--lock-token" `lock_token`,
// "--manifest-sha256" `manifest_sha256` (the digest of the bytes this run accepted). A copy
// that cannot be fetched or started is reported on standard error and the run carries on with
// this program. Fails only when the copy outlived handover_limit: it has been ended with its
// processes, and the message says so.
Result<HandOver> self_update(const Opts& opts, const manifest::Manifest& manifest,
                             std::span<const std::string> args, const Roots& roots,
                             std::string_view lock_token, std::string_view manifest_sha256,
                             deploy::Machine& machine);

}  // namespace kestrun
