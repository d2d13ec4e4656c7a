// The installed-state file: loading, the exact saved form, the recording rule, save failures.
#include "state/state.h"

#include <gtest/gtest.h>

#include <string>

#include "files/file_ops.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/file.h"
#include "util/text.h"

namespace kestrun::state {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

using testing_files::read;
using testing_files::write;

// Checks the state file from both sides: JSON written by hand goes through State::load and is
// compared as a State, and states go through save and are compared as raw bytes, so a change of
// spacing, key order or optional fields shows. The recording rule is tested in memory alone, with
// times built from whole seconds so the expected numbers are plain. Tests that touch the disk use
// the real file operations in a TempDir of their own. The failure tests pin which path a message
// begins with and whether it advises deleting the file.
system_clock::time_point at(long long unix) { return system_clock::time_point(seconds(unix)); }

// The path runs through a folder that does not exist either, so a load that created anything on
// its way would be seen by the last check.
TEST(State, MissingFileIsFreshAndCreatesNothing) {
  TempDir dir;
  auto state = State::load(files::real_file_ops(), dir.path() / "deploy" / "installed.json");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, State{});
  EXPECT_FALSE(fs::exists(dir.path() / "deploy"));
}

TEST(State, LoadsWhatTheFileSays) {
  TempDir dir;
  auto file = dir.path() / "installed.json";
  // Blanks around the object, keys in another order and unknown keys at both levels, nested values
  // included, must not disturb the load. The gateway's time is 2^64 - 1, the largest that
  // `installed_at` holds; a parser going through a signed or floating-point number would lose it.
  write(file, R"( {"components": {"uv": {"version": "0.4.1", "sha256": "AB", "installed_at": 17,
      "previous": null, "later": [1, {"x": []}]},
    "gateway": {"installed_at": 18446744073709551615, "previous": "1.9", "sha256": "cd",
      "version": "2.0"}},
    "site": "berlin-3", "extra": {"k": [null, true]}} )"
              "\n\t");
  auto state = State::load(files::real_file_ops(), file);
  ASSERT_TRUE(state) << state.error();
  State want;
  want.site = "berlin-3";
  // The fields are given in the order Installed declares them: version, sha256, installed_at,
  // previous. Reordering the struct's strings would still compile here and swap their meaning.
  want.components["uv"] = Installed{"0.4.1", "AB", 17, std::nullopt};
  want.components["gateway"] = Installed{"2.0", "cd", 18446744073709551615ull, "1.9"};
  EXPECT_EQ(*state, want);
}

TEST(State, EmptyObjectLoadsAndSavesAsThreeLines) {
  TempDir dir;
  auto file = dir.path() / "installed.json";
  write(file, "{}");
  auto state = State::load(files::real_file_ops(), file);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, State{});
  ASSERT_TRUE(state->save(files::real_file_ops(), file));
  // "components" is written even when it is empty, and was not required on load: `{}` comes back
  // as three lines.
  EXPECT_EQ(read(file), "{\n  \"components\": {}\n}\n");
}

// A null site loads as no site, so it is not written back as null. State has no place for unknown
// keys, so "notes" is lost with the first save.
TEST(State, NullSiteAndUnknownKeysAreDroppedOnSave) {
  TempDir dir;
  auto file = dir.path() / "installed.json";
  write(file, R"({"site": null, "components": {}, "notes": ["a", 1, {}]})");
  auto state = State::load(files::real_file_ops(), file);
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE(state->save(files::real_file_ops(), file));
  EXPECT_EQ(read(file), "{\n  \"components\": {}\n}\n");
}

TEST(State, SavesIndentedWithComponentsInKeyOrder) {
  TempDir dir;
  auto file = dir.path() / "deploy" / "installed.json";  // the folder does not exist yet
  State state;
  // The bytes c3 bc are "ü" in UTF-8. The expected text below holds the letter itself, so the file
  // must carry it unescaped, while the quotes inside the name need a backslash.
  state.site = "Z\xc3\xbcrich \"1\"";
  state.record("uv", "0.4.1", "aa", at(100));
  state.record("startup", "3.2.1", "bb", at(200));
  state.record("gateway", "2.0.1+7", "cc", at(300));
  state.record("bridge", "1.0", "dd", at(400));
  // The second install of "startup" replaces its entry: 3.3.0 takes the place of 3.2.1, which
  // moves to `previous`. It is the one component below with that key, as the others have been
  // installed once.
  state.record("startup", "3.3.0", "ee", at(500));
  ASSERT_TRUE(state.save(files::real_file_ops(), file));
  // Recorded as uv, startup, gateway, bridge, but written in the map's key order. The raw string
  // ends after a line break, so the newline behind the last brace is compared too.
  EXPECT_EQ(read(file), R"({
  "site": "Zürich \"1\"",
  "components": {
    "bridge": {
      "version": "1.0",
      "sha256": "dd",
      "installed_at": 400
    },
    "gateway": {
      "version": "2.0.1+7",
      "sha256": "cc",
      "installed_at": 300
    },
    "startup": {
      "version": "3.3.0",
      "sha256": "ee",
      "installed_at": 500,
      "previous": "3.2.1"
    },
    "uv": {
      "version": "0.4.1",
      "sha256": "aa",
      "installed_at": 100
    }
  }
}
)");
  EXPECT_FALSE(fs::exists(dir.path() / "deploy" / "installed.json.tmp"));
  auto back = State::load(files::real_file_ops(), file);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, state);
}

// The gateway's layout: absent in files written before it was recorded, kept through a load and a
// save, written after the site.
TEST(State, TheGatewayLayoutIsOptionalAndKeptWhereItIs) {
  TempDir dir;
  auto file = dir.path() / "installed.json";
  // File content and the layout it should load as. A missing key and a null both give none, and
  // the key may stand before or after "components".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"components": {}})", std::nullopt},
      {R"({"gateway_layout": null, "components": {}})", std::nullopt},
      {R"({"components": {}, "gateway_layout": "older"})", "older"},
      {R"({"site": "s", "gateway_layout": "current", "components": {}})", "current"},
  };
  for (const auto& [content, layout] : cases) {
    SCOPED_TRACE(content);
    write(file, content);
    auto state = State::load(files::real_file_ops(), file);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->gateway_layout, layout);
    // Overwrites the handwritten content, so the second load reads what save produced and not the
    // case's own text.
    ASSERT_TRUE(state->save(files::real_file_ops(), file));
    auto back = State::load(files::real_file_ops(), file);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *state);
  }
  State state;
  state.site = "s";
  state.gateway_layout = std::string(GATEWAY_OLDER);
  ASSERT_TRUE(state.save(files::real_file_ops(), file));
  EXPECT_EQ(read(file),
            "{\n  \"site\": \"s\",\n  \"gateway_layout\": \"older\",\n  \"components\": {}\n}\n");
}

TEST(State, PreviousFollowsTheRecordingRule) {
  State state;
  state.site = "kept";
  // Version installed and the `previous` expected after it. The repeats matter: installing "2"
  // again must keep "1", since taking over the replaced entry's version would give "2" as its own
  // predecessor and lose the one to go back to.
  const std::pair<const char*, std::optional<std::string>> steps[] = {
      {"1", std::nullopt}, {"2", "1"}, {"2", "1"}, {"3", "2"}, {"3", "2"}};
  long long now = 1000;
  for (const auto& [version, previous] : steps) {
    // The time moves on with each step, from 1001 to 1005, so the check below also proves that a
    // reinstall of the same version renews `installed_at`.
    state.record("startup", version, std::string("sha-") + version, at(++now));
    const Installed& entry = state.components.at("startup");
    EXPECT_EQ(entry.version, version);
    EXPECT_EQ(entry.previous, previous) << "after installing " << version;
    EXPECT_EQ(entry.installed_at, static_cast<std::uint64_t>(now));
  }
  EXPECT_EQ(state.site, "kept");
  EXPECT_EQ(state.components.size(), 1u);

  // Reinstalling the first version ever keeps "no previous".
  state.record("uv", "1", "x", at(5));
  // Same version, other hash: `previous` stays empty, yet the hash is the new one, so the entry is
  // rewritten and not skipped.
  state.record("uv", "1", "y", at(6));
  EXPECT_EQ(state.components.at("uv").previous, std::nullopt);
  EXPECT_EQ(state.components.at("uv").sha256, "y");

  // A clock before 1970 records 0; fractions of a second are dropped.
  state.record("uv", "2", "z", at(-5));
  // Casting -5 straight to the unsigned field would give 18446744073709551611, a time far in the
  // future.
  EXPECT_EQ(state.components.at("uv").installed_at, 0u);
  // 7.999 seconds must give 7; rounding would give 8.
  state.record("uv", "2", "z", at(7) + std::chrono::milliseconds(999));
  EXPECT_EQ(state.components.at("uv").installed_at, 7u);
}

TEST(State, BadContentIsRefusedWithTheFieldAndPosition) {
  TempDir dir;
  auto file = dir.path() / "installed.json";
  // Content and a part of the reason it must give. Lines and columns count from 1, columns in
  // bytes, and point at the last byte read: a missing field is noticed at the object's closing
  // brace (column 53 in the first case), a duplicate at the closing quote of the second key
  // (column 48). Numbers for `installed_at` must be plain non-negative integers: 1e3 is refused
  // although it is whole, and 18446744073709551616 is one more than 64 bits hold. Duplicates are
  // refused even for unknown keys and equal values.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"components": {"uv": {"version": "1", "sha256": "a"}}})",
       "missing field `installed_at` at line 1 column 53"},
      {"{\"components\": {\"uv\": {\n  \"sha256\": \"a\", \"installed_at\": 1}}}",
       "missing field `version` at line 2 column 35"},
      {R"({"components": {"uv": {"version": "1", "sha256": "a", "installed_at": -1}}})",
       "invalid type for `installed_at`: expected a non-negative integer"},
      {R"({"components": {"uv": {"version": "1", "sha256": "a", "installed_at": 1.5}}})",
       "invalid type for `installed_at`: expected a non-negative integer"},
      {R"({"components": {"uv": {"version": "1", "sha256": "a", "installed_at": 1e3}}})",
       "invalid type for `installed_at`"},
      {R"({"components": {"uv": {"version": "1", "sha256": "a", "installed_at": 18446744073709551616}}})",
       "invalid type for `installed_at`"},
      {R"({"components": {"uv": {"version": "1", "sha256": "a", "installed_at": "1"}}})",
       "invalid type for `installed_at`"},
      {R"({"components": {"uv": {"version": 1, "sha256": "a", "installed_at": 1}}})",
       "invalid type for `version`: expected a string"},
      {R"({"components": {"uv": {"version": "1", "sha256": null, "installed_at": 1}}})",
       "invalid type for `sha256`: expected a string"},
      {R"({"components": {"uv": {"version": "1", "sha256": "a", "installed_at": 1, "previous": 2}}})",
       "invalid type for `previous`: expected a string or null"},
      {R"({"components": {"uv": {"version": "1", "version": "2", "sha256": "a", "installed_at": 1}}})",
       "duplicate field `version` at line 1 column 48"},
      {R"({"components": {"uv": {"version": "1", "sha256": "a", "installed_at": 1}, "uv": {}}})",
       "duplicate field `uv`"},
      {R"({"site": "a", "site": "b"})", "duplicate field `site`"},
      {R"({"x": 1, "x": 2})", "duplicate field `x`"},
      {R"({"site": 5})", "invalid type for `site`: expected a string or null"},
      {R"({"gateway_layout": "profile"})",
       "invalid value for `gateway_layout`: expected \"current\", \"older\" or null"},
      {R"({"gateway_layout": 1})",
       "invalid type for `gateway_layout`: expected \"current\", \"older\" or null"},
      {R"({"gateway_layout": "older", "gateway_layout": "older"})",
       "duplicate field `gateway_layout`"},
      {R"({"components": null})", "invalid type for `components`: expected an object"},
      {R"({"components": []})", "invalid type for `components`: expected an object"},
      {R"({"components": {"uv": "1"}})", "invalid type for `uv`: expected an object"},
      {"[]", "invalid type: expected a JSON object at line 1 column 1"},
      {"", "syntax error while parsing value - unexpected end of input"},
      {"{} x", "syntax error while parsing value - invalid literal"},
      {"{}{}", "expected end of input"},
      {"{\n\"site\": \"a\",\n}", "at line 3 column 1"},
      // The lexer quotes the first byte of the character it stopped at; shown as U+FFFD.
      {"{\"site\": \xc3\xa9}", "last read: '\"site\": \xef\xbf\xbd' at line 1 column 10"},
  };
  for (auto [content, reason] : cases) {
    write(file, content);
    auto state = State::load(files::real_file_ops(), file);
    ASSERT_FALSE(state) << content;
    const std::string& message = state.error();
    // Found at position 0, so the message must begin with the path; the reason may stand anywhere
    // after it.
    EXPECT_EQ(message.rfind(display(file) + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << content << "\n" << message;
    EXPECT_TRUE(message.ends_with("; delete it to reinstall everything")) << message;
    // Matters for the last case: the parser stops after c3, the first half of "é", and quoting
    // that byte unchanged would make the message invalid UTF-8.
    EXPECT_TRUE(valid_utf8(message)) << message;
  }
}

TEST(State, ReadFailuresHaveNoAdviceToDelete) {
  TempDir dir;
  auto file = dir.path() / "installed.json";
  // The bytes ff and fe occur nowhere in UTF-8. This counts as a failed read and not as bad
  // content, so the whole message is compared to show that no advice follows.
  write(file, "{\"site\": \"\xff\xfe\"}");
  auto state = State::load(files::real_file_ops(), file);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), display(file) + ": stream did not contain valid UTF-8");

  // A folder in the file's place exists but cannot be read as a file, so it must not pass for a
  // missing one. The system words the reason, so only the path and the absence of advice are
  // checked.
  fs::create_directories(dir.path() / "folder.json");
  state = State::load(files::real_file_ops(), dir.path() / "folder.json");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().find("delete it"), std::string::npos) << state.error();
  EXPECT_EQ(state.error().rfind(display(dir.path() / "folder.json") + ": ", 0), 0u)
      << state.error();
}

TEST(State, SaveFailuresNameWhatFailed) {
  TempDir dir;
  State state;
  // The folder cannot be made: a file stands where it should be.
  write(dir.path() / "blocker", "x");
  auto saved =
      state.save(files::real_file_ops(), dir.path() / "blocker" / "deploy" / "installed.json");
  ASSERT_FALSE(saved);
  // The message names the folder that could not be created, not the state file that was to go into
  // it.
  EXPECT_EQ(saved.error().rfind(display(dir.path() / "blocker" / "deploy") + ": ", 0), 0u)
      << saved.error();

  // The temporary file cannot be made: a folder has its name.
  fs::create_directories(dir.path() / "installed.json.tmp");
  saved = state.save(files::real_file_ops(), dir.path() / "installed.json");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind(display(dir.path() / "installed.json.tmp") + ": ", 0), 0u)
      << saved.error();
  fs::remove(dir.path() / "installed.json.tmp");

  // The rename cannot replace a folder: the message names the target; the old content stays.
  fs::create_directories(dir.path() / "target.json" / "inside");
  // The temporary file here is target.json.tmp, which nothing blocks, so the save gets as far as
  // the rename. The folder in the target's place is not empty, and what it holds must survive.
  saved = state.save(files::real_file_ops(), dir.path() / "target.json");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind(display(dir.path() / "target.json") + ": ", 0), 0u)
      << saved.error();
  EXPECT_TRUE(fs::is_directory(dir.path() / "target.json" / "inside"));
}

TEST(State, SaveReplacesAnOldFileAndAStaleTemporary) {
  TempDir dir;
  auto file = dir.path() / "installed.json";
  write(file, "{\"site\": \"old\"}");
  // What an interrupted save can leave behind. The next save has to write over it from the start:
  // refusing an existing temporary file would block later saves, and appending would put the
  // garbage into the state.
  write(dir.path() / "installed.json.tmp", "half-written garbage");
  State state;
  state.site = "new";
  ASSERT_TRUE(state.save(files::real_file_ops(), file));
  EXPECT_EQ(read(file), "{\n  \"site\": \"new\",\n  \"components\": {}\n}\n");
  EXPECT_FALSE(fs::exists(dir.path() / "installed.json.tmp"));
}

}  // namespace
}  // namespace kestrun::state
