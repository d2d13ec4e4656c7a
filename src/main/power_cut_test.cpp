// A power cut at every change point of whole deployments, in the way the crash test ends a run
// before each of them, over the in-memory files (testing/power_cut.h): the run is cut just before
// each point and every effect not yet durable is dropped in each way a file system may drop it
// (files/mem_file_ops.h: bytes not flushed lost, cut short or zeroed; renames not written
// through undone). Between the runs gateway.toml, installed.json and the live applications are
// never missing, empty or torn, and the next run with the same arguments brings the till to what
// an uninterrupted run leaves. Also each of the writes that must never be found half done,
// one by one: flushed before its rename, and whole after a cut just after it; and a full disk
// (the free-space check of an application's build, a download the disk cannot hold).
#include "testing/power_cut.h"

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
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deploy/status_line.h"
#include "fetch/fetch.h"
#include "fetch/network.h"
#include "files/mem_file_ops.h"
#include "files/swap.h"
#include "gateway/config.h"
#include "gateway/layout.h"
#include "main/driver.h"
#include "main/options.h"
#include "state/accepted.h"
#include "state/history.h"
#include "state/reboot_owed.h"
#include "state/state.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/faulty_file_ops.h"
#include "testing/mem_network.h"
#include "testing/model_publisher.h"
#include "testing/zip_maker.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::power_cut_runs {
namespace {

namespace fs = std::filesystem;
using files::MemFileOps;
using power_cut::Cut;
using power_cut::Loss;
using power_cut::Point;
using namespace std::chrono_literals;

const fs::path ROOT = "/till";
const Roots ROOTS{ROOT / "pf", ROOT / "pd", ROOT / "users", ROOT / "d" / "WintecWaagen"};
const fs::path PUBLISH = ROOT / "pub";
const fs::path CONFIG = ROOTS.gateway_data() / "gateway.toml";
const char* const APPS[] = {"startup", "scale_bridge"};
// What the probe of the gateway's program prints for the one channel of the person's file.
const std::string PROBED = "kasse1\tZVT 9.0\t40917735\r\n";

// What a person wrote: their comment, and neither the receipts nor the terminal id kestrun adds.
const std::string PERSON_CONFIG =
    "# Terminal moved to the counter on 3 November; ask Jana before changing it.\n"
    "[gateway]\n"
    "listen = \"127.0.0.1:9310\"\n"
    "database = \"gateway.sqlite\"\n"
    "\n"
    "[channels.kasse1]\n"
    "terminal = \"192.168.20.123:20007\"\n"
    "\n"
    "[channels.kasse1.driver.zvt.setup]\n"
    "password = 1234\n";

// The releases a publisher offers, made once.
const testing_model::ModelReleases& releases() {
  static const testing_model::ModelReleases r;
  return r;
}

// One till as a scenario leaves it before the run, and the command line of the run.
struct Till : testing_model::ModelManifest {
  MemFileOps mem;

  Till() : ModelManifest(PUBLISH, true) {
    for (const fs::path& p :
         {ROOTS.program_files, ROOTS.program_data, ROOTS.users / "wintec", ROOTS.scale_dir}) {
      (void)mem.create_directories(p);
    }
  }

  void publish(const std::string& component, const std::string& version, const std::string& file,
               const std::string& bytes) {
    ModelManifest::publish(mem, component, version, file, bytes);
  }
  void all_four() { ModelManifest::all_four(mem, releases()); }
  // A till with all four at older releases, the day's sales in the point-of-sale folder and a
  // previous release of it kept as ".old".
  void installed(const std::string& pos_version, const std::string& config) {
    mem.put(ROOTS.uv(), "uv 0.4.0");
    mem.put(ROOTS.uv().parent_path() / "uvw.exe", "uvw 0.4.0");  // the POS shortcuts start it
    mem.put(ROOTS.gateway_exe(), "gateway 1.9.0");
    mem.put(CONFIG, config);
    const fs::path pos = ROOTS.app("startup");
    mem.put(pos / "pyproject.toml", "[project]\nversion = \"1.3\"");
    mem.put(pos / "pos.db", "today's sales");
    mem.put(pos / "receipts" / "1.txt", "receipt 1");
    mem.put(pos / ".venv" / "pyvenv.cfg", "home = old");
    mem.put(ROOTS.app("startup.old") / "pyproject.toml", "[project]\nversion = \"1.2\"");
    mem.put(ROOTS.app("scale_bridge") / "pyproject.toml", "[project]\nname = \"bridge\"");
    mem.put(ROOTS.app("scale_bridge") / "scale.cfg", "vendor 1");
    state::State state;
    const auto at = std::chrono::system_clock::time_point{};
    state.gateway_layout = std::string(state::GATEWAY_CURRENT);
    state.record("gateway", "1.9.0", sha256_hex("gateway 1.9.0"), at);
    state.record("startup", pos_version, sha256_hex(releases().pos_old), at);
    state.record("bridge", "0.8.0", sha256_hex("bridge 0.8"), at);
    (void)mem.create_directories(ROOTS.deploy_dir());
    (void)state.save(mem, ROOTS.state_file());
  }
  void configs() { mem.put(ROOTS.kassen() / "Kasse 1.toml", "[pos]\n"); }
};

std::string full_config() { return gateway::render_template("192.168.20.123:20007", 0).value(); }

struct Scenario {
  const char* name;
  std::function<void(Till&)> furnish;
};

const Scenario SCENARIOS[] = {
    {"an install of all four",
     [](Till& t) {
       t.all_four();
       t.configs();
       t.args.insert(t.args.end(), {"--terminal", "192.168.20.123"});
     }},
    {"an update of all four",
     [](Till& t) {
       t.installed("1.3.0", full_config());
       t.all_four();
       t.configs();
     }},
    {"a rollback of the point-of-sale application",
     [](Till& t) {
       t.installed("1.4.0", full_config());
       t.publish("startup", "1.4.0", "pos-1.4.0.zip", releases().pos);
       t.publish("startup", "1.3.0", "pos-1.3.0.zip", releases().pos_old);
       t.configs();
       t.args.insert(t.args.end(), {"--only", "startup", "--version", "startup=1.3.0"});
     }},
    {"a gateway update that completes the person's gateway.toml",
     [](Till& t) {
       t.installed("1.3.0", PERSON_CONFIG);
       t.publish("gateway", "2.0.0", "payment_gateway.exe", releases().gateway);
       t.args.insert(t.args.end(), {"--only", "gateway"});
     }},
};

// What one run did.
struct Ran {
  int status = -1;
  std::string failures;  // the report's failed entries or the refusal
  std::vector<std::string> platform_changes;
};

// Runs kestrun once over `files` (whose changes go to `mem`) and `platform`; the fake answers
// as the till's programs would. `clock` is the run's.
Ran run_on(MemFileOps& mem, files::FileOps& files, platform::FakePlatform& fake,
           platform::Platform& platform, FakeClock& clock, const std::vector<std::string>& args) {
  fake.files = &mem;
  fake.on_run = [&mem](const platform::Cmd& cmd) -> Result<platform::Output> {
    // uv says what its program file holds, so that a run sees the uv it installed.
    if (cmd.args == std::vector<std::string>{"--version"}) {
      return platform::Output{mem.get(cmd.program).value_or("") + "\n", "", 0};
    }
    if (!cmd.args.empty() && cmd.args[0] == "--probe") return platform::Output{PROBED, "", 0};
    return platform::Output{"", "", 0};
  };
  fetch::RealNetwork network(mem);
  RunSetup machine{
      {platform, files, clock, network,
       [](const SocketAddr&) { return Result<prpc::Answer>(prpc::Answer{}); }, deploy::no_status()},
      ROOTS};
  Ran ran;
  auto parsed = parse_args(args);
  const Opts* opts = std::get_if<Opts>(&parsed);
  if (opts == nullptr) return ran;
  const Outcome outcome = run(*opts, args, machine);
  ran.status = exit_status(outcome);
  if (const auto* refusal = std::get_if<Refusal>(&outcome)) ran.failures = refusal->message;
  if (const auto* report = std::get_if<Report>(&outcome)) {
    for (const Entry& e : report->components) {
      if (e.error) ran.failures += e.name + ": " + *e.error + "\n";
    }
  }
  return ran;
}

// What the till holds after a run that is compared between runs: every file, folder and link but
// the history (one line per run) and installed.json, which is compared as its records without
// the times they were written. Left out too, as the crash test leaves them out: the
// applications' ".old" folders (a run cut between a swap and its record installs the release
// once more and keeps the copy it finds live as the way back) and the staging folders (a run cut
// after the swap of uv and before the removal of its staging folder leaves the folder for the
// next install of uv to clear) and gateway.toml's backup (each run backs up the file it finds
// before its first write: after a cut between two writes of gateway.toml, the file as the cut
// run left it); each difference there is counted as a note.
struct View {
  std::vector<std::string> files;
  std::string state;
  std::vector<std::string> kept;  // the ".old" and staging folders, the backup
  bool uv_recorded = false;

  bool operator==(const View&) const = default;
};

std::vector<fs::path> kept_folders() {
  std::vector<fs::path> out{ROOTS.staging("uv").parent_path(), fs::path(CONFIG) += ".bak"};
  for (const char* app : APPS) out.push_back(fs::path(ROOTS.app(app)) += ".old");
  return out;
}

View view_of(const MemFileOps& mem) {
  std::vector<fs::path> left_out{ROOTS.deploy_dir() / "history.jsonl", ROOTS.state_file()};
  for (const fs::path& kept : kept_folders()) left_out.push_back(kept);
  View v{power_cut::listing(mem, left_out), "<no installed.json>", {}, false};
  for (const fs::path& kept : kept_folders()) {
    for (const std::string& line : power_cut::tree_of(mem, kept)) {
      v.kept.push_back(display(kept) + "/" + line);
    }
    if (auto bytes = mem.get(kept)) v.kept.push_back(display(kept) + "=" + *bytes);
  }
  if (auto text = mem.get(ROOTS.state_file())) {
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object() && parsed.contains("components")) {
      for (auto& [name, record] : parsed["components"].items()) record.erase("installed_at");
      // uv is planned from what uv.exe says, not from its record: a run cut after uv was in
      // place and before it was recorded leaves it unrecorded, and the next finds it unchanged.
      v.uv_recorded = parsed["components"].contains("uv");
      parsed["components"].erase("uv");
    }
    v.state = parsed.dump();
  }
  return v;
}

// The lines of `a` missing from `b` and of `b` missing from `a`, a few of each.
std::string difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> only_a, only_b;
  std::ranges::set_difference(a, b, std::back_inserter(only_a));
  std::ranges::set_difference(b, a, std::back_inserter(only_b));
  std::string out;
  for (std::size_t i = 0; i < only_a.size() && i < 4; ++i) out += " +" + only_a[i];
  for (std::size_t i = 0; i < only_b.size() && i < 4; ++i) out += " -" + only_b[i];
  return out;
}

// The uninterrupted run of a scenario: its points, the cuts before each, and what it left.
struct Baseline {
  const Scenario* scenario = nullptr;
  std::vector<std::string> args;
  Ran ran;
  std::vector<Point> points;
  std::vector<Cut> cuts;
  View end;
  std::vector<std::string> unflushed_renames;
  // The whole, durable contents gateway.toml, installed.json and each live folder (and its
  // ".old" between the two renames of a swap) had at any point: what a cut may show of them.
  std::map<fs::path, std::set<std::vector<std::string>>> whole;
};

// What a watched path holds: a file's bytes as one line, a folder's tree.
std::optional<std::vector<std::string>> contents(MemFileOps& mem, const fs::path& path) {
  if (auto bytes = mem.get(path)) return std::vector<std::string>{*bytes};
  if (mem.is_folder(path)) return power_cut::tree_of(mem, path);
  return std::nullopt;
}

std::vector<fs::path> watched() {
  std::vector<fs::path> out{CONFIG, ROOTS.state_file()};
  for (const char* app : APPS) out.push_back(ROOTS.app(app));
  return out;
}

// How the uninterrupted run's files behave: as the real ones (the default), or with a fault the
// table must find.
struct Files {
  bool renames_written_through = true;
  // A wrapper over the till's files that the run goes through.
  std::function<std::unique_ptr<files::FileOps>(MemFileOps&)> wrapped;
};

Baseline baseline_of(const Scenario& scenario, const Files& how) {
  Baseline b;
  b.scenario = &scenario;
  Till till;
  scenario.furnish(till);
  till.mem.put(PUBLISH / "manifest.json", till.manifest.dump());
  till.mem.set_renames_written_through(how.renames_written_through);
  b.args = till.args;
  platform::FakePlatform fake;
  std::unique_ptr<files::FileOps> wrapper = how.wrapped ? how.wrapped(till.mem) : nullptr;
  power_cut::Recorder recorder(till.mem, wrapper ? *wrapper : till.mem, fake, ROOT);
  FakeClock clock;
  b.ran = run_on(till.mem, recorder.files(), fake, recorder.platform(), clock, till.args);
  b.ran.platform_changes = recorder.platform_changes();
  b.points = recorder.points();
  b.cuts = recorder.take_cuts();
  b.end = view_of(till.mem);
  b.unflushed_renames = till.mem.unflushed_renames();
  for (const Cut& cut : b.cuts) {
    if (cut.loss != Loss::Nothing) continue;
    const Point& at = b.points[cut.point - 1];
    for (const fs::path& path : watched()) {
      if (!power_cut::durable(at, path)) continue;
      if (auto seen = contents(*cut.after.files, path)) b.whole[path].insert(*seen);
    }
  }
  return b;
}

// What is wrong with the till as a cut left it, before the next run: gateway.toml,
// installed.json and each live application that the run had there are there and whole (one of
// the contents they had whole); an application may be missing only between the two renames of
// its swap, kept whole as ".old".
std::vector<std::string> left_faults(const Baseline& b, const Cut& cut, MemFileOps& seen) {
  std::vector<std::string> faults;
  MemFileOps& left = *cut.after.files;
  auto whole = [&](const fs::path& path, const fs::path& as) {
    auto held = contents(left, path);
    if (!held) return fmt::format("{} is missing", display(path));
    if (held->empty() || (held->size() == 1 && held->front().empty())) {
      return fmt::format("{} is empty", display(path));
    }
    auto known = b.whole.find(as);
    if (known == b.whole.end() || !known->second.contains(*held)) {
      return fmt::format("{} is torn", display(path));
    }
    return std::string();
  };
  for (const fs::path& path : watched()) {
    std::string fault;
    if (seen.exists(path).value_or(false)) {
      fault = whole(path, path);
    } else if (fs::path old = fs::path(path) += ".old"; seen.is_folder(old)) {
      fault = whole(old, path);
    }
    if (!fault.empty()) faults.push_back(fault);
  }
  if (left.exists(ROOTS.state_file()).value_or(false)) {
    if (auto loaded = state::State::load(left, ROOTS.state_file()); !loaded) {
      faults.push_back(loaded.error());
    }
  }
  return faults;
}

// One cut's outcome: what was wrong between the runs and after the next one.
struct Row {
  std::size_t point = 0;
  Loss loss = Loss::Nothing;
  std::size_t dropped = 0;
  std::vector<std::string> faults;
  std::vector<std::string> notes;  // what differs where the crash test allows it
};

Row judge(const Baseline& b, const Cut& cut, MemFileOps& nothing_lost) {
  Row row{cut.point, cut.loss, cut.after.dropped.size(), left_faults(b, cut, nothing_lost), {}};
  // The next run, some time after the power came back: the dead run's lock is stale by then. On
  // a copy: the cut with nothing lost is the others' reference.
  auto copy = cut.after.files->power_cut(Loss::Nothing);
  MemFileOps& mem = *copy.files;
  platform::FakePlatform fake;
  FakeClock clock(FakeClock::START + 1h);
  const Ran again = run_on(mem, mem, fake, fake, clock, b.args);
  if (again.status != b.ran.status) {
    row.faults.push_back(fmt::format("the next run ended {}: {}", again.status, again.failures));
  }
  const View end = view_of(mem);
  if (end.files != b.end.files) {
    row.faults.push_back("the till differs from an uninterrupted run's:" +
                         difference(end.files, b.end.files));
  }
  if (end.state != b.end.state) {
    row.faults.push_back("installed.json differs from an uninterrupted run's: " + end.state);
  }
  if (end.uv_recorded != b.end.uv_recorded) row.notes.emplace_back("uv in place but not recorded");
  if (end.kept != b.end.kept) {
    row.notes.emplace_back("another way back kept, a staging folder left or another backup");
  }
  if (!mem.unflushed_renames().empty()) {
    row.faults.push_back("renamed before it was flushed: " + mem.unflushed_renames().front());
  }
  // A reboot the run owed is scheduled by the run cut, or by the next one.
  const auto rebooted = [](const std::vector<std::string>& changes, std::size_t n) {
    return std::any_of(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(n),
                       [](const std::string& c) { return c.starts_with("reboot "); });
  };
  const Point& at = b.points[cut.point - 1];
  if (rebooted(b.ran.platform_changes, b.ran.platform_changes.size()) &&
      !rebooted(b.ran.platform_changes, at.platform_changes) &&
      fake.log("schedule_reboot").empty()) {
    row.faults.push_back("the reboot owed was not scheduled");
  }
  return row;
}

// The cuts of one scenario to run again: at each point the till with nothing lost and each loss
// that left another till; a loss that leaves the same till as another is counted, not run twice.
struct Job {
  const Baseline* baseline;
  const Cut* cut;
  const Cut* nothing;
};

std::string fingerprint(const MemFileOps& mem) {
  std::string out;
  for (const std::string& line : power_cut::listing(mem, {})) out += line + '\n';
  return out;
}

// The whole table: every scenario cut at every point in every way, each till after a cut run
// again. Returns the faults, each naming its scenario, point and loss, and prints the figure.
std::vector<std::string> cut_everywhere(std::span<const Scenario> scenarios, const Files& how) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<Baseline> baselines;
  baselines.reserve(scenarios.size());
  std::vector<std::string> faults;
  for (const Scenario& s : scenarios) {
    baselines.push_back(baseline_of(s, how));
    const Baseline& b = baselines.back();
    if (b.ran.status != 0) {
      faults.push_back(fmt::format("{}: the uninterrupted run ended {}: {}", s.name, b.ran.status,
                                   b.ran.failures));
    }
  }
  if (!faults.empty()) return faults;
  for (const Baseline& b : baselines) {
    for (const std::string& r : b.unflushed_renames) {
      faults.push_back(fmt::format("{}: renamed before it was flushed: {}", b.scenario->name, r));
    }
  }

  std::vector<Job> jobs;
  std::size_t points = 0;
  std::size_t lost_something = 0;
  for (const Baseline& b : baselines) {
    points += b.points.size();
    const Cut* nothing = nullptr;
    std::set<std::string> seen;
    for (const Cut& cut : b.cuts) {
      if (cut.loss == Loss::Nothing) {
        nothing = &cut;
        seen.clear();
      } else {
        ++lost_something;
      }
      if (seen.insert(fingerprint(*cut.after.files)).second) jobs.push_back({&b, &cut, nothing});
    }
  }

  // The runs are independent of each other: on the host a few threads share them out. Under
  // Wine threads that allocate wait on each other for the process heap: one thread there.
  std::vector<Row> rows(jobs.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      rows[i] = judge(*jobs[i].baseline, *jobs[i].cut, *jobs[i].nothing->after.files);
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

  std::map<std::string, std::size_t> notes;
  const bool table = std::getenv("POWER_CUT_TABLE") != nullptr;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Baseline& b = *jobs[i].baseline;
    const Row& row = rows[i];
    const Point& at = b.points[row.point - 1];
    for (const std::string& n : row.notes) ++notes[n];
    for (const std::string& f : row.faults) {
      faults.push_back(fmt::format("{}: before point {} ({} {}), {}: {}", b.scenario->name,
                                   row.point, at.kind, at.what, power_cut::loss_name(row.loss), f));
    }
    // POWER_CUT_TABLE=1 (scripts/power-cut) prints every till run again, one line each.
    if (table) {
      std::string outcome = row.faults.empty() ? "converged" : "FAULT";
      for (const std::string& n : row.notes) outcome += " (" + n + ")";
      std::printf("%-60.60s %4zu  %-11s %-16s %3zu lost  %s  %s\n", b.scenario->name, row.point,
                  at.kind.c_str(), std::string(power_cut::loss_name(row.loss)).c_str(), row.dropped,
                  outcome.c_str(), at.what.c_str());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (const Baseline& b : baselines) {
    std::printf("power cut: %s: %zu change points\n", b.scenario->name, b.points.size());
  }
  const std::size_t drops = std::size(power_cut::LOSSES);
  std::printf(
      "power cut: %zu points x %zu drops = %zu cuts, %zu of them lost something; %zu distinct "
      "tills run again in %.1f s: %s\n",
      points, drops, points * drops, lost_something, jobs.size(), seconds,
      faults.empty() ? "all converged" : "FAULTS");
  for (const auto& [note, count] : notes) {
    std::printf("power cut: %zu of them converged with a note: %s\n", count, note.c_str());
  }
  return faults;
}

std::string first_ones(const std::vector<std::string>& faults) {
  constexpr std::size_t SHOWN = 40;
  std::string shown;
  for (std::size_t i = 0; i < faults.size() && i < SHOWN; ++i) shown += faults[i] + "\n";
  return fmt::format("{} faults, the first ones:\n{}", faults.size(), shown);
}

bool any_ends_with(const std::vector<std::string>& faults, std::string_view end) {
  return std::ranges::any_of(faults, [&](const std::string& f) { return f.ends_with(end); });
}

// Writes that rename before they flush: an OutFile's sync does nothing, so that a file written
// and renamed into place (replace is made of these steps) reaches its name unflushed.
class SyncsNothing final : public files::FileOpsWrapper {
 public:
  using FileOpsWrapper::FileOpsWrapper;
  OsResult<std::unique_ptr<files::OutFile>> create(const fs::path& path) override {
    return unsynced(inner_.create(path));
  }
  OsResult<std::unique_ptr<files::OutFile>> create_new(const fs::path& path) override {
    return unsynced(inner_.create_new(path));
  }

 private:
  struct Unsynced final : files::OutFile {
    std::unique_ptr<files::OutFile> inner;
    explicit Unsynced(std::unique_ptr<files::OutFile> f) : inner(std::move(f)) {}
    OsResult<void> write(std::string_view data) override { return inner->write(data); }
    OsResult<void> sync() override { return {}; }
    OsResult<void> close() override { return inner->close(); }
  };
  static OsResult<std::unique_ptr<files::OutFile>> unsynced(
      OsResult<std::unique_ptr<files::OutFile>> file) {
    if (!file) return file;
    return std::make_unique<Unsynced>(std::move(*file));
  }
};

}  // namespace

TEST(PowerCut, AtEveryChangePointWhateverIsLostTheNextRunConverges) {
  const std::vector<std::string> faults = cut_everywhere(SCENARIOS, Files{});
  EXPECT_TRUE(faults.empty()) << first_ones(faults);
}

// The table finds what the durable writes guard against: a rename that is not written through
// can be undone by a cut after it, so a first install's installed.json is gone and the live
// folder the swap put in place is missing again ...
TEST(PowerCut, FindsARenameThatIsNotWrittenThrough) {
  const std::vector<std::string> faults = cut_everywhere(
      std::span(SCENARIOS, 1), Files{.renames_written_through = false, .wrapped = {}});
  EXPECT_TRUE(any_ends_with(faults, display(ROOTS.state_file()) + " is missing"))
      << first_ones(faults);
  EXPECT_TRUE(any_ends_with(faults, display(ROOTS.app("startup")) + " is missing"))
      << first_ones(faults);
}

// ... and a file renamed into place before its bytes were flushed is found empty, cut short or
// zeroed.
TEST(PowerCut, FindsAWriteRenamedBeforeItIsFlushed) {
  const Files renamed_unflushed{.renames_written_through = true, .wrapped = [](MemFileOps& mem) {
                                  return std::make_unique<SyncsNothing>(mem);
                                }};
  // The uninterrupted run already shows it in the order of its flushes and renames.
  std::vector<std::string> faults = cut_everywhere(std::span(SCENARIOS, 1), renamed_unflushed);
  EXPECT_TRUE(std::ranges::any_of(faults, [](const std::string& f) {
    // The in-memory files name a path as they keep it, with the system's own separators.
    const fs::path temp = fs::path(ROOTS.state_file()).make_preferred() += ".tmp";
    return f.find("renamed before it was flushed: " + display(temp)) != std::string::npos;
  })) << first_ones(faults);
  for (const char* found : {" is empty", " is torn"}) {
    EXPECT_TRUE(any_ends_with(faults, display(ROOTS.state_file()) + found)) << first_ones(faults);
    EXPECT_TRUE(any_ends_with(faults, display(CONFIG) + found)) << first_ones(faults);
  }
}

// Each write that must never be found half done, on its own: flushed before the rename that puts
// it in place (the in-memory files record every rename of bytes not flushed), so that a cut just
// after it, whatever it loses, finds the whole new file.
TEST(DurableWrites, EachIsFlushedBeforeItsRenameAndWholeAfterACut) {
  struct Write {
    const char* name;
    fs::path target;
    std::function<Result<void>(MemFileOps&, FakeClock&)> write;
  };
  const fs::path deploy = ROOTS.deploy_dir();
  const fs::path cache = deploy / "cache" / "gateway" / "2.0.0" / "payment_gateway.exe";
  const std::string gateway = releases().gateway;
  const Write writes[] = {
      {"installed.json", ROOTS.state_file(),
       [](MemFileOps& mem, FakeClock& clock) {
         state::State state;
         state.record("gateway", "2.0.0", sha256_hex("gateway 2.0.0"), clock.wall());
         return state.save(mem, ROOTS.state_file());
       }},
      {"gateway.toml, completed", CONFIG,
       [](MemFileOps& mem, FakeClock&) {
         gateway::ConfigFile config{CONFIG};
         auto completed = gateway::add_missing(PERSON_CONFIG, full_config());
         if (!completed) return Result<void>(std::unexpected(completed.error()));
         return config.write(mem, completed->value_or(PERSON_CONFIG));
       }},
      {"gateway.toml's backup", fs::path(CONFIG) += ".bak",
       [](MemFileOps& mem, FakeClock&) {
         gateway::ConfigFile config{CONFIG};
         return config.write(mem, full_config());
       }},
      {"reboot_owed.json", ROOTS.reboot_owed_file(),
       [](MemFileOps& mem, FakeClock& clock) {
         return state::owe_reboot(mem, ROOTS.reboot_owed_file(), clock.wall());
       }},
      {"accepted.json", ROOTS.accepted_file(),
       [](MemFileOps& mem, FakeClock&) {
         return state::save_accepted(mem, ROOTS.accepted_file(), "2026-12-02T00:00:00Z");
       }},
      {"history.jsonl", deploy / "history.jsonl",
       [deploy](MemFileOps& mem, FakeClock&) {
         return state::append_history(mem, deploy / "history.jsonl",
                                      nlohmann::ordered_json{{"exit", 0}});
       }},
      {"a verified download into the cache", cache,
       [cache, gateway](MemFileOps& mem, FakeClock& clock) -> Result<void> {
         fetch::RealNetwork network(mem);
         std::string url = display(PUBLISH / "payment_gateway.exe");
         std::ranges::replace(url, '\\', '/');
         TRY(fetch::download(mem, network, url, fetch::Content(sha256_hex(gateway), gateway.size()),
                             cache, clock));
         return {};
       }},
      {"a program swapped in", ROOTS.gateway_exe(),
       [gateway](MemFileOps& mem, FakeClock& clock) -> Result<void> {
         TRY(files::swap_in(PUBLISH / "payment_gateway.exe", ROOTS.gateway_exe(),
                            sha256_hex(gateway), mem, clock));
         return {};
       }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    MemFileOps mem;
    mem.put(CONFIG, PERSON_CONFIG);
    mem.put(ROOTS.gateway_exe(), "gateway 1.9.0");
    mem.put(PUBLISH / "payment_gateway.exe", gateway);
    mem.put(deploy / "history.jsonl", "{\"exit\":1}\n");
    (void)mem.create_directories(cache.parent_path());
    FakeClock clock;
    auto written = w.write(mem, clock);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(mem.unflushed_renames(), std::vector<std::string>{});
    const std::optional<std::string> whole = mem.get(w.target);
    ASSERT_TRUE(whole);
    for (Loss loss : power_cut::LOSSES) {
      EXPECT_EQ(mem.power_cut(loss).files->get(w.target), whole) << power_cut::loss_name(loss);
    }
  }
}

}  // namespace kestrun::power_cut_runs

namespace kestrun::power_cut_runs {

// The free-space check covers the whole build of an application's release: the release and
// the running release's files carried into it. A volume with room for the downloads and the
// releases but not for the day's sales fails the point-of-sale application before its staging
// folder is made, the running release untouched, and the next run with room completes.
TEST(DiskFull, TheFilesCarriedOverAreCountedBeforeTheBuild) {
  Till till;
  till.installed("1.3.0", full_config());
  till.all_four();
  till.configs();
  const std::string sales(64 * 1024, 's');
  till.mem.put(ROOTS.app("startup") / "pos.db", sales);
  till.mem.put(PUBLISH / "manifest.json", till.manifest.dump());
  till.mem.set_free_space(files::RESERVE_BYTES + 16 * 1024);
  const std::vector<std::string> running = power_cut::tree_of(till.mem, ROOTS.app("startup"));
  platform::FakePlatform fake;
  FakeClock clock;
  const Ran ran = run_on(till.mem, till.mem, fake, fake, clock, till.args);
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.failures.starts_with("startup: not enough free space on ")) << ran.failures;
  EXPECT_EQ(std::ranges::count(ran.failures, '\n'), 1) << ran.failures;
  EXPECT_EQ(power_cut::tree_of(till.mem, ROOTS.app("startup")), running);
  EXPECT_FALSE(till.mem.exists(ROOTS.staging("startup")).value_or(true));
  // The others did not need the room: the gateway is updated.
  EXPECT_EQ(till.mem.get(ROOTS.gateway_exe()), releases().gateway);

  till.mem.set_free_space(MemFileOps::DEFAULT_FREE_SPACE);
  FakeClock later(FakeClock::START + 1h);
  const Ran again = run_on(till.mem, till.mem, fake, fake, later, till.args);
  EXPECT_EQ(again.status, 0) << again.failures;
  EXPECT_EQ(till.mem.get(ROOTS.app("startup") / "pos.db"), sales);
  EXPECT_EQ(till.mem.get(ROOTS.app("startup") / "config.py"), "config 1.4");
}

// A download the disk could not hold is not kept as a partial, even one the server's validator
// would let the next attempt continue: kept, it would leave the volume full for the till's own
// programs and for the other downloads. The next download with room starts from the first byte.
TEST(DiskFull, ADownloadTheDiskCannotHoldLeavesNoPartial) {
  const fs::path dest = ROOTS.deploy_dir() / "cache" / "startup" / "1.4.0" / "pos.zip";
  const std::string url = "https://h.example/deploy/pos.zip";
  const std::string bytes(3 * 1024 * 1024, 'p');  // three pieces of a read
  const fetch::PartialFiles part = fetch::partial_files(dest, sha256_hex(bytes));
  MemFileOps mem;
  fetch::MemNetwork net;
  net.serve(url, bytes, "\"v1\"");
  files::FaultyFileOps full(mem);
  // The disk takes the first piece of any attempt's file, and nothing more.
  for (const fs::path& file : {part.file, part.next}) {
    full.fail_after(files::FaultyFileOps::Op::Write, file, 1,
                    OsError{.text = "Disk full. (os error 112)"});
  }
  FakeClock clock;
  const fetch::Content content(sha256_hex(bytes), std::nullopt);
  auto got = fetch::download(full, net, url, content, dest, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), url + ": Disk full. (os error 112)");
  for (const fs::path& file : {part.file, part.validator, part.next, dest}) {
    EXPECT_FALSE(mem.exists(file).value_or(true)) << display(file);
  }

  auto again = fetch::download(mem, net, url, content, dest, clock);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(mem.get(dest), bytes);
  ASSERT_FALSE(net.ranges(url).empty());
  EXPECT_EQ(net.ranges(url).back().offset, 0u);
}

}  // namespace kestrun::power_cut_runs
