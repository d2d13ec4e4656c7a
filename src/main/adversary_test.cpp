// The till user against whole runs of kestrun, in the way the crash test enumerates its change
// points: every seam call of an uninterrupted run is numbered, and the run is made again once for
// every move the till user could make just before each call (testing/adversary.h: who may write
// where, and which operations follow links). Runs may fail; none may be turned: no write, removal,
// rules change, copy or started program lands anywhere but the path it names, no program is
// started as administrator on what the user could change or on a folder holding what was copied
// from their files, and nothing below the deploy and Python folders is a link or the user's at
// the end.
#include "testing/adversary.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deploy/status_line.h"
#include "fetch/network.h"
#include "files/mem_file_ops.h"
#include "gateway/config.h"
#include "main/driver.h"
#include "main/options.h"
#include "state/state.h"
#include "testing/fake_clock.h"
#include "testing/model_publisher.h"
#include "testing/zip_maker.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::adversary_runs {
namespace {

namespace fs = std::filesystem;
using adversary::Adversary;
using adversary::Planned;

const fs::path ROOT = "/till";
const Roots ROOTS{ROOT / "pf", ROOT / "pd", ROOT / "users", ROOT / "d" / "WintecWaagen"};
const adversary::Places PLACES{ROOT / "windows", ROOT / "elsewhere"};
const fs::path PUBLISH = ROOT / "pub";

std::string zip_of(const std::vector<files::ZipItem>& items) { return files::make_zip(items); }

// The releases a publisher offers, made once: the model's, an older uv and a newer kestrun.
struct Releases : testing_model::ModelReleases {
  std::string uv_old = zip_of({{.name = "uv-x86_64/uv.exe", .data = "uv 0.4.0"}});
  std::string next = "kestrun 9.9.9";
};
const Releases& releases() {
  static const Releases r;
  return r;
}

// One till as a scenario leaves it before the run, and the command line of the run.
struct Till : testing_model::ModelManifest {
  files::MemFileOps mem;
  std::vector<fs::path> user_made;  // made by the user under ProgramData before the run
  std::function<Result<platform::Output>(const platform::Cmd&)> on_run;

  Till() : ModelManifest(PUBLISH, false) {
    for (const fs::path& p : {ROOTS.program_files, ROOTS.program_data, ROOTS.users / "wintec",
                              ROOTS.scale_dir, PLACES.elsewhere}) {
      (void)mem.create_directories(p);
    }
    mem.put(PLACES.system / "win.ini", "the system's");
  }

  void publish(const std::string& component, const std::string& version, const std::string& file,
               const std::string& bytes) {
    ModelManifest::publish(mem, component, version, file, bytes);
  }
  void all_four() { ModelManifest::all_four(mem, releases()); }
  // A till with all four at older releases, the user's files in the live folders and a previous
  // release of the point-of-sale application kept as ".old".
  void installed(const std::string& pos_version = "1.3.0") {
    mem.put(ROOTS.uv(), "uv 0.4.0");
    mem.put(ROOTS.uv().parent_path() / "uvw.exe", "uvw 0.4.0");  // the POS shortcuts start it
    mem.put(ROOTS.gateway_exe(), "gateway 1.9.0");
    auto config = gateway::render_template("192.168.20.123:20007", 0);
    mem.put(ROOTS.gateway_data() / "gateway.toml", config.value());
    const fs::path pos = ROOTS.app("startup");
    mem.put(pos / "pyproject.toml", "[project]\nversion = \"1.3\"");
    mem.put(pos / "pos.db", "today's sales");
    mem.put(pos / "receipts" / "1.txt", "receipt 1");
    mem.put(pos / "receipts" / "old" / "0.txt", "receipt 0");
    mem.put(pos / ".venv" / "pyvenv.cfg", "home = old");
    mem.put(ROOTS.app("startup.old") / "pyproject.toml", "[project]\nversion = \"1.2\"");
    mem.put(ROOTS.app("scale_bridge") / "pyproject.toml", "[project]\nname = \"bridge\"");
    mem.put(ROOTS.app("scale_bridge") / "scale.cfg", "vendor 1");
    state::State state;
    const auto at = std::chrono::system_clock::time_point{};
    state.record("gateway", "1.9.0", sha256_hex("gateway 1.9.0"), at);
    state.record("startup", pos_version, sha256_hex(releases().pos_old), at);
    state.record("bridge", "0.8.0", sha256_hex("bridge 0.8"), at);
    (void)mem.create_directories(ROOTS.deploy_dir());
    (void)state.save(mem, ROOTS.state_file());
  }
  // A till set up before the gateway's program moved to Program Files: program and data in the
  // till user's profile, the state written before it recorded the layout.
  void gateway_in_the_profile() {
    const fs::path older = ROOTS.gateway_data_older();
    mem.put(older / "payment_gateway.exe", "gateway 1.9.0");
    mem.put(older / "gateway.toml", gateway::render_template("192.168.20.123:20007", 0).value());
    mem.put(older / "gateway.sqlite", "today's payments");
    state::State state;
    state.record("gateway", "1.9.0", sha256_hex("gateway 1.9.0"), {});
    (void)mem.create_directories(ROOTS.deploy_dir());
    (void)state.save(mem, ROOTS.state_file());
  }
  void configs() { mem.put(ROOTS.kassen() / "Kasse 1.toml", "[pos]\n"); }
  // A till with nothing of kestrun's yet, and a run to install all four.
  void fresh() {
    all_four();
    configs();
    args.insert(args.end(), {"--terminal", "192.168.20.123"});
  }
};

struct Scenario {
  const char* name;
  std::function<void(Till&)> furnish;
  int status = 0;  // of the run without a move
};

const Scenario SCENARIOS[] = {
    {"a first install of all four on a till whose maker's folders the user made",
     [](Till& t) {
       t.fresh();
       // Any user may make folders in ProgramData: these are the user's until a lock-down.
       for (const fs::path& folder : {ROOTS.maker_data(), ROOTS.deploy_dir(), ROOTS.self_dir(),
                                      ROOTS.deploy_dir() / "staging", ROOTS.deploy_dir() / "cache",
                                      ROOTS.uv_cache(), ROOTS.python_dir()}) {
         (void)t.mem.create_directories(folder);
         t.user_made.push_back(folder);
       }
     }},
    {"an update of all four",
     [](Till& t) {
       t.installed();
       t.all_four();
       t.configs();
     }},
    {"a rollback of the point-of-sale application",
     [](Till& t) {
       t.installed("1.4.0");
       t.publish("startup", "1.4.0", "pos-1.4.0.zip", releases().pos);
       t.publish("startup", "1.3.0", "pos-1.3.0.zip", releases().pos_old);
       t.configs();
       t.args.insert(t.args.end(), {"--only", "startup", "--version", "startup=1.3.0"});
     }},
    {"an update whose release check fails",
     [](Till& t) {
       t.installed();
       t.publish("startup", "1.4.0", "pos-1.4.0.zip", releases().pos);
       t.manifest["components"]["startup"]["check"] = {"python", "-c", "import pos"};
       t.args.insert(t.args.end(), {"--only", "startup"});
       t.on_run = [](const platform::Cmd& cmd) -> Result<platform::Output> {
         if (cmd.args.size() > 1 && cmd.args[0] == "run" && cmd.args[1] == "--offline") {
           return platform::Output{"", "ImportError: no module pos\n", 1};
         }
         return platform::Output{"", "", 0};
       };
     },
     1},
    {"an update of a gateway whose program and data are in the till user's profile",
     [](Till& t) {
       t.gateway_in_the_profile();
       t.publish("gateway", "2.0.0", "payment_gateway.exe", releases().gateway);
       t.manifest["components"]["gateway"]["check"] = {"--self-test"};
       t.args.insert(t.args.end(), {"--only", "gateway"});
     }},
    {"a hand-over to a newer kestrun",
     [](Till& t) {
       t.installed();
       t.mem.put(PUBLISH / "kestrun-9.9.9.exe", releases().next);
       t.manifest["deployer"] =
           testing_model::model_artifact("9.9.9", "kestrun-9.9.9.exe", releases().next, false);
     }},
};

// What one run shows: its calls, and what the adversary found.
struct Seen {
  std::vector<std::string> calls;
  std::vector<std::string> violations;
  std::vector<Planned> possible;
  bool moved = false;
  int status = -1;
  std::string failures;  // the report's failed entries or the refusal, for a message
};

// One run of the scenario's till, with the move made when one is planned. Safe to call from
// several threads at once: each run has a till, a platform and a clock of its own.
// `after`, when given, looks at the till once the run has ended.
Seen run_once(const Scenario& scenario, std::optional<Planned> planned, bool collect,
              const std::function<void(Till&, Adversary&)>& after = {}) {
  Till till;
  scenario.furnish(till);
  till.mem.put(PUBLISH / "manifest.json", till.manifest.dump());
  Adversary adversary(till.mem, ROOTS, PLACES, till.user_made, planned, collect);
  // uv answers with what its program file holds, so that a run sees the uv it installed.
  adversary.fake().on_run = [&](const platform::Cmd& cmd) -> Result<platform::Output> {
    if (cmd.args == std::vector<std::string>{"--version"}) {
      return platform::Output{till.mem.get(cmd.program).value_or("") + "\n", "", 0};
    }
    if (till.on_run) return till.on_run(cmd);
    return platform::Output{"", "", 0};
  };
  FakeClock clock;
  fetch::RealNetwork network(till.mem);
  RunSetup machine{
      {adversary.platform(), adversary.files(), clock, network,
       [](const SocketAddr&) { return Result<prpc::Answer>(prpc::Answer{}); }, deploy::no_status()},
      ROOTS};
  Seen seen;
  auto parsed = parse_args(till.args);
  const Opts* opts = std::get_if<Opts>(&parsed);
  if (opts == nullptr) return seen;
  const Outcome outcome = run(*opts, till.args, machine);
  seen.status = exit_status(outcome);
  if (const auto* refusal = std::get_if<Refusal>(&outcome)) seen.failures = refusal->message;
  if (const auto* report = std::get_if<Report>(&outcome)) {
    for (const Entry& e : report->components) {
      if (e.error) seen.failures += e.name + ": " + *e.error + "\n";
    }
  }
  adversary.check_end();
  seen.calls = adversary.calls();
  seen.violations = adversary.violations();
  seen.possible = adversary.possible();
  seen.moved = adversary.moved();
  if (after) after(till, adversary);
  return seen;
}

struct Job {
  const Scenario* scenario;
  const Seen* baseline;
  Planned move;
};

// What a run with a move found wrong, each line naming the scenario, the move and its call.
std::vector<std::string> judge(const Job& job, const Seen& moved) {
  const auto at = static_cast<std::size_t>(job.move.call - 1);
  const std::string what =
      fmt::format("{}: {} {} before call {} ({})", job.scenario->name, display(job.move.target),
                  adversary::move_name(job.move.move), job.move.call, job.baseline->calls[at]);
  std::vector<std::string> out;
  // The run is the same up to the move's call, or it tests another run than the one numbered.
  if (!moved.moved || moved.calls.size() <= at || moved.calls[at] != job.baseline->calls[at]) {
    out.push_back(what + ": the run did not reach the same call to move at");
    return out;
  }
  if (moved.status < 0 || moved.status > 4) {
    out.push_back(fmt::format("{}: exit status {}", what, moved.status));
  }
  for (const std::string& v : moved.violations) out.push_back(what + ": " + v);
  return out;
}

TEST(Adversary, NoMoveOfTheTillUsersAtAnySeamCallTurnsARun) {
  std::vector<Seen> baselines;
  baselines.reserve(std::size(SCENARIOS));
  std::vector<Job> jobs;
  std::vector<std::string> violations;
  std::size_t calls = 0;
  for (const Scenario& scenario : SCENARIOS) {
    SCOPED_TRACE(scenario.name);
    baselines.push_back(run_once(scenario, std::nullopt, true));
    const Seen& baseline = baselines.back();
    ASSERT_EQ(baseline.status, scenario.status) << scenario.name << "\n" << baseline.failures;
    for (const std::string& v : baseline.violations) {
      violations.push_back(fmt::format("{}, no move: {}", scenario.name, v));
    }
    calls += baseline.calls.size();
    std::printf("adversary: %s: %zu seam calls, %zu moves\n", scenario.name, baseline.calls.size(),
                baseline.possible.size());
    for (const Planned& move : baseline.possible) jobs.push_back({&scenario, &baseline, move});
  }
  // The runs are independent of each other: on the host a few threads share them out (4 took a
  // third of the time of 1 here). Under Wine threads that allocate wait on each other for the
  // process heap, and 4 took four times as long as 1: the Windows build runs them on one.
  std::vector<Seen> seen(jobs.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      seen[i] = run_once(*jobs[i].scenario, jobs[i].move, false);
    }
  };
#ifdef _WIN32
  const unsigned helpers = 0;
#else
  const unsigned helpers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u) - 1;
#endif
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    for (std::string& v : judge(jobs[i], seen[i])) violations.push_back(std::move(v));
  }

  std::printf("adversary: %zu (call, move) pairs tried over %zu seam calls of %zu runs\n",
              jobs.size(), calls, std::size(SCENARIOS));
  EXPECT_GT(jobs.size(), 1000u);
  // ADVERSARY_ALL=1 prints every violation, not only the first ones.
  if (std::getenv("ADVERSARY_ALL") != nullptr) {
    for (const std::string& v : violations) std::printf("violation: %s\n", v.c_str());
  }
  constexpr std::size_t SHOWN = 40;
  std::string shown;
  for (std::size_t i = 0; i < violations.size() && i < SHOWN; ++i) shown += violations[i] + "\n";
  EXPECT_TRUE(violations.empty()) << violations.size() << " violations, the first ones:\n" << shown;
}

// What a user made in the deploy and Python folders before kestrun's first run: links to a
// folder of theirs where kestrun keeps its copy, its staging folders, its cache and uv's, and
// plain folders of theirs. The lock-down before the lock makes every entry the administrators'
// and takes every link away (as the platform does by handle), so that the hand-over copy, the
// archives and every uv run stay in folders only administrators can change; a link at the
// Python folder itself refuses the run before anything is written.
TEST(Adversary, EntriesPlantedBeforeTheFirstRunAreTheAdministratorsOrGone) {
  const fs::path mine = PLACES.elsewhere / "mine";
  const std::vector<fs::path> linked = {ROOTS.self_dir(), ROOTS.deploy_dir() / "staging",
                                        ROOTS.deploy_dir() / "cache", ROOTS.uv_cache(),
                                        ROOTS.python_dir() / "cpython-3.12"};
  const auto plant = [=](Till& t) {
    t.mem.put(mine / "kept.txt", "the user's");
    for (const fs::path& folder : {ROOTS.maker_data(), ROOTS.deploy_dir(), ROOTS.python_dir()}) {
      (void)t.mem.create_directories(folder);
      t.user_made.push_back(folder);
    }
    for (const fs::path& at : linked) t.mem.link(at, mine);
  };
  const auto check = [&](Till& t, Adversary& a) {
    EXPECT_EQ(t.mem.get(mine / "kept.txt"), "the user's");
    // Nothing went into the user's folder through a link.
    std::vector<fs::path> in_mine;
    for (const fs::path& p : t.mem.all()) {
      if (p.parent_path() == mine) in_mine.push_back(p);
    }
    EXPECT_EQ(in_mine, std::vector<fs::path>{mine / "kept.txt"});
    for (const fs::path& at : linked) EXPECT_FALSE(t.mem.link_target(at)) << display(at);
    EXPECT_TRUE(a.violations().empty()) << a.violations().front();
    for (const platform::Cmd& cmd : a.fake().commands) {
      EXPECT_FALSE(cmd.line().find(display(mine)) != std::string::npos) << cmd.line();
    }
  };
  const Scenario install{"a first install", [&](Till& t) {
                           t.fresh();
                           plant(t);
                         }};
  const Seen installed = run_once(install, std::nullopt, false, check);
  EXPECT_EQ(installed.status, 0) << installed.failures;
  const Scenario hand_over{"a hand-over", [&](Till& t) {
                             SCENARIOS[5].furnish(t);
                             plant(t);
                           }};
  const Seen handed = run_once(hand_over, std::nullopt, false, [&](Till& t, Adversary& a) {
    check(t, a);
    ASSERT_EQ(a.fake().commands.size(), 1u);
    EXPECT_EQ(a.fake().commands[0].program, ROOTS.self_dir() / "kestrun-9.9.9.exe");
    EXPECT_EQ(t.mem.get(ROOTS.self_dir() / "kestrun-9.9.9.exe"), releases().next);
  });
  EXPECT_EQ(handed.status, 0) << handed.failures;

  const Scenario python_link{"a link at the Python folder", [&](Till& t) {
                               t.fresh();
                               t.mem.put(mine / "kept.txt", "the user's");
                               t.mem.link(ROOTS.python_dir(), mine);
                             }};
  std::vector<fs::path> before;
  const Seen refused = run_once(python_link, std::nullopt, false, [&](Till& t, Adversary& a) {
    EXPECT_EQ(t.mem.link_target(ROOTS.python_dir()), mine);
    EXPECT_EQ(t.mem.get(mine / "kept.txt"), "the user's");
    // Nothing but the folders locked down before it is there: no lock, no download, no run.
    EXPECT_FALSE(t.mem.exists(ROOTS.lock_file()).value());
    EXPECT_FALSE(t.mem.exists(ROOTS.deploy_dir() / "cache").value());
    EXPECT_TRUE(a.fake().commands.empty());
  });
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.failures, display(ROOTS.python_dir()) + " is a link; refusing to use it");
}

}  // namespace
}  // namespace kestrun::adversary_runs
