// A deployment run over a temporary till, for the engine's tests: real folders, the recording
// platform, a fake clock and a manifest built in code with its files published beside it.
#pragma once

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "deploy/engine.h"
#include "deploy/status.h"
#include "fetch/network.h"
#include "files/file_ops.h"
#include "util/sha256.h"
#include "util/text.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kestrun {

// Entries in failure messages: "uv 0.4.0->0.5.0 updated" and the error.
inline void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.name << " " << e.before.value_or("-") << "->" << e.after.value_or("-") << " "
      << e.action << " " << e.error.value_or("");
}

namespace deploy::testing_till {

namespace fs = std::filesystem;
namespace tf = testing_files;
using prpc::Answer;

using tf::put;

inline std::string sha_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return hex(sha.finish());
}

// Records what a run shows on its status line.
struct RecordingStatus final : StatusLine {
  std::vector<std::string> lines;
  void show(std::string_view text) override { lines.emplace_back(text); }
  void clear() override { lines.emplace_back("<clear>"); }
};

// A till in a temporary folder with a publisher's folder beside it.
struct Till {
  TempDir dir;
  Roots roots{dir.path() / "pf", dir.path() / "pd", dir.path() / "users", dir.path() / "scale"};
  platform::FakePlatform platform;
  FakeClock clock;
  RecordingStatus status;
  Opts opts;
  std::vector<std::string> asked;  // the addresses the payment probe was asked, in order
  std::function<Result<Answer>(const SocketAddr&)> answer = [](const SocketAddr&) {
    return Result<Answer>(Answer{Answer::Kind::NoGateway, {}});
  };
  // The publisher's files are read from the disk like the till's.
  fetch::RealNetwork network{files::real_file_ops()};
  Machine machine{platform,
                  files::real_file_ops(),
                  clock,
                  network,
                  [this](const SocketAddr& addr) {
                    asked.push_back(addr.to_string());
                    return answer(addr);
                  },
                  status};
  RunContext ctx{roots, opts, machine};
  manifest::Manifest manifest;
  fs::path publish = dir.path() / "pub";

  Till() {
    manifest.schema = 1;
    manifest.generated_at = "2026-12-01T00:00:00Z";
    opts.wait_idle = std::chrono::seconds(0);
    fs::create_directories(publish);
  }

  // With "/" separators: artifact names resolve against the folder of a location only by "/".
  std::string location() const {
    std::string text = display(publish / "manifest.json");
    std::ranges::replace(text, '\\', '/');
    return text;
  }

  // Publishes a file beside the manifest and names it as the component's current release.
  manifest::Artifact publish_file(const std::string& file, std::string_view bytes,
                                  std::string version) {
    put(publish / file, bytes);
    return manifest::Artifact{std::move(version), file, sha_of(bytes)};
  }

  void release(const std::string& name, manifest::Artifact current, bool reboot = false) {
    manifest.components[name].current = std::move(current);
    manifest.components[name].requires_reboot = reboot;
  }

  // Names all four with placeholder files that are never fetched in a dry run.
  void all_four() {
    release("uv", {"0.5.0", "uv.zip", std::string(64, 'a')});
    release("gateway", {"2.0.0", "gw.zip", std::string(64, 'b')});
    release("startup", {"1.4.0", "pos.zip", std::string(64, 'c')});
    release("bridge", {"0.9.0", "bridge.zip", std::string(64, 'd')});
  }

  void make_uv(std::string_view version_output) {
    put(roots.uv(), "old uv");
    platform.on_run = [out = std::string(version_output)](const platform::Cmd&) {
      return Result<platform::Output>(platform::Output{out, "", 0});
    };
  }
  void make_app(std::string_view folder) {
    fs::create_directories(roots.users / "wintec" / folder);
    put(roots.users / "wintec" / folder / "pyproject.toml", "[project]\n");
  }

  // This till's machine with other file operations (a wrapper that injects faults).
  Machine machine_over(files::FileOps& other) {
    return Machine{platform, other, clock, network, machine.probe, status};
  }

  std::expected<Report, DeployError> go() { return deploy::run(ctx, manifest, location()); }

  fs::path state_path() const { return roots.deploy_dir() / "installed.json"; }
};

}  // namespace deploy::testing_till
}  // namespace kestrun
