// The Python application helpers: presence, configuration names, shortcut names, uv runs and
// carrying a running release's files over.
#include "apps/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "apps/carry_over.h"
#include "apps/uv.h"
#include "files/file_ops.h"
#include "files/mem_file_ops.h"
#include "testing/changing_file_ops.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/till.h"

namespace kestrun::apps {
namespace {

namespace fs = std::filesystem;
namespace tf = testing_files;
using deploy::testing_till::sha_of;
using deploy::testing_till::Till;
using tf::put;

// The three states are a path with nothing there, a folder called pyproject.toml and a real file.
// Since present() asks is_file, only the last counts; a plain existence test would wrongly accept
// the second.
TEST(App, PresentOnlyWithAPyprojectFile) {
  Till till;
  EXPECT_FALSE(present(till.files, "startup", till.roots));
  till.mkdir(till.roots.users / "wintec" / "startup" / "pyproject.toml");
  EXPECT_FALSE(present(till.files, "startup", till.roots));  // a folder of that name
  till.put(till.roots.users / "wintec" / "scale_bridge" / "pyproject.toml", "[project]\n");
  EXPECT_TRUE(present(till.files, "scale_bridge", till.roots));
}

TEST(Verify, ComparesWithoutLetterCaseAndNamesBothDigests) {
  files::MemFileOps ops;
  const fs::path file = "/deploy/pos.zip";
  ops.put(file, "release");
  // Only the expected digest is upper-cased, while the one verify() computes keeps its own case,
  // so the check passes only through a comparison that ignores case.
  std::string upper = sha_of("release");
  std::ranges::transform(upper, upper.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  EXPECT_TRUE(verify(ops, file, upper));
  // The bytes on disk are still "release", so the message must give their digest first, as found,
  // and that of "other" second, as the manifest's. Swapped arguments to digest_mismatch would show
  // up here.
  auto wrong = verify(ops, file, sha_of("other"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), display(file) + ": sha256 is " + sha_of("release") +
                               ", the manifest says " + sha_of("other") + "; nothing installed");
}

TEST(SafeName, SpacesAndSlashesOnly) {
  // The third case has two spaces, which become two underscores rather than one, and a backslash,
  // which stays. The replacement goes byte by byte, and neither byte of a UTF-8 "ä" equals a space
  // or a slash, so the letter comes through whole.
  const std::pair<std::string, std::string> cases[] = {
      {"Kasse 1/Theke", "Kasse_1-Theke"},
      {"Kasse1", "Kasse1"},
      {"  /\\ä.lnk", "__-\\ä.lnk"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(safe_name(text), want) << text;
}

TEST(ShortcutFor, MatchesNamesThroughSafeNameAndAnyLnkCase) {
  files::MemFileOps ops;
  const fs::path folder = "/users/wintec/Desktop";
  EXPECT_EQ(shortcut_for(ops, folder, "Kasse_1"), std::nullopt);  // no folder
  // Each name tests one rule of stem_if: ".lnk" is all stem and no extension, "Kasse_1.txt" has
  // the wrong extension, and "Kasse_1.lnk.bak" counts as "bak" because only the part after the
  // last dot is looked at.
  for (const char* name :
       {".lnk", "Kasse_1.txt", "Kasse_1.lnk.bak", "Kasse 1.LNK", "Kasse 2.lnk"}) {
    ops.put(folder / name, "");
  }
  // The stem "Kasse 1" becomes "Kasse_1" for the comparison only; the path returned is the entry's
  // own, with its space and upper-case extension, so it can be opened as it is.
  EXPECT_EQ(shortcut_for(ops, folder, "Kasse_1"), folder / "Kasse 1.LNK");
  EXPECT_EQ(shortcut_for(ops, folder, "Kasse_2"), folder / "Kasse 2.lnk");
  // Every stem has lost its spaces before it is compared, so a name that still holds one can match
  // nothing. Callers have to pass the name through safe_name first.
  EXPECT_EQ(shortcut_for(ops, folder, "Kasse 2"),
            std::nullopt);                                 // the given name is compared as is
  EXPECT_EQ(shortcut_for(ops, folder, ""), std::nullopt);  // ".lnk" has no stem
}

TEST(Kassen, LowerCaseTomlFilesWithAStem) {
  Till till;
  EXPECT_TRUE(kassen(till.files, till.roots).empty());  // no folder
  const fs::path folder = till.roots.kassen();
  EXPECT_EQ(folder, till.roots.users / "wintec" / "pos_config" / "kassen");
  // "Theke.TOML" drops out because kassen() compares the extension exactly, unlike shortcut_for().
  // "a.b.toml" is cut at its last dot only and so gives "a.b".
  for (const char* name :
       {"Kasse 1.toml", "Theke.TOML", ".toml", "notes.txt", "a.b.toml", "odoo_pos_Kasse_1.ico"}) {
    till.put(folder / name, "");
  }
  std::vector<std::string> names = kassen(till.files, till.roots);
  // kassen() promises listing order and no more, so the names are sorted before they are compared.
  // "Kasse 1" then comes first, as upper-case letters sort before lower-case ones.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Kasse 1", "a.b"}));
}

TEST(Uv, RunsInTheFolderWithTheFixedEnvironment) {
  Till till;
  const fs::path folder = till.root / "app";
  // The empty braces stand for a project with no settings file and no Python request, so uv_env()
  // adds neither UV_CONFIG_FILE nor UV_PYTHON to its fixed list.
  ASSERT_TRUE(uv(till.platform, till.roots, folder, {}, {"venv", "--relocatable", ".venv"},
                 UV_VENV_TIMEOUT));
  // This has to be an ASSERT: the next line takes element 0, which would be undefined on an empty
  // list.
  ASSERT_EQ(till.platform.commands.size(), 1u);
  const platform::Cmd& cmd = till.platform.commands[0];
  EXPECT_EQ(cmd.program, till.roots.program_files / "Orvanta" / "uv" / "uv.exe");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"venv", "--relocatable", ".venv"}));
  EXPECT_EQ(cmd.cwd, folder);
  // The seconds are written out instead of naming UV_VENV_TIMEOUT again, so that a change to the
  // constant fails here.
  EXPECT_EQ(cmd.timeout, std::chrono::seconds(600));
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The whole list is compared, order included, so a variable added, dropped or moved in uv_env()
  // has to be changed here too.
  EXPECT_EQ(
      cmd.env,
      (Env{{"UV_CACHE_DIR", display(till.roots.program_data / "Orvanta" / "deploy" / "uv-cache")},
           {"UV_PYTHON_INSTALL_DIR", display(till.roots.program_data / "Orvanta" / "python")},
           {"UV_LINK_MODE", "copy"},
           {"UV_PYTHON_PREFERENCE", "only-managed"},
           {"UV_NO_PROGRESS", "1"},
           {"UV_NO_CONFIG", "1"}}));
}

TEST(Uv, FailuresNameTheSubCommand) {
  struct Case {
    const char* what;
    Result<platform::Output> output;
    std::string want;
  };
  // The first two go through uv()'s own message: "uv", the first argument alone (hence no
  // "--offline"), then the output's lines joined by " | " with the blank one dropped. A time-out
  // has no exit code, and an empty optional never equals 0, so it counts as a failure. In the
  // third, platform.run() itself fails and TRY passes its error on without the "uv sync" prefix.
  const Case cases[] = {
      {"exit 2", platform::Output{"", "resolving\n\nno wheel for x\nerror: offline\n", 2},
       "uv sync: exit 2: resolving | no wheel for x | error: offline"},
      {"time-out", platform::Output{"Building...\n", "", std::nullopt},
       "uv sync: timed out: Building..."},
      {"cannot start", fail("uv.exe: not found"), "uv.exe: not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    till.platform.on_run = [&](const platform::Cmd&) { return c.output; };
    auto done =
        uv(till.platform, till.roots, till.root, {}, {"sync", "--offline"}, UV_SYNC_TIMEOUT);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.want);
  }
}

// Every file below a folder with its bytes, as "relative/path=bytes" lines, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // generic_string() writes "/" on each platform, so the expected lines need no variant for
    // Windows.
    std::string rel = fs::relative(e.path(), root).generic_string();
    // Folders get a line of their own, ending in "/", so that an empty folder left behind by
    // mistake is seen as well.
    out.push_back(e.is_directory() ? rel + "/" : rel + "=" + tf::read(e.path()));
  }
  std::ranges::sort(out);
  return out;
}

TEST(CarryOver, CopiesWhatTheReleaseLacksExceptTheEnvironment) {
  TempDir dir;
  const fs::path running = dir.path() / "startup";
  const fs::path release = dir.path() / "staging";
  put(running / "pyproject.toml", "old project");
  put(running / "pos.db", "sales");
  put(running / "logs" / "2026" / "today.log", "log");
  // The release has no .venv here, so the check for an entry of the same name would not stop this
  // one; only the exclusion by name keeps it out.
  put(running / ".venv" / "pyvenv.cfg", "old env");
  put(running / "data" / "mine.txt", "mine");
  put(release / "pyproject.toml", "new project");
  put(release / "data" / "shipped.txt", "shipped");  // the release's own folder wins whole
  ASSERT_TRUE(carry_over(files::real_file_ops(), running, release));
  EXPECT_EQ(tree(release),
            (std::vector<std::string>{"data/", "data/shipped.txt=shipped", "logs/", "logs/2026/",
                                      "logs/2026/today.log=log", "pos.db=sales",
                                      "pyproject.toml=new project"}));
  EXPECT_EQ(tf::read(running / "pos.db"), "sales");  // copied, not moved
}

TEST(CarryOver, NoRunningReleaseCarriesNothing) {
  TempDir dir;
  put(dir.path() / "staging" / "a", "a");
  // Listing the missing folder fails with not_found, which carry_over() turns into success with no
  // notes, as on a first installation.
  EXPECT_TRUE(carry_over(files::real_file_ops(), dir.path() / "missing", dir.path() / "staging"));
  EXPECT_EQ(tree(dir.path() / "staging"), (std::vector<std::string>{"a=a"}));
}

TEST(CarryOver, ARunningReleaseThatCannotBeListedStopsTheStep) {
  TempDir dir;
  const fs::path running = dir.path() / "startup";
  // The path exists, so the listing fails for a reason other than not_found, and the status that
  // follows says neither Link nor Missing. That leaves only the error return.
  put(running, "a file, not a folder");
  put(dir.path() / "staging" / "a", "a");
  auto done = carry_over(files::real_file_ops(), running, dir.path() / "staging");
  ASSERT_FALSE(done);
  // Only the path in front is checked, because the rest is the system's own text and differs
  // between platforms.
  EXPECT_TRUE(done.error().starts_with(display(running) + ": ")) << done.error();
}

TEST(CarryOver, AFailedCopyNamesTheEntry) {
  TempDir dir;
  const fs::path running = dir.path() / "startup";
  const fs::path release = dir.path() / "staging";
  put(running / "conf" / "a.toml", "a");
  // A file where the release needs the folder's parent: the copy cannot make it.
  put(release, "not a folder");
  auto done = carry_over(files::real_file_ops(), running, release);
  ASSERT_FALSE(done);
  // The error names the top-level entry in the running folder, not the target and not a.toml below
  // it, because carry_over() puts entry.path on whatever copy_tree reports.
  EXPECT_TRUE(done.error().starts_with(display(running / "conf") + ": ")) << done.error();
}

// A link the till user made in the running release, at the top or deeper, is never followed:
// what it points to stays where it is and is not copied, and each link is named in a note.
TEST(CarryOver, LinksAreLeftOutAndNamed) {
  files::MemFileOps till;
  const fs::path running = "/users/wintec/startup";
  const fs::path release = "/deploy/staging/startup";
  till.put("/secret/keys.txt", "not the till user's");
  till.put(running / "pos.db", "sales");
  till.put(running / "logs" / "today.log", "log");
  // The two links are caught in different places: this one by carry_over() itself, from the kind
  // in the listing, and the deeper one by FileOps::copy_tree, whose left-out entries become notes.
  till.link(running / "receipts_link", "/secret");
  till.link(running / "logs" / "deep_link", "/secret");
  (void)till.create_directories(release);
  auto notes = carry_over(till, running, release);
  ASSERT_TRUE(notes) << notes.error();
  // In listing order: "logs" comes before "receipts_link".
  EXPECT_EQ(*notes,
            (std::vector<std::string>{
                "not carried over: " + display(running / "logs" / "deep_link") + " is a link",
                "not carried over: " + display(running / "receipts_link") + " is a link"}));
  EXPECT_EQ(till.get(release / "pos.db"), "sales");
  EXPECT_EQ(till.get(release / "logs" / "today.log"), "log");
  EXPECT_FALSE(till.exists(release / "receipts_link").value());
  EXPECT_FALSE(till.exists(release / "logs" / "deep_link").value());
  EXPECT_EQ(till.get("/secret/keys.txt"), "not the till user's");
}

// The till user owns the live folder and may change any of it while it is carried over: the
// carry-over copies what is still what the live folder's listing said, through no link, and names
// each entry it left out and why. The administrators' folder a link points to is never read.
TEST(CarryOver, WhatChangedSinceTheListingIsLeftOutAndNamed) {
  using Op = files::ChangingFileOps::Op;
  const fs::path running = "/users/wintec/startup";
  const fs::path release = "/deploy/staging/startup";
  const fs::path secret = "/deploy/cache";
  struct Case {
    const char* what;
    // `op` and `at` name the call before which `change` runs, which sets the exact moment between
    // listing and copying that a case is about.
    Op op;
    fs::path at;
    std::function<void(files::MemFileOps&)> change;
    std::vector<std::string> notes;
    std::vector<std::string> copied;  // the release's entries besides its own pyproject.toml
  };
  const auto link_over = [secret](const fs::path& path) {
    // Both paths are captured by copy, since the returned function is stored in the case table and
    // runs long after link_over() and its argument are gone.
    return [path, secret](files::MemFileOps& m) {
      ASSERT_TRUE(m.rename(path, "/users/wintec/moved"));
      m.link(path, secret);
    };
  };
  const auto note = [](const fs::path& path, const char* why) {
    return "not carried over: " + display(path) + " " + why;
  };
  // The Status cases strike between the listing and carry_over()'s second look at the entry, where
  // changed_from() picks the words. The Copy case strikes later, inside copy_tree, after 1.txt was
  // copied. The List case gets past the first link check, so the listing fails and only the status
  // taken afterwards explains why.
  const Case cases[] = {
      {"a listed file removed",
       Op::Status,
       running / "pos.db",
       [&](files::MemFileOps& m) { ASSERT_TRUE(m.remove(running / "pos.db")); },
       {note(running / "pos.db", "is gone")},
       {"receipts/", "receipts/1.txt=r1", "receipts/2.txt=r2"}},
      // As seen under Wine before: a folder renamed away after it was listed and a link put in
      // its place, through which the administrators' files were copied into the new release.
      {"a listed folder renamed away and a link put in its place",
       Op::Status,
       running / "receipts",
       link_over(running / "receipts"),
       {note(running / "receipts", "is a link")},
       {"pos.db=sales"}},
      {"a listed folder made a file",
       Op::Status,
       running / "receipts",
       [&](files::MemFileOps& m) {
         ASSERT_TRUE(m.rename(running / "receipts", "/users/wintec/moved"));
         m.put(running / "receipts", "a file now");
       },
       {note(running / "receipts", "is no longer a folder")},
       {"pos.db=sales"}},
      {"a file in a listed folder made a link before its copy",
       Op::Copy,
       running / "receipts" / "2.txt",
       link_over(running / "receipts" / "2.txt"),
       {note(running / "receipts" / "2.txt", "is a link")},
       {"pos.db=sales", "receipts/", "receipts/1.txt=r1"}},
      {"the live folder itself made a link before it is listed",
       Op::List,
       running,
       link_over(running),
       {note(running, "is a link")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files::MemFileOps mem;
    // Had a link been followed, "gateway" would turn up among the copied entries, and the
    // comparison at the end of the loop would fail.
    mem.put(secret / "gateway" / "2.0.0" / "gw.exe", "the administrators' program");
    mem.put(running / "pos.db", "sales");
    mem.put(running / "receipts" / "1.txt", "r1");
    mem.put(running / "receipts" / "2.txt", "r2");
    mem.put(release / "pyproject.toml", "new project");
    files::ChangingFileOps ops(mem);
    ops.before(c.op, c.at, [&] { c.change(mem); });
    auto notes = carry_over(ops, running, release);
    ASSERT_TRUE(notes) << notes.error();
    // Without this, a case whose call never came would test an undisturbed carry-over and prove
    // nothing about the change.
    EXPECT_TRUE(ops.changed());
    EXPECT_EQ(*notes, c.notes);
    std::vector<std::string> copied;
    for (const fs::path& path : mem.all()) {
      const fs::path rel = path.lexically_relative(release);
      // Paths outside the release come out starting with "..", and the release folder itself as
      // ".". The empty check has to stay in front, because begin() of an empty path must not be
      // dereferenced.
      if (rel.empty() || rel == "." || *rel.begin() == ".." || rel == "pyproject.toml") continue;
      auto bytes = mem.get(path);
      copied.push_back(rel.generic_string() + (bytes ? "=" + *bytes : "/"));
    }
    std::ranges::sort(copied);
    EXPECT_EQ(copied, c.copied);
  }
  {
    SCOPED_TRACE("a link at the live folder carries nothing over and says so");
    files::MemFileOps mem;
    mem.put(secret / "gateway" / "2.0.0" / "gw.exe", "the administrators' program");
    mem.link(running, secret);
    mem.put(release / "pyproject.toml", "new project");
    // Here the link is there from the start, so the first status check ends the step before
    // anything is listed. The snapshot holds paths, so equality means no entry appeared or
    // vanished.
    const auto before = mem.all();
    auto notes = carry_over(mem, running, release);
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(*notes, std::vector<std::string>{note(running, "is a link")});
    EXPECT_EQ(mem.all(), before);
  }
}

TEST(CopyTree, ReplacesFilesAtTheTargetAndFailsOnAMissingSource) {
  TempDir dir;
  put(dir.path() / "from" / "x" / "a.txt", "new a");
  put(dir.path() / "from" / "b.txt", "new b");
  // The old text is longer on purpose: a copy that wrote over it without cutting the file short
  // would leave its tail behind the new bytes.
  put(dir.path() / "to" / "x" / "a.txt", "old a, and longer than the new one");
  put(dir.path() / "to" / "keep.txt", "kept");
  std::vector<fs::path> links;
  ASSERT_TRUE(copy_tree(files::real_file_ops(), dir.path() / "from", dir.path() / "to", links));
  EXPECT_EQ(tree(dir.path() / "to"),
            (std::vector<std::string>{"b.txt=new b", "keep.txt=kept", "x/", "x/a.txt=new a"}));
  auto missing = copy_tree(files::real_file_ops(), dir.path() / "nothing",
                           dir.path() / "to" / "nothing", links);
  ASSERT_FALSE(missing);
  // copy_tree() returns an OsResult, which keeps the not_found flag beside the text, so a caller
  // can tell a missing source from other failures without reading the message.
  EXPECT_TRUE(missing.error().not_found) << missing.error().text;
  // The source has to be looked at before the target folder is made, or a failed copy would leave
  // an empty folder.
  EXPECT_FALSE(fs::exists(dir.path() / "to" / "nothing"));
}

}  // namespace
}  // namespace kestrun::apps
