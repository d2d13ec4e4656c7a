// A deployment run over a till held in memory, for the engine's tests: the in-memory files, the
// recording platform, a fake clock and a manifest built in code with its files published beside
// it in the same memory, read through the network as a local manifest is. Nothing touches a disk.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/engine.h"
#include "deploy/status_line.h"
#include "fetch/network.h"
#include "files/file_ops.h"
#include "files/mem_file_ops.h"
#include "files/swap.h"
#include "state/state.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun {

// Entries in failure messages: "uv 0.4.0->0.5.0 updated" and the error.
inline void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.name << " " << e.before.value_or("-") << "->" << e.after.value_or("-") << " " << e.action
      << " " << e.error.value_or("");
}

namespace deploy::testing_till {

namespace fs = std::filesystem;
using prpc::Answer;

inline std::string sha_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return hex(sha.finish());
}

// Records what a run shows on its status line, and apart from it what it logs for a reader
// that sees no line drawn in place.
struct RecordingStatus final : StatusLine {
  std::vector<std::string> lines;
  std::vector<std::string> logged;
  void show(std::string_view text) override { lines.emplace_back(text); }
  void clear() override { lines.emplace_back("<clear>"); }
  void log(std::string_view text) override { logged.emplace_back(text); }
};

// A till in memory with a publisher's folder beside it.
struct Till {
  // Where everything of the till is; a path that is on no disk.
  const fs::path root = "/till";
  Roots roots{root / "pf", root / "pd", root / "users", root / "scale"};
  files::MemFileOps files;
  platform::FakePlatform platform;
  FakeClock clock;
  RecordingStatus status;
  Opts opts;
  std::vector<std::string> asked;  // the addresses the payment probe was asked, in order
  std::function<Result<Answer>(const SocketAddr&)> answer = [](const SocketAddr&) {
    return Result<Answer>(Answer{Answer::Kind::NoGateway, {}});
  };
  // The publisher's files are read from the till's memory as local files are read.
  fetch::RealNetwork network{files};
  Machine machine{platform,
                  files,
                  clock,
                  network,
                  [this](const SocketAddr& addr) {
                    asked.push_back(addr.to_string());
                    return answer(addr);
                  },
                  status};
  RunContext ctx{roots, opts, machine};
  manifest::Manifest manifest;
  fs::path publish = root / "pub";

  Till() {
    platform.files = &files;
    manifest.schema = 1;
    manifest.generated_at = "2026-12-01T00:00:00Z";
    opts.wait_idle = std::chrono::seconds(0);
    mkdir(publish);
  }

  // Set-up and inspection of the till's files.
  void put(const fs::path& file, std::string_view bytes) { files.put(file, bytes); }
  void mkdir(const fs::path& folder) {
    auto made = files.create_directories(folder);
    ASSERT_TRUE(made) << made.error().text;
  }
  // The file's bytes, or "<...>" when no file is there.
  std::string read(const fs::path& file) const {
    return files.get(file).value_or("<no file " + display(file) + ">");
  }
  bool exists(const fs::path& path) {
    auto found = files.status(path);
    return !found || found->kind != files::Kind::Missing;  // an error is not an absence
  }
  // Every entry below a folder, as "relative/path=bytes" for a file, "relative/path/" for a
  // folder and "relative/path@" for a link, sorted.
  std::vector<std::string> tree(const fs::path& folder) const {
    std::vector<std::string> out;
    const fs::path base = folder.lexically_normal();
    for (const fs::path& path : files.all()) {
      const fs::path rel = path.lexically_relative(base);
      if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
      const std::string name = rel.generic_string();
      if (auto bytes = files.get(path)) {
        out.push_back(name + "=" + *bytes);
      } else {
        out.push_back(name + (files.link_target(path) ? "@" : "/"));
      }
    }
    std::ranges::sort(out);
    return out;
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
    files.put(publish / file, bytes);
    return manifest::Artifact{std::move(version), file, sha_of(bytes)};
  }

  void release(const std::string& name, manifest::Artifact current, bool reboot = false) {
    manifest.components[name].current = std::move(current);
    manifest.components[name].requires_reboot = reboot;
  }

  // Names uv, the gateway, startup and bridge with placeholder files that are never fetched in a
  // dry run.
  void all_four() {
    release("uv", {"0.5.0", "uv.zip", std::string(64, 'a')});
    release("gateway", {"2.0.0", "gw.zip", std::string(64, 'b')});
    release("startup", {"1.4.0", "pos.zip", std::string(64, 'c')});
    release("bridge", {"0.9.0", "bridge.zip", std::string(64, 'd')});
  }

  void make_uv(std::string_view version_output) {
    files.put(roots.uv(), "old uv");
    platform.on_run = [out = std::string(version_output)](const platform::Cmd&) {
      return Result<platform::Output>(platform::Output{out, "", 0});
    };
  }
  // uvw.exe in uv's folder, which the POS shortcuts start (uv 0.7.9 on).
  void make_uvw() { files.put(roots.uv().parent_path() / "uvw.exe", "uvw"); }
  void make_app(std::string_view folder) {
    files.put(roots.users / "wintec" / folder / "pyproject.toml", "[project]\n");
  }

  // This till's machine with other file operations (a wrapper that injects faults).
  Machine machine_over(files::FileOps& other) {
    return Machine{platform, other, clock, network, machine.probe, status};
  }

  // The version installed.json records for the component: nothing without a record, "<...>"
  // when the file cannot be loaded.
  std::optional<std::string> recorded(const std::string& component) {
    auto state = state::State::load(files, state_path());
    if (!state) return "<" + state.error() + ">";
    auto it = state->components.find(component);
    if (it == state->components.end()) return std::nullopt;
    return it->second.version;
  }

  std::expected<Report, Refusal> go() { return deploy::run(ctx, manifest, location()); }

  fs::path state_path() const { return roots.deploy_dir() / "installed.json"; }
};

// An application's folder in the till user's profile, and its previous release beside it.
inline fs::path live(const Till& t, std::string_view app) { return t.roots.users / "wintec" / app; }
inline fs::path old(const Till& t, std::string_view app) {
  return files::old_of(t.roots.users / "wintec" / app);
}

}  // namespace deploy::testing_till
}  // namespace kestrun
