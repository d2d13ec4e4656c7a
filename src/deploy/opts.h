// Opts: the parsed options of one run. The driver builds them from
// the command line (main/options.h); the engine reads them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun {

// The parsed options of one run; owned by the driver, read-only for every later step.
struct Opts {
  std::string manifest;
  std::optional<std::vector<std::string>> only;
  std::map<std::string, std::string> versions;
  // Holds to record on this till (--hold NAME=VER): a pin for this run and every later one.
  std::map<std::string, std::string> holds;
  // Components whose hold this run lets go of (--release-hold; "all" gives every component).
  std::vector<std::string> release_holds;
  // Components whose release is tried again although its check failed on this till (--retry).
  std::vector<std::string> retry;
  std::optional<std::string> site;
  std::optional<std::string> pos_name;
  std::optional<std::string> terminal;
  std::optional<std::string> updated_from;
  std::optional<std::string> lock_token;
  // The digest of the manifest bytes the run that handed over accepted; other bytes are refused.
  std::optional<std::string> manifest_sha256;
  std::chrono::seconds wait_idle{120};
  // The cap on the run's download rate in bytes per second (--max-rate); none: as fast as the
  // line allows.
  std::optional<std::uint64_t> max_rate;
  std::uint64_t zvt_password;
  bool dry_run = false;
  // Plan, download and verify every changing artifact into the cache, and change nothing else.
  bool download_only = false;
  bool json = false;
  bool no_reboot = false;
  bool no_self_update = false;
  bool force = false;

  Opts();  // the defaults, with the build's manifest location and terminal password
};

}  // namespace kestrun
