// Fuzzes the engine's planning as a run's command line reaches it: a dry run over a till in
// memory with the recording platform and a clock that never waits. The input has four parts
// separated by lines "%%" (testing/fuzz.h):
//   1. the manifest's bytes (skipped unless it is accepted, as the driver refuses it otherwise);
//   2. installed.json's bytes ("-" alone: no file at all);
//   3. the command line, one argument per line (skipped unless it parses), always a dry run;
//   4. what is on the till, one item a line: "uv <output of uv --version>", "gateway" (the
//      program in its current place), "gateway-old" and "gateway-new" (a configuration in the
//      older and the current data folder), "startup", "bridge", "scale" (the scale's folder).
// No crash; the only refusal is the unusable installed.json, naming it; otherwise the report is
// a dry run's over the chosen components in their order, each planned consistently; and the run
// changes no byte on the till, fetches nothing and asks the platform nothing but questions.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app.h"
#include "deploy/components.h"
#include "deploy/engine.h"
#include "deploy/plan.h"
#include "deploy/status_line.h"
#include "files/mem_file_ops.h"
#include "gateway/layout.h"
#include "main/options.h"
#include "manifest/accept.h"
#include "manifest/manifest.h"
#include "manifest/version.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/fuzz.h"
#include "testing/mem_network.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrun;
using kestrun::testing::lines_of;

struct NoStatus final : deploy::StatusLine {
  void show(std::string_view) override {}
  void clear() override {}
};

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Every folder and file held with the files' bytes.
std::map<fs::path, std::string> snapshot(const files::MemFileOps& till) {
  std::map<fs::path, std::string> out;
  for (const fs::path& path : till.all()) out[path] = till.get(path).value_or("<folder>");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [manifest_text, state_text, args_text, till_text] = testing::fuzz_parts<4>(data, size);

  auto manifest = manifest::accept(manifest_text);
  if (!manifest) return 0;
  auto parsed = parse_args(lines_of(args_text));
  auto* opts = std::get_if<Opts>(&parsed);
  if (opts == nullptr) return 0;
  opts->dry_run = true;

  const fs::path root = fs::path("/till");
  const Roots roots{root / "pf", root / "pd", root / "users", root / "scale"};
  files::MemFileOps till;
  for (const fs::path& p : {roots.program_files, roots.program_data, roots.users}) {
    (void)till.create_directories(p);
  }
  auto put = [&till](const fs::path& file, std::string_view bytes) { till.put(file, bytes); };
  platform::FakePlatform platform;
  const auto gateway = gateway::layout(till, roots);
  for (const std::string& item : lines_of(till_text)) {
    if (item.starts_with("uv ")) {
      put(roots.uv(), "uv");
      platform.on_run = [out = item.substr(3)](const platform::Cmd&) {
        return Result<platform::Output>(platform::Output{out, "", 0});
      };
    } else if (item == "gateway" && gateway) {
      put(gateway->exe, "gateway");
    } else if (item == "gateway-old") {
      put(roots.gateway_data_older() / gateway::CONFIG_NAME, "");
    } else if (item == "gateway-new" && gateway) {
      put(gateway->dir / gateway::CONFIG_NAME, "");
    } else if (item == "startup" || item == "bridge") {
      put(roots.app(component_info(item).folder) / "pyproject.toml", "[project]\n");
    } else if (item == "scale") {
      (void)till.create_directories(roots.scale_dir);
    }
  }
  const fs::path state = roots.state_file();
  if (state_text != "-") put(state, state_text);

  const auto before = snapshot(till);
  FakeClock clock;
  NoStatus status;
  std::vector<std::string> asked;
  auto probe = [&asked](const SocketAddr& addr) {
    asked.push_back(addr.to_string());
    return Result<prpc::Answer>(prpc::Answer{prpc::Answer::Kind::NoGateway, {}});
  };
  fetch::MemNetwork network;
  deploy::Machine machine{platform, till, clock, network, probe, status};
  deploy::RunContext ctx{roots, *opts, machine};
  auto report = deploy::run(ctx, *manifest, "https://h.example/deploy/manifest.json");

  if (snapshot(till) != before) fault("a dry run changed the till");
  if (!clock.sleeps.empty() || !asked.empty()) fault("a dry run waited or asked the gateway");
  if (network.all_opens() != 0) fault("a dry run fetched");
  for (const auto& call : platform.calls) {
    if (call.op == "run" || call.op == "is_admin" || call.op == "is_running" ||
        call.op == "local_hour") {
      continue;
    }
    fault("a dry run did " + call.text());
  }
  for (const auto& cmd : platform.commands) {
    if (cmd.program != roots.uv()) fault("a dry run ran " + cmd.line());
  }
  if (!report) {
    if (report.error().status != 2 || report.error().reason ||
        !report.error().message.starts_with(display(state) + ": ")) {
      fault("refused: " + report.error().message);
    }
    return 0;
  }
  if (!report->dry_run) fault("not reported as a dry run");
  const auto chosen = deploy::chosen_components(*opts);
  if (report->components.size() != chosen.size()) fault("not one entry per chosen component");
  bool failed = false;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const Entry& e = report->components[i];
    if (e.name != chosen[i]) fault("entry " + e.name + " out of place");
    const bool consistent =
        (e.action == "unchanged" && e.after == e.before) ||
        (e.action == "would-install" && !e.before && e.after) ||
        (e.action == "would-update" && e.before && e.after && e.after != e.before) ||
        (e.action == "skipped" && !e.error) || (e.action == "failed" && e.error);
    if (!consistent) fault("entry " + e.name + " planned inconsistently: " + e.action);
    failed = failed || e.action == "failed";
  }
  if (report->ok == failed) fault("ok does not match the entries");
  return 0;
}
