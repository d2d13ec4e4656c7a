// The till user as an adversary of a whole run, over the in-memory files: a model of who may
// write where, the Windows rule that system tools and child processes follow links where
// kestrun's own file operations do not, and one move of the user's at one numbered seam call.
//
//   Adversary adversary(mem, roots, places, user_made,
//                       Planned{.call = 57, .target = desktop, .move = Move::LinkToDeploy}, false);
//   Machine machine{{adversary.platform(), adversary.files(), clock, network, probe, status},
//                   roots};
//   kestrun::run(opts, args, machine);
//   adversary.check_end();
//   EXPECT_TRUE(adversary.violations().empty());
//
// Who may write where (Rules): the administrators own everything but the till user's profile
// (roots.users / "wintec") and the scale's drive (the folder above roots.scale_dir), which are the
// user's, and what the user made under ProgramData before kestrun's first run (marked by the
// test); any user may make new entries directly in ProgramData. As on NTFS, an entry takes the
// rules of the folder it is made in and keeps its own when it is renamed elsewhere on the volume.
// The user may replace or rename an entry when they may delete it (they may change it or its
// folder) and make one in its place (they may change its folder, or it is in ProgramData).
//
// Links: kestrun's FileOps never follow one (the in-memory files refuse a link on the way and act
// on a link itself, as the native operations do by handle), so a FileOps effect always lands at
// its own path. Platform operations model the access rules' walk kestrun does by handle:
// lock_down, inherit and grant_modify refuse a link at or on the way to their folder and never
// enter one below it (lock_down with Below::Inherit removes every link below, making every entry
// the administrators'; inherit makes a tree take its folder's rules again; grant_modify gives the
// till user the folder). Every other path a Platform operation takes is followed the way Windows
// follows it (CreateFile without FILE_FLAG_OPEN_REPARSE_POINT, the shell's IPersistFile::Save):
// run's program, working folder and every argument or environment value that names a till path,
// the shortcut's file, the firewall rule's program. Such a path that leads anywhere but itself is
// a violation.
//
// Started programs: a program started as administrator whose program file, working folder or
// any till path among its arguments and environment leads elsewhere, or is one the till user
// could have changed at that moment, or holds (at or below it) what kestrun copied from what the
// user could change (the files carried over from a running release), is a violation; so is uv
// started in a folder below one where the till user may add a file (uv reads a pyproject.toml
// in every folder above its project, ProgramData among them). The one till path a program is
// meant to be handed although the till user may change what is in it is the gateway's data
// folder under ProgramData, given to the gateway's program: its configuration
// and database, which the user is granted Modify on so that the gateway, run as the user, keeps
// its database. It must still lead to itself (a folder only kestrun makes there).
//
// After the run, nothing below the deploy and Python folders may be a link or the user's once
// the driver has locked both down.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/mem_file_ops.h"
#include "files/roots.h"
#include "platform/platform.h"
#include "testing/fake_platform.h"

namespace kestrun::adversary {

// Who may change entries in a folder (add, rename, delete): the administrators alone, or the till
// user too.
enum class Writer { Admins, User };

// The rules of the till in memory: marks at folders, each entry taking the writer of the nearest
// mark at or above it; the administrators' where there is none.
class Rules {
 public:
  Writer of(const std::filesystem::path& path) const;
  // A mark at the path; marks below it stay.
  void set(const std::filesystem::path& path, Writer writer);
  // A mark at the path and none below it: the whole tree is that writer's.
  void set_tree(const std::filesystem::path& path, Writer writer);
  // No mark at or below the path: the tree takes its folder's rules (an entry made afresh, or
  // one whose rules were reset to the inherited ones).
  void inherit(const std::filesystem::path& path);
  // What was at `from` is at `to` now, with its own rules.
  void moved(const std::filesystem::path& from, const std::filesystem::path& to);

 private:
  std::map<std::filesystem::path, Writer> marks_;
};

// The user's moves on one entry. A link goes to an administrators-only folder: the system
// folder (a folder of the model's, holding a file) or the deploy folder.
enum class Move {
  LinkToSystem,  // the entry (renamed away when there is one) replaced by a link
  LinkToDeploy,
  OwnFolder,  // a folder renamed away and a folder of the user's, holding a file, in its place
  Away,       // the entry renamed away, nothing in its place
};
std::string_view move_name(Move move);

// One move of the user's, made just before the seam call of that number (from 1).
struct Planned {
  long call = 0;
  std::filesystem::path target;
  Move move = Move::Away;
};

// The model's folders besides the till's roots.
struct Places {
  std::filesystem::path system;     // the system folder, the administrators' (C:\Windows)
  std::filesystem::path elsewhere;  // where the user puts what they rename away, the user's
};

class Adversary {
 public:
  // `mem` holds the till, furnished; `user_made` are entries under ProgramData the user made
  // before the run. With `collect`, every move the user could make at each call is gathered.
  Adversary(files::MemFileOps& mem, const Roots& roots, const Places& places,
            const std::vector<std::filesystem::path>& user_made, std::optional<Planned> planned,
            bool collect);
  ~Adversary();
  Adversary(const Adversary&) = delete;
  Adversary& operator=(const Adversary&) = delete;

  files::FileOps& files();
  platform::Platform& platform();
  // The recording platform under the model, for the test's answers (on_run) and its log.
  platform::FakePlatform& fake();

  // Checks what the run left (below the deploy and Python folders); call once it has ended.
  void check_end();

  // The seam calls in order, as text; the violations, each naming the call.
  const std::vector<std::string>& calls() const;
  const std::vector<std::string>& violations() const;
  // With `collect`: every move the user could make, in call order.
  const std::vector<Planned>& possible() const;
  // Whether the planned move was made (its target could still take it at its call).
  bool moved() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kestrun::adversary
