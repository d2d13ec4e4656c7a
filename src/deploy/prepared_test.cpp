// Releases prepared by day: the record's reading and checks, the digests it keeps, and whole
// engine runs over a till in memory: a --download-only run at noon builds and records, a night's
// run swaps the prepared build in without uv venv or an online sync, and a build no longer good
// is thrown away and built again with a note.
#include "deploy/prepared.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "main/status.h"
#include "testing/till.h"
#include "testing/zip_maker.h"

namespace kestrun::deploy {
namespace {

namespace fs = std::filesystem;
using prpc::Answer;
using namespace testing_till;

// Sixty-four hex characters, the length the record's digest checks accept. The two digests differ
// so that the damage cases can replace one of them and leave the other intact.
const std::string DIGEST_A(64, 'a');
const std::string DIGEST_B(64, 'b');

// The values stand in the order component, version, digest of the release, uv's version line,
// Python found, recipe, digest of the built folder and time. The time is in Unix seconds:
// 1798891200 is noon UTC on 2 January 2027, which is why the tests below expect
// 2027-01-02T12:00:00Z.
Prepared a_record() {
  return Prepared{
      "startup",  "1.5.0",  DIGEST_A,  "uv 0.12.5 (1a2b3c 2026-11-30)", "3.12.4 at C:\\py (-)",
      "venv ...", DIGEST_B, 1798891200};
}

TEST(PreparedRecord, ReadsBackWhatItWrites) {
  const Prepared record = a_record();
  auto back = parse_prepared(prepared_json(record));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);
  // A build without a pyvenv.cfg has no Python to name.
  Prepared no_python = record;
  // The empty text must survive the round trip. This sets `python` apart from a field such as
  // `component`, which is refused when empty.
  no_python.python.clear();
  EXPECT_EQ(parse_prepared(prepared_json(no_python)), no_python);
  EXPECT_EQ(prepared_line(record), "startup 1.5.0 prepared at 2027-01-02T12:00:00Z");
}

// A damaged or foreign record is an error saying what is wrong, never a record with gaps.
TEST(PreparedRecord, ADamagedRecordIsRefusedWithWhatIsWrong) {
  const std::string good = prepared_json(a_record());
  // Makes a copy of the good record with the first occurrence of `from` replaced. The check on
  // `at` catches a change in how the record spells its JSON, which would otherwise leave a case
  // testing something other than it says.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Each case damages one thing, so the expected error can come from that damage alone. In the
  // last case the added spaces are legal after a JSON value, so the text still parses and it is
  // its size that must refuse it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "not JSON"},
      {good.substr(0, good.size() / 2), "not JSON"},
      {"[1]", "not a JSON object"},
      {with("\"format\":1", "\"format\":2"), "not a record of format 1"},
      {with("\"format\":1,", ""), "not a record of format 1"},
      {with("\"uv\":", "\"uv_\":"), "no text \"uv\""},
      {with("\"version\":\"1.5.0\"", "\"version\":150"), "no text \"version\""},
      {with("\"component\":\"startup\"", "\"component\":\"\""), "\"component\" is empty"},
      {with(DIGEST_A, "abc"), "\"sha256\" is not a SHA-256 digest"},
      {with(DIGEST_B, std::string(64, 'z')), "\"tree\" is not a SHA-256 digest"},
      {with("1798891200", "-1"), "no time \"prepared_at\""},
      {with("1798891200", "\"noon\""), "no time \"prepared_at\""},
      {good + std::string(MAX_PREPARED_RECORD, ' '), "more than 65536 bytes"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_prepared(text);
    // The assertion must stop the test here, because reading `error()` of a record that did parse
    // is undefined.
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

TEST(PreparedRecord, IsStaleWhenWhatItWasBuiltFromChanged) {
  const Prepared record = a_record();
  // These five values are what `stale_because` compares. The Python and the folder's digest are
  // not among them: they are found by looking at the disk, and the whole runs below cover them.
  const BuildFrom same{"startup", "1.5.0", DIGEST_A, record.uv, record.recipe};
  EXPECT_EQ(stale_because(record, same), std::nullopt);
  // A digest in capitals is the same digest, so a manifest that merely changes its letter case
  // must not cost a rebuild.
  BuildFrom upper = same;
  upper.sha256 = std::string(64, 'A');
  EXPECT_EQ(stale_because(record, upper), std::nullopt);

  // Each case changes one field of a build that is otherwise the same, so the reason returned has
  // to name that field.
  const std::pair<std::function<void(BuildFrom&)>, std::string> cases[] = {
      {[](BuildFrom& b) { b.component = "bridge"; }, "the record is startup's, not bridge's"},
      {[](BuildFrom& b) { b.version = "1.6.0"; }, "the manifest now names startup 1.6.0"},
      {[](BuildFrom& b) { b.sha256 = std::string(64, 'c'); },
       "the manifest's digest of startup 1.5.0 is no longer the one it was built from"},
      {[](BuildFrom& b) { b.uv = "uv 0.12.6"; },
       "uv is now \"uv 0.12.6\", it was built with \"uv 0.12.5 (1a2b3c 2026-11-30)\""},
      {[](BuildFrom& b) { b.recipe = "venv --other"; },
       "this kestrun builds and checks it differently"},
  };
  for (const auto& [change, why] : cases) {
    // A fresh copy for each case keeps the changes from adding up. With two fields changed, the
    // reason would depend on which one is compared first.
    BuildFrom now = same;
    change(now);
    EXPECT_EQ(stale_because(record, now), why);
  }
}

// The digest has to cover names, bytes, empty folders and the kind of each entry, because a
// prepared build lies on the disk for hours before it is swapped in.
TEST(PreparedRecord, TheTreeDigestSeesEveryChangeOfTheFolder) {
  files::MemFileOps files;
  const fs::path top = "/staging/startup";
  files.put(top / "pyproject.toml", "[project]\n");
  files.put(top / ".venv" / "Lib" / "site-packages" / "pos.py", "code");
  files.put(top / ".venv" / "pyvenv.cfg", "home = /py\n");
  auto first = tree_digest(files, top);
  ASSERT_TRUE(first) << first.error();
  // The same folder must give the same digest each time, or a good build would look changed by
  // night.
  EXPECT_EQ(tree_digest(files, top), *first);

  // The changes add up: each one works on the folder as the one before left it, so their order
  // matters. "cod!" is as long as "code", so a digest of names and sizes would miss it, and
  // extra.pth is empty, so a digest of contents alone would miss that.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a file's bytes",
       [&] { files.put(top / ".venv" / "Lib" / "site-packages" / "pos.py", "cod!"); }},
      {"a file cut short", [&] { files.put(top / "pyproject.toml", "[proj"); }},
      {"a file added", [&] { files.put(top / ".venv" / "extra.pth", ""); }},
      {"a file removed", [&] { (void)files.remove(top / ".venv" / "pyvenv.cfg"); }},
      {"an empty folder added", [&] { (void)files.create_directories(top / "empty"); }},
      {"a link in a file's place",
       [&] {
         (void)files.remove(top / "pyproject.toml");
         // The name stays and the kind of entry changes, so the digest must tell a link from a
         // file.
         files.link(top / "pyproject.toml", "/elsewhere");
       }},
  };
  // Holds the first digest and then each later one, so a change that brings back any earlier
  // digest is caught, not just one equal to its neighbour.
  std::vector<std::string> seen{*first};
  for (const auto& [what, change] : changes) {
    change();
    auto now = tree_digest(files, top);
    ASSERT_TRUE(now) << what << ": " << now.error();
    EXPECT_EQ(std::ranges::count(seen, *now), 0) << what;
    seen.push_back(*now);
  }
  // A folder that is not there is an error. A digest of nothing could be stored and later compared
  // as if it described a build.
  EXPECT_FALSE(tree_digest(files, "/staging/none"));
}

// The text has the form "version at home (digest of python.exe)", with "-" for a home or program
// that is not found. Without a pyvenv.cfg it is empty.
TEST(PreparedRecord, ThePythonFoundNamesItsVersionHomeAndProgram) {
  files::MemFileOps files;
  const fs::path top = "/staging/startup";
  EXPECT_EQ(python_found(files, top), "");
  files.put(top / ".venv" / "pyvenv.cfg",
            "home = /py/cpython-3.12.4\nimplementation = CPython\nversion_info = 3.12.4\n");
  EXPECT_EQ(python_found(files, top), "3.12.4 at /py/cpython-3.12.4 (-)");
  files.put("/py/cpython-3.12.4/python.exe", "python");
  // The digest is of the program's bytes, so putting python.exe in the home folder turns "(-)"
  // into a digest while version and home stay the same.
  const std::string with_program = "3.12.4 at /py/cpython-3.12.4 (" + sha_of("python") + ")";
  EXPECT_EQ(python_found(files, top), with_program);
  // The managed Python replaced in its folder.
  files.put("/py/cpython-3.12.4/python.exe", "another python");
  // Version and home are unchanged here. It is the program's digest that shows the replacement.
  EXPECT_NE(python_found(files, top), with_program);
  // This file has `version` in place of `version_info` and no `home`. The version is still read,
  // and home and program both become "-".
  files.put(top / ".venv" / "pyvenv.cfg", "version = 3.11.2\n");
  EXPECT_EQ(python_found(files, top), "3.11.2 at - (-)");
}

// ---- whole runs ----

const std::string UV_BUILD = "uv 0.12.5 (1a2b3c 2026-11-30)";

// `code` changes the archive's bytes and thus its digest, so a test can publish another archive
// under the same version number. The three files are also what the flush test below counts.
std::string pos_zip(std::string_view code) {
  return files::make_zip({{.name = "pyproject.toml", .data = "[project]\nname = \"pos\"\n"},
                          {.name = "uv.lock", .data = "version = 1\n"},
                          {.name = "pos/__init__.py", .data = std::string(code)}});
}

// A till with startup 1.4.0 running and 1.5.0 published; uv answers its version with `uv_said`
// and each uv run in staging writes what a real one would leave there.
struct PrepTill : Till {
  // Ends in a line break as a program's output does, while the record is expected to hold UV_BUILD
  // without it.
  std::string uv_said = UV_BUILD + "\n";
  // Whether an online sync fails, as with the package index unreachable.
  bool index_down = false;

  PrepTill() {
    files.put(roots.uv(), "uv");
    make_uvw();
    files.put(live(*this, "startup") / "pyproject.toml", "[project]\nname = \"pos\"\n");
    // The archive has no orders.db, so after an update this file can be in the live folder only if
    // it was carried over.
    files.put(live(*this, "startup") / "orders.db", "the shop's orders");
    // The state names 1.4.0 as installed, which makes the manifest's 1.5.0 an update and a later
    // manifest with 1.4.0 no change at all.
    auto state = state::State::load(files, state_path());
    state->record("startup", "1.4.0", "x", std::chrono::system_clock::time_point{});
    mkdir(state_path().parent_path());
    EXPECT_TRUE(state->save(files, state_path()));
    release("startup", publish_file("pos-1.5.0.zip", pos_zip("new code"), "1.5.0"));
    // The same version as in `uv_said`, so uv itself needs no update, and no archive has to be
    // published for it.
    release("uv", {"0.12.5", "uv.zip", std::string(64, 'e')});
    // With one component chosen, startup is the report's first entry, which is why the tests read
    // `components[0]`.
    opts.only = std::vector<std::string>{"startup"};
    clock.wall_time = std::chrono::system_clock::time_point(std::chrono::seconds(1798891200));
    // The handler reads `uv_said` and `index_down` through `this` at each call, so a test can
    // change them between two runs. For the same reason it is tied to this object and must not
    // outlive it.
    platform.on_run = [this](const platform::Cmd& cmd) -> Result<platform::Output> {
      if (cmd.args == std::vector<std::string>{"--version"})
        return platform::Output{uv_said, "", 0};
      const bool sync = !cmd.args.empty() && cmd.args[0] == "sync";
      const bool offline = std::ranges::find(cmd.args, "--offline") != cmd.args.end();
      // An offline sync still succeeds while the index is down. That is the difference the
      // prepared build relies on at night.
      if (sync && !offline && index_down) {
        return platform::Output{"", "error: Failed to fetch: https://pypi.org/simple/\n", 2};
      }
      if (!cmd.args.empty() && cmd.args[0] == "venv" && cmd.cwd) {
        // The home folder /py holds no python.exe, so the Python found for this build is "3.12.4
        // at /py (-)". One test spoils the build by putting a program there.
        files.put(*cmd.cwd / ".venv" / "pyvenv.cfg", "home = /py\nversion_info = 3.12.4\n");
      }
      // Only an online sync writes into the environment. The offline check leaves the folder as it
      // is, so it cannot change the folder's digest.
      if (sync && !offline && cmd.cwd) files.put(*cmd.cwd / ".venv" / "pos.py", "installed");
      return platform::Output{"", "", 0};
    };
  }

  // The arguments of each uv run since the last clearing, in order and joined by spaces. Other
  // programs are left out, so the expected lists hold nothing but uv's part of a run.
  std::vector<std::string> uv_runs() const {
    std::vector<std::string> out;
    for (const platform::Cmd& cmd : platform.commands) {
      if (cmd.program != roots.uv() || cmd.args.empty()) continue;
      out.push_back(fmt::format("{}", fmt::join(cmd.args, " ")));
    }
    return out;
  }

  // A --download-only run at noon.
  std::expected<Report, Refusal> by_day() {
    opts.download_only = true;
    platform.hour = 12;
    // Clears the commands so that `uv_runs` tells of this run alone. The platform's log is not
    // cleared here, so a check that nothing was killed covers the earlier runs of the test too.
    platform.commands.clear();
    return go();
  }
  // The night's run.
  std::expected<Report, Refusal> at_night() {
    opts.download_only = false;
    // An hour at which the guards let a swap go ahead, as the updates below show.
    platform.hour = 2;
    platform.commands.clear();
    return go();
  }
  fs::path staging() const { return roots.staging("startup"); }
  fs::path record() const { return prepared_file(roots, "startup"); }
};

// The exact arguments of the two syncs. The online one is "sync --no-editable --locked --project"
// and the staging folder; the offline one has "--check --offline" right after "sync".
std::string sync_line(const PrepTill& t, bool offline) {
  return fmt::format("sync{} --no-editable --locked --project {}",
                     offline ? " --check --offline" : "", display(t.staging()));
}

TEST(PreparedRuns, ADayRunPreparesBelowNormalAndTheNightSwapsItInOffline) {
  PrepTill till;
  // Kept to compare after the day's run, which must leave the running release's files alone.
  const std::string live_before = till.read(live(till, "startup") / "pyproject.toml");
  auto day = till.by_day();
  ASSERT_TRUE(day) << day.error().message;
  ASSERT_EQ(day->components.size(), 1u);
  EXPECT_EQ(day->components[0].action, "downloaded");
  EXPECT_EQ(day->components[0].error, std::nullopt);
  EXPECT_TRUE(day->ok);
  EXPECT_EQ(day->prepared,
            (std::map<std::string, std::string, std::less<>>{{"startup", "2027-01-02T12:00:00Z"}}));
  EXPECT_NE(report_text(*day).find("         startup 1.5.0 prepared at 2027-01-02T12:00:00Z\n"),
            std::string::npos)
      << report_text(*day);
  EXPECT_NE(report_json(*day).find(R"("error":null,"prepared":"2027-01-02T12:00:00Z")"),
            std::string::npos)
      << report_json(*day);
  EXPECT_EQ(day->notes,
            (std::vector<std::string>{"the night's run will stop the till's programs, swap the new "
                                      "releases in and reboot the till"}));
  // The order matters: the environment is made first, then filled. Asking uv for its version comes
  // last here, as there is no record yet to compare it with.
  EXPECT_EQ(till.uv_runs(), (std::vector<std::string>{"venv --relocatable .venv",
                                                      sync_line(till, false), "--version"}));
  // Every program of the day's build ran below normal priority, and none was stopped.
  EXPECT_FALSE(till.platform.commands.empty());
  for (const platform::Cmd& cmd : till.platform.commands)
    EXPECT_TRUE(cmd.below_normal) << cmd.line();
  EXPECT_TRUE(till.platform.log("kill").empty());
  // The day's run does not ask for the hour at all, so preparing works during business hours.
  EXPECT_TRUE(till.platform.log("local_hour").empty());
  EXPECT_EQ(till.read(live(till, "startup") / "pyproject.toml"), live_before);
  EXPECT_EQ(till.recorded("startup"), "1.4.0");
  EXPECT_EQ(till.read(till.staging() / "pos" / "__init__.py"), "new code");
  auto record = load_prepared(till.files, till.roots, "startup");
  // Two questions in one: the record could be read without an error, and there is one.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->uv, UV_BUILD);
  EXPECT_EQ((*record)->python, "3.12.4 at /py (-)");
  // The record keeps the digest in lower case, whatever case the manifest uses.
  EXPECT_EQ((*record)->sha256, ascii_lower(till.manifest.components["startup"].current.sha256));

  // --status says what is prepared.
  auto status = read_status(till.files, till.roots, till.clock.wall());
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status_text(*status, till.roots)
                .find("prepared       startup 1.5.0 prepared at 2027-01-02T12:00:00Z\n"),
            std::string::npos);
  EXPECT_NE(
      status_json(*status, till.roots)
          .find(
              R"("prepared":[{"component":"startup","version":"1.5.0","at":"2027-01-02T12:00:00Z"}])"),
      std::string::npos);

  // A second day's run finds it prepared and builds nothing.
  auto again = till.by_day();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->prepared.at("startup"), "2027-01-02T12:00:00Z");
  // The version is asked first, to compare with the record, and then uv checks the build offline.
  // Neither a venv nor an online sync shows that the first build was kept.
  EXPECT_EQ(till.uv_runs(), (std::vector<std::string>{"--version", sync_line(till, true)}));

  // The night: the package index is down, and the prepared build is swapped in all the same.
  till.index_down = true;
  // Twelve hours after the build. The note and the report must still say noon, so the time they
  // give comes from the record and not from the clock.
  till.clock.wall_time = std::chrono::system_clock::time_point(std::chrono::seconds(1798934400));
  auto night = till.at_night();
  ASSERT_TRUE(night) << night.error().message;
  const Entry& pos = night->components[0];
  EXPECT_EQ(pos.action, "updated") << pos.error.value_or("");
  EXPECT_EQ(pos.notes.front(),
            "used the build prepared at 2027-01-02T12:00:00Z: no uv venv, no online sync");
  EXPECT_EQ(night->prepared.at("startup"), "2027-01-02T12:00:00Z");
  EXPECT_EQ(till.uv_runs(), (std::vector<std::string>{"--version", sync_line(till, true)}));
  EXPECT_EQ(till.read(live(till, "startup") / "pos" / "__init__.py"), "new code");
  EXPECT_EQ(till.read(live(till, "startup") / "orders.db"), "the shop's orders");
  EXPECT_EQ(till.recorded("startup"), "1.5.0");
  // The record goes with the build it describes. Left behind, it would speak of a staging folder
  // that the swap has used up.
  EXPECT_FALSE(till.exists(till.record()));
  EXPECT_FALSE(till.exists(till.staging()));
  // The night's programs run at normal priority, as the till's programs are stopped while the swap
  // goes on.
  for (const platform::Cmd& cmd : till.platform.commands) EXPECT_FALSE(cmd.below_normal);
}

// Built at night, the release reaches the disk before the till's programs are stopped, so that
// while they are stopped the flush has the carried files alone to write.
TEST(PreparedRuns, ANightBuildIsOnTheDiskBeforeTheProgramsStop) {
  PrepTill till;
  // Passes the work on to the till's own files and calls `before` ahead of each tree flush, while
  // the unflushed files can still be counted. `before` must be set before the engine runs, since
  // calling an empty std::function throws.
  struct Flushes final : files::FileOpsWrapper {
    using FileOpsWrapper::FileOpsWrapper;
    std::function<void(const fs::path&)> before;
    OsResult<void> flush_tree(const fs::path& folder) override {
      before(folder);
      return inner_.flush_tree(folder);
    }
  } ops(till.files);
  // At each flush of the staging folder: how many programs were stopped, and how many of its
  // files were still to be written.
  std::vector<std::pair<long, std::size_t>> seen;
  ops.before = [&](const fs::path& folder) {
    // Flushes of other folders are of no interest and would upset the count of two below.
    if (folder != till.staging()) return;
    const auto kills = std::ranges::count_if(till.platform.calls,
                                             [](const auto& call) { return call.op == "kill"; });
    seen.emplace_back(kills, till.files.unflushed(folder).size());
  };
  // The engine has to work through the wrapper, so the machine is built over `ops` and `run` is
  // called directly. The hour is therefore set by hand as well.
  Machine machine = till.machine_over(ops);
  RunContext ctx{till.roots, till.opts, machine};
  till.platform.hour = 2;
  auto night = deploy::run(ctx, till.manifest, till.location());
  ASSERT_TRUE(night) << night.error().message;
  EXPECT_EQ(night->components[0].action, "updated");
  ASSERT_EQ(seen.size(), 2u);
  // The release as built, before the stop; then the carried file, after it.
  EXPECT_EQ(seen[0].first, 0);
  // The files that the uv handler puts into .venv are not in this count.
  EXPECT_EQ(seen[0].second, 3u);  // extracted: pyproject.toml, uv.lock, pos/__init__.py
  // By the second flush the programs have been stopped. The three files of the release went out
  // with the first, which leaves the carried one.
  EXPECT_EQ(seen[1].first, 6);
  EXPECT_EQ(seen[1].second, 1u);  // orders.db
}

// Each way a prepared build stops being good: the night's run throws it away with a note and
// builds the release again as without one.
TEST(PreparedRuns, ABuildNoLongerGoodIsThrownAwayAndBuiltAgain) {
  // Each case pairs a change made between the day's and the night's run with the reason the note
  // must end in. "installe" is one letter short of what the sync wrote, and the new /py/python.exe
  // turns the recorded "(-)" into a digest.
  const std::vector<std::pair<std::function<void(PrepTill&)>, std::string>> cases = {
      {[](PrepTill& t) {
         t.release("startup", t.publish_file("pos-1.5.1.zip", pos_zip("newer code"), "1.5.1"));
       },
       "the manifest now names startup 1.5.1"},
      {[](PrepTill& t) {
         // Same file name and version as before but other contents, so nothing but the digest
         // gives the change away.
         t.release("startup", t.publish_file("pos-1.5.0.zip", pos_zip("republished"), "1.5.0"));
       },
       "the manifest's digest of startup 1.5.0 is no longer the one it was built from"},
      {[](PrepTill& t) { t.uv_said = "uv 0.12.6 (9f8e7d 2026-12-20)\n"; },
       "uv is now \"uv 0.12.6 (9f8e7d 2026-12-20)\", it was built with \"uv 0.12.5 (1a2b3c "
       "2026-11-30)\""},
      {[](PrepTill& t) { t.put(t.staging() / ".venv" / "pos.py", "installe"); },
       "its folder changed since it was prepared"},
      {[](PrepTill& t) { (void)t.files.remove_tree(t.staging()); }, "its folder is gone"},
      {[](PrepTill& t) { t.put("/py/python.exe", "a Python put there since"); },
       "the Python it was built with has changed"},
  };
  for (const auto& [spoil, why] : cases) {
    PrepTill till;
    ASSERT_TRUE(till.by_day());
    spoil(till);
    auto night = till.at_night();
    ASSERT_TRUE(night) << night.error().message;
    const Entry& pos = night->components[0];
    EXPECT_EQ(pos.action, "updated") << why << ": " << pos.error.value_or("");
    ASSERT_FALSE(pos.notes.empty()) << why;
    EXPECT_EQ(
        pos.notes.front(),
        "the build prepared at 2027-01-02T12:00:00Z was thrown away and is built again: " + why);
    // The report names a prepared build only when it was used, and this night built its own.
    EXPECT_FALSE(night->prepared.contains("startup"));
    const auto runs = till.uv_runs();
    // Both the venv and the online sync must be there: the release is built from the start and not
    // repaired in the old folder.
    EXPECT_NE(std::ranges::find(runs, "venv --relocatable .venv"), runs.end()) << why;
    EXPECT_NE(std::ranges::find(runs, sync_line(till, false)), runs.end()) << why;
    EXPECT_FALSE(till.exists(till.record()));
  }
}

TEST(PreparedRuns, ADamagedRecordIsThrownAwayWithItsBuild) {
  // One text is cut off and the other is valid JSON of the wrong kind. Their errors are "not JSON"
  // and "not a JSON object", so the expected note stops at their common beginning, "not ".
  for (const std::string& damage : {std::string("{\"format\":1,\"compo"), std::string("[]")}) {
    PrepTill till;
    ASSERT_TRUE(till.by_day());
    till.put(till.record(), damage);
    auto night = till.at_night();
    ASSERT_TRUE(night) << night.error().message;
    const Entry& pos = night->components[0];
    EXPECT_EQ(pos.action, "updated") << pos.error.value_or("");
    ASSERT_FALSE(pos.notes.empty());
    EXPECT_TRUE(pos.notes.front().starts_with(
        "the prepared build was thrown away and is built again: its record is damaged (" +
        display(till.record()) + ": not "))
        << pos.notes.front();
    // The first uv run is already the new venv. With no readable record there is no uv version to
    // compare and no build to check.
    EXPECT_EQ(till.uv_runs().front(), "venv --relocatable .venv");
  }
}

// uv's own check of the build: a build it finds out of date is built again, online.
TEST(PreparedRuns, ABuildUvFindsOutOfDateIsBuiltAgain) {
  PrepTill till;
  ASSERT_TRUE(till.by_day());
  // A copy of the till's own handler, taken before it is replaced, so that everything except the
  // offline check is still answered as before.
  auto online = till.platform.on_run;
  till.platform.on_run = [&](const platform::Cmd& cmd) -> Result<platform::Output> {
    if (std::ranges::find(cmd.args, "--offline") != cmd.args.end()) {
      return platform::Output{"", "Would install 1 package\nerror: The environment is outdated\n",
                              2};
    }
    return online(cmd);
  };
  auto night = till.at_night();
  ASSERT_TRUE(night) << night.error().message;
  EXPECT_EQ(night->components[0].action, "updated");
  // uv's two lines of error output are joined by " | ", so the note stays on one line.
  EXPECT_EQ(night->components[0].notes.front(),
            "the build prepared at 2027-01-02T12:00:00Z was thrown away and is built again: uv "
            "sync: exit 2: Would install 1 package | error: The environment is outdated");
}

// A night's run that is deferred keeps the prepared build and its record for the next night.
TEST(PreparedRuns, ADeferredNightKeepsThePreparedBuild) {
  PrepTill till;
  ASSERT_TRUE(till.by_day());
  const std::string record = till.read(till.record());
  // Answers Idle to the first question and InFlight from the second on, as if a payment began
  // while the run was under way. The run must then defer although its first look found the till
  // idle.
  till.answer = [&till](const SocketAddr&) {
    return Result<Answer>(till.asked.size() > 1
                              ? Answer{Answer::Kind::InFlight, {"sale 7 on kasse1"}}
                              : Answer{Answer::Kind::Idle, {}});
  };
  auto night = till.at_night();
  ASSERT_TRUE(night) << night.error().message;
  EXPECT_EQ(night->components[0].error,
            "deferred, nothing changed: payment in flight: sale 7 on kasse1");
  // Compared as text: the deferred run must not even write the record anew.
  EXPECT_EQ(till.read(till.record()), record);
  EXPECT_EQ(till.read(till.staging() / "pos" / "__init__.py"), "new code");
  EXPECT_TRUE(till.platform.log("kill").empty());
}

// While uv itself is to be updated, nothing is built by day: the night's run would build with the
// new uv anyway.
TEST(PreparedRuns, NothingIsPreparedWhileUvIsToBeUpdated) {
  PrepTill till;
  till.uv_said = "uv 0.12.4 (000000 2026-10-01)\n";
  // This uv release is really published, unlike the one the constructor names, and its version is
  // newer than the one uv reports.
  till.release("uv", till.publish_file("uv-0.12.5.zip", "uv archive", "0.12.5"));
  // uv's entry comes first in the report, so startup's is `components[1]` here.
  till.opts.only = std::vector<std::string>{"uv", "startup"};
  auto day = till.by_day();
  ASSERT_TRUE(day) << day.error().message;
  EXPECT_EQ(
      day->components[1].notes,
      (std::vector<std::string>{
          "not prepared: the night's run installs uv 0.12.5 first and builds startup with it"}));
  EXPECT_TRUE(day->prepared.empty());
  EXPECT_FALSE(till.exists(till.staging()));
  EXPECT_FALSE(till.exists(till.record()));
}

// A manifest that goes back to the release the till runs leaves nothing to swap the prepared
// build in for: it goes with its record, and the entry says so.
TEST(PreparedRuns, ABuildTheManifestNoLongerAsksForIsThrownAway) {
  PrepTill till;
  ASSERT_TRUE(till.by_day());
  // The version the state already has, so there is no update for the prepared 1.5.0 to serve.
  till.release("startup", till.publish_file("pos-1.4.0.zip", pos_zip("old code"), "1.4.0"));
  auto night = till.at_night();
  ASSERT_TRUE(night) << night.error().message;
  EXPECT_EQ(night->components[0].action, "unchanged");
  EXPECT_EQ(night->components[0].notes,
            (std::vector<std::string>{"the build of startup 1.5.0 prepared at "
                                      "2027-01-02T12:00:00Z was thrown away: the manifest no "
                                      "longer asks for it"}));
  EXPECT_FALSE(till.exists(till.record()));
  EXPECT_FALSE(till.exists(till.staging()));
  // Throwing the build away touches staging alone, so no program has to be stopped for it.
  EXPECT_TRUE(till.platform.log("kill").empty());
}

// A build that fails by day fails its entry and leaves neither folder nor record.
TEST(PreparedRuns, AFailedDayBuildLeavesNothing) {
  PrepTill till;
  // The venv still succeeds and the sync after it fails, so staging already holds files that the
  // run has to remove.
  till.index_down = true;
  auto day = till.by_day();
  ASSERT_TRUE(day) << day.error().message;
  EXPECT_EQ(day->components[0].action, "failed");
  // The entry carries uv's own exit status and message, so the report tells why there is no build.
  EXPECT_EQ(day->components[0].error,
            "not prepared: uv sync: exit 2: error: Failed to fetch: https://pypi.org/simple/");
  EXPECT_FALSE(day->ok);
  EXPECT_FALSE(till.exists(till.staging()));
  EXPECT_FALSE(till.exists(till.record()));
}

}  // namespace
}  // namespace kestrun::deploy
