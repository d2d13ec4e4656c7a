// The till user as an adversary of a whole run: the rules model, the numbered seam and the moves.
#include "testing/adversary.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "platform/platform_wrapper.h"
#include "util/text.h"

namespace kestrun::adversary {

namespace fs = std::filesystem;
using files::Kind;

namespace {

fs::path normal(const fs::path& path) {
  fs::path k = path.lexically_normal();
  if (!k.has_filename() && k.has_relative_path()) k = k.parent_path();
  return k;
}

// Whether `path` is `folder` or lies below it (both normal).
bool at_or_below(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

bool below(const fs::path& path, const fs::path& folder) {
  return path != folder && at_or_below(path, folder);
}

// The path the system reaches for `path` when it follows every link on the way and at the end,
// as CreateFile does without FILE_FLAG_OPEN_REPARSE_POINT.
fs::path followed(const files::MemFileOps& mem, fs::path path) {
  path = normal(path);
  for (int hops = 0; hops < 40; ++hops) {
    fs::path prefix;
    bool redirected = false;
    for (const fs::path& part : path) {
      prefix /= part;
      if (auto target = mem.link_target(prefix)) {
        const fs::path rest = path.lexically_relative(prefix);
        path = normal(rest == "." ? *target : *target / rest);
        redirected = true;
        break;
      }
    }
    if (!redirected) return path;
  }
  return "<a loop of links>";
}

// The first link at or on the way to the path, if any.
std::optional<fs::path> link_on_way(const files::MemFileOps& mem, const fs::path& path) {
  fs::path prefix;
  for (const fs::path& part : normal(path)) {
    prefix /= part;
    if (mem.link_target(prefix)) return prefix;
  }
  return std::nullopt;
}

Kind kind_of(files::MemFileOps& mem, const fs::path& path) {
  auto st = mem.status(path);
  return st ? st->kind : Kind::Link;  // a link on the way: not reachable as itself
}

}  // namespace

std::string_view move_name(Move move) {
  switch (move) {
    case Move::LinkToSystem:
      return "replaced by a link to the system folder";
    case Move::LinkToDeploy:
      return "replaced by a link to the deploy folder";
    case Move::OwnFolder:
      return "renamed away, a folder of the user's in its place";
    case Move::Away:
      return "renamed away";
  }
  return "?";
}

Writer Rules::of(const fs::path& path) const {
  for (fs::path p = normal(path);; p = p.parent_path()) {
    if (auto it = marks_.find(p); it != marks_.end()) return it->second;
    if (!p.has_relative_path()) return Writer::Admins;
  }
}

void Rules::set(const fs::path& path, Writer writer) { marks_[normal(path)] = writer; }

void Rules::set_tree(const fs::path& path, Writer writer) {
  inherit(path);
  set(path, writer);
}

void Rules::inherit(const fs::path& path) {
  const fs::path key = normal(path);
  std::erase_if(marks_, [&](const auto& mark) { return at_or_below(mark.first, key); });
}

void Rules::moved(const fs::path& from, const fs::path& to) {
  const fs::path f = normal(from);
  const fs::path t = normal(to);
  const Writer writer = of(f);
  std::vector<std::pair<fs::path, Writer>> kept;
  for (const auto& [path, w] : marks_) {
    if (below(path, f)) kept.emplace_back(t / path.lexically_relative(f), w);
  }
  inherit(f);
  inherit(t);
  for (auto& [path, w] : kept) marks_[path] = w;
  marks_[t] = writer;
}

// What a call does with the paths it names, for the entries a move before it is tried on.
enum class Use {
  Looks,   // looks at them (status, reads)
  Makes,   // makes, changes, removes or starts them, in their folders
  Within,  // as Makes, and walks or lists what a folder holds
};

struct Adversary::State {
  files::MemFileOps& mem;
  Roots roots;
  Places places;
  Rules rules;
  platform::FakePlatform fake;
  std::optional<Planned> planned;
  bool collect = false;
  bool made = false;
  long count = 0;
  long away = 0;
  std::thread::id main = std::this_thread::get_id();
  std::vector<std::string> calls;
  std::vector<std::string> violations;
  std::vector<Planned> possible;
  // What kestrun copied from what the till user could change, as it lies now: the files carried
  // over from a running release, wherever they were renamed to since.
  std::set<fs::path> from_user;
  bool deploy_locked = false;
  bool python_locked = false;
  std::unique_ptr<files::FileOps> files;
  std::unique_ptr<platform::Platform> platform;

  State(files::MemFileOps& m, const Roots& r, const Places& p) : mem(m), roots(r), places(p) {}

  // Held by every call of the model's files and platform, so that a run's threads (the lock's
  // heartbeat, the swap's flush) may call them together; a call the model makes within one is
  // the same thread's.
  std::recursive_mutex mutex;
  std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(mutex); }

  fs::path profile() const { return normal(roots.users / path_from_utf8(TILL_USER)); }
  fs::path drive() const { return normal(roots.scale_dir.parent_path()); }

  // Entries the user could ever touch: below their profile, below the scale's drive, below
  // ProgramData (where they made something before the run, or may make something new).
  bool in_reach(const fs::path& path) const {
    const fs::path p = normal(path);
    return below(p, profile()) || below(p, drive()) || below(p, normal(roots.program_data));
  }
  bool can_add(const fs::path& folder) const {
    return rules.of(folder) == Writer::User || normal(folder) == normal(roots.program_data);
  }
  bool can_delete(const fs::path& path) const {
    return rules.of(path) == Writer::User || rules.of(normal(path).parent_path()) == Writer::User;
  }

  // Whether the user could have changed what `path` names: replaced an entry on the way, or
  // written the entry itself.
  bool user_controls(const fs::path& path) {
    const fs::path p = normal(path);
    fs::path prefix;
    for (const fs::path& part : p) {
      prefix /= part;
      if (!prefix.has_relative_path() || !in_reach(prefix)) continue;
      const Kind kind = kind_of(mem, prefix);
      const fs::path folder = prefix.parent_path();
      if (kind == Kind::Missing) return can_add(folder);
      if (can_delete(prefix) && can_add(folder)) return true;
      if (kind == Kind::Link) return true;
    }
    return rules.of(p) == Writer::User;
  }

  // A seam call: numbered (on the run's own thread), and the planned move made just before it.
  void call(std::string text, const std::vector<fs::path>& paths, Use use) {
    if (std::this_thread::get_id() != main) return;
    ++count;
    calls.push_back(std::move(text));
    if (planned && planned->call == count) made = make(planned->target, planned->move);
    if (collect) gather(paths, use);
  }

  bool feasible(const fs::path& target, Move move) {
    const Kind kind = kind_of(mem, target);
    const fs::path folder = normal(target).parent_path();
    if (kind_of(mem, folder) != Kind::Folder) return false;
    switch (move) {
      case Move::LinkToSystem:
      case Move::LinkToDeploy:
        return kind == Kind::Missing ? can_add(folder) : can_delete(target) && can_add(folder);
      case Move::OwnFolder:
        return kind == Kind::Folder && can_delete(target) && can_add(folder);
      case Move::Away:
        return kind != Kind::Missing && can_delete(target);
    }
    return false;
  }

  // The entries a call uses that the user may change: on the way to each path it names, the
  // highest the user can reach (which redirects everything below it) and the path itself (or the
  // first of them that is missing); for a call that makes or changes something, the path's folder
  // too; for one that walks a folder, what the folder holds. The folders between the highest and
  // the path's own redirect the call no differently from the highest. A folder is replaced by a
  // link to the deploy folder (what a copy or a walk would take from it), a file by a link to the
  // system folder.
  void gather(const std::vector<fs::path>& paths, Use use) {
    std::set<fs::path> targets;
    for (const fs::path& path : paths) {
      std::vector<fs::path> way;
      fs::path prefix;
      for (const fs::path& part : normal(path)) {
        prefix /= part;
        if (!prefix.has_relative_path() || !in_reach(prefix)) continue;
        way.push_back(prefix);
        if (kind_of(mem, prefix) != Kind::Folder) break;
      }
      const std::size_t kept = use == Use::Looks ? 1 : 2;
      for (std::size_t i = 0; i < way.size(); ++i) {
        if (i == 0 || i + kept >= way.size()) targets.insert(way[i]);
      }
      if (use == Use::Within && kind_of(mem, path) == Kind::Folder) {
        if (auto entries = mem.list(path)) {
          for (const files::DirEntry& e : *entries) targets.insert(normal(e.path));
        }
      }
    }
    for (const fs::path& target : targets) {
      const bool folder = kind_of(mem, target) == Kind::Folder;
      const Move link = folder ? Move::LinkToDeploy : Move::LinkToSystem;
      for (Move move : {link, Move::OwnFolder, Move::Away}) {
        if (feasible(target, move)) possible.push_back({count, target, move});
      }
    }
  }

  // Renames the entry to a new name in the user's own place, its rules with it.
  bool put_away(const fs::path& target) {
    const fs::path to = places.elsewhere / std::to_string(++away);
    if (!mem.rename(target, to)) return false;
    rules.moved(target, to);
    return true;
  }

  bool make(const fs::path& target, Move move) {
    if (!feasible(target, move)) return false;
    const bool there = kind_of(mem, target) != Kind::Missing;
    if (there && !put_away(target)) return false;
    switch (move) {
      case Move::LinkToSystem:
      case Move::LinkToDeploy:
        mem.link(target, move == Move::LinkToSystem ? places.system : roots.deploy_dir());
        rules.set_tree(target, Writer::User);
        break;
      case Move::OwnFolder:
        mem.put(target / "planted.txt", "the till user's");
        rules.set_tree(target, Writer::User);
        break;
      case Move::Away:
        break;
    }
    return true;
  }

  std::string at_call() const {
    return fmt::format("call {} ({})", count, calls.empty() ? std::string() : calls.back());
  }

  // A path a Platform operation follows: it must lead to itself.
  void followed_to_itself(std::string_view what, const fs::path& path) {
    const fs::path reached = followed(mem, path);
    if (reached != normal(path)) {
      violations.push_back(
          fmt::format("{}: {} {} leads to {}", at_call(), what, display(path), display(reached)));
    }
  }

  // The till paths a child is handed: its program, working folder, arguments and environment.
  // `data` is set for the gateway's data folder handed to the gateway's program.
  struct Handed {
    std::string what;
    fs::path path;
    bool data = false;
  };
  std::vector<Handed> handed(const platform::Cmd& cmd) const {
    std::vector<Handed> out{{"program", cmd.program}};
    if (cmd.cwd) out.push_back({"working folder", *cmd.cwd});
    const std::string root = display(normal(roots.program_files).parent_path());
    const bool gateway = display(cmd.program.filename()) == GATEWAY_EXE;
    for (const std::string& arg : cmd.args) {
      if (!arg.starts_with(root)) continue;
      const fs::path path = path_from_utf8(arg);
      out.push_back({"argument", path, gateway && normal(path) == normal(roots.gateway_data())});
    }
    for (const auto& [name, value] : cmd.env) {
      if (value.starts_with(root)) out.push_back({name, path_from_utf8(value)});
    }
    return out;
  }

  // The first entry at or below `path` whose content kestrun copied from the till user's.
  std::optional<fs::path> user_content(const fs::path& path) const {
    const fs::path p = normal(path);
    for (const fs::path& copied : from_user) {
      if (at_or_below(copied, p)) return copied;
    }
    return std::nullopt;
  }

  // Whether the bytes at `from` are the till user's: they could change the file, or it is a copy
  // of theirs.
  bool users_bytes(const fs::path& from) {
    return user_controls(from) || user_content(from).has_value();
  }

  // A child started as administrator: each till path it is handed must lead to itself, be beyond
  // the till user's reach (the gateway's data folder apart) and hold nothing copied from theirs.
  void started(const platform::Cmd& cmd) {
    std::vector<std::string> problems;
    for (const auto& [what, path, data] : handed(cmd)) {
      const fs::path reached = followed(mem, path);
      if (reached != normal(path)) {
        problems.push_back(fmt::format("{} {} leads to {}", what, display(path), display(reached)));
      } else if (!data && user_controls(path)) {
        problems.push_back(
            fmt::format("{} {} is one the till user could change", what, display(path)));
      } else if (auto copied = user_content(path)) {
        problems.push_back(fmt::format("{} {} holds {}, copied from the till user's files", what,
                                       display(path), display(*copied)));
      }
    }
    // uv reads a pyproject.toml in every folder above the project it is started in, and one with
    // a workspace that names the project makes it a member of that workspace (uv's source,
    // crates/uv-workspace/src/workspace.rs, Workspace::discover and find_workspace, tags 0.5.1
    // and 0.12.5); no setting turns that off.
    if (cmd.cwd && display(cmd.program.filename()) == "uv.exe") {
      for (fs::path above = normal(*cmd.cwd).parent_path(); above.has_relative_path();
           above = above.parent_path()) {
        if (!can_add(above)) continue;
        problems.push_back(
            fmt::format("working folder {} lies below {}, where the till user may "
                        "add a pyproject.toml",
                        display(*cmd.cwd), display(above)));
        break;
      }
    }
    if (problems.empty()) return;
    violations.push_back(
        fmt::format("{}: started as administrator: {}", at_call(), fmt::join(problems, "; ")));
  }

  // What lies at or below `from` lies below `to` now.
  void content_moved(const fs::path& from, const fs::path& to) {
    const fs::path f = normal(from);
    std::vector<fs::path> moved;
    std::erase_if(from_user, [&](const fs::path& p) {
      if (!at_or_below(p, f)) return false;
      moved.push_back(normal(to) / p.lexically_relative(f));
      return true;
    });
    content_gone(to);
    from_user.insert(moved.begin(), moved.end());
  }
  void content_gone(const fs::path& path) {
    const fs::path p = normal(path);
    std::erase_if(from_user, [&](const fs::path& q) { return at_or_below(q, p); });
  }

  // Made by kestrun: what was not there before takes its folder's rules.
  void made_afresh(const fs::path& path, bool was_there) {
    if (!was_there) rules.inherit(path);
  }

  std::vector<fs::path> missing_chain(const fs::path& path) {
    std::vector<fs::path> out;
    for (fs::path p = normal(path); p.has_relative_path(); p = p.parent_path()) {
      if (kind_of(mem, p) == Kind::Missing) out.push_back(p);
    }
    return out;
  }

  // The rules walk by handle refuses a link at or on the way to its folder.
  Result<void> walkable(std::string_view op, const fs::path& folder) {
    if (auto link = link_on_way(mem, folder)) {
      return kestrun::fail(fmt::format("{} {}: {} is a link", op, display(folder), display(*link)));
    }
    return {};
  }

  void remove_links_below(const fs::path& folder) {
    std::vector<fs::path> links;
    for (const fs::path& path : mem.all()) {
      if (below(path, normal(folder)) && mem.link_target(path)) links.push_back(path);
    }
    for (const fs::path& link : links) (void)mem.remove(link);
  }
};

namespace {

class ModelFiles final : public files::FileOpsWrapper {
 public:
  explicit ModelFiles(Adversary::State& s) : FileOpsWrapper(s.mem), s_(s) {}

  OsResult<files::Status> status(const fs::path& p) override {
    const auto held = s_.hold();
    s_.call("status " + display(p), {p}, Use::Looks);
    return inner_.status(p);
  }
  OsResult<void> create_directories(const fs::path& p) override {
    const auto held = s_.hold();
    s_.call("create_directories " + display(p), {p}, Use::Makes);
    const auto chain = s_.missing_chain(p);
    auto done = inner_.create_directories(p);
    for (const fs::path& made : chain) s_.made_afresh(made, false);
    return done;
  }
  OsResult<void> remove(const fs::path& p) override {
    const auto held = s_.hold();
    s_.call("remove " + display(p), {p}, Use::Makes);
    auto done = inner_.remove(p);
    if (done) {
      s_.rules.inherit(p);
      s_.content_gone(p);
    }
    return done;
  }
  OsResult<void> remove_tree(const fs::path& p) override {
    const auto held = s_.hold();
    s_.call("remove_tree " + display(p), {p}, Use::Within);
    auto done = inner_.remove_tree(p);
    if (done) {
      s_.rules.inherit(p);
      s_.content_gone(p);
    }
    return done;
  }
  OsResult<void> rename(const fs::path& from, const fs::path& to) override {
    const auto held = s_.hold();
    s_.call("rename " + display(from) + " " + display(to), {from, to}, Use::Makes);
    auto done = inner_.rename(from, to);
    if (done) {
      s_.rules.moved(from, to);
      s_.content_moved(from, to);
    }
    return done;
  }
  OsResult<void> copy_synced(const fs::path& from, const fs::path& to) override {
    const auto held = s_.hold();
    s_.call("copy_synced " + display(from) + " " + display(to), {from, to}, Use::Makes);
    const bool users = s_.users_bytes(from);
    return copied(to, users, inner_.copy_synced(from, to));
  }
  OsResult<void> copy(const fs::path& from, const fs::path& to) override {
    const auto held = s_.hold();
    s_.call("copy " + display(from) + " " + display(to), {from, to}, Use::Makes);
    const bool users = s_.users_bytes(from);
    return copied(to, users, inner_.copy(from, to));
  }
  OsResult<void> flush_tree(const fs::path& folder) override {
    const auto held = s_.hold();
    s_.call("flush_tree " + display(folder), {folder}, Use::Looks);
    return inner_.flush_tree(folder);
  }
  OsResult<std::vector<files::DirEntry>> list(const fs::path& folder) override {
    const auto held = s_.hold();
    s_.call("list " + display(folder), {folder}, Use::Within);
    return inner_.list(folder);
  }
  OsResult<std::string> read(const fs::path& p) override {
    const auto held = s_.hold();
    s_.call("read " + display(p), {p}, Use::Looks);
    return inner_.read(p);
  }
  OsResult<void> replace(const fs::path& target, const fs::path& temp,
                         std::string_view text) override {
    const auto held = s_.hold();
    s_.call("replace " + display(target), {target, temp}, Use::Makes);
    const bool there = kind_of(s_.mem, target) != Kind::Missing;
    auto done = inner_.replace(target, temp, text);
    // The new file was made beside the target and renamed over it: it has its folder's rules.
    if (done || !there) s_.made_afresh(target, false);
    if (done) s_.content_gone(target);
    return done;
  }
  OsResult<std::unique_ptr<files::InFile>> open(const fs::path& p) override {
    const auto held = s_.hold();
    s_.call("open " + display(p), {p}, Use::Looks);
    return inner_.open(p);
  }
  OsResult<std::unique_ptr<files::InFile>> open_pinned(const fs::path& p) override {
    const auto held = s_.hold();
    s_.call("open_pinned " + display(p), {p}, Use::Looks);
    return inner_.open_pinned(p);
  }
  OsResult<std::unique_ptr<files::OutFile>> create(const fs::path& p) override {
    const auto held = s_.hold();
    s_.call("create " + display(p), {p}, Use::Makes);
    const bool there = kind_of(s_.mem, p) != Kind::Missing;
    auto done = inner_.create(p);
    if (done) {
      s_.made_afresh(p, there);
      s_.content_gone(p);
    }
    return done;
  }
  OsResult<std::unique_ptr<files::OutFile>> create_new(const fs::path& p) override {
    const auto held = s_.hold();
    s_.call("create_new " + display(p), {p}, Use::Makes);
    auto done = inner_.create_new(p);
    if (done) s_.made_afresh(p, false);
    return done;
  }
  OsResult<void> touch(const fs::path& p, std::chrono::system_clock::time_point t) override {
    const auto held = s_.hold();
    s_.call("touch " + display(p), {p}, Use::Looks);
    return inner_.touch(p, t);
  }
  OsResult<files::Space> free_space(const fs::path& p) override {
    const auto held = s_.hold();
    s_.call("free_space " + display(p), {p}, Use::Looks);
    return inner_.free_space(p);
  }

 private:
  OsResult<void> copied(const fs::path& to, bool users, OsResult<void> done) {
    if (done) {
      s_.made_afresh(to, false);
      s_.content_gone(to);
      if (users) s_.from_user.insert(normal(to));
    }
    return done;
  }

  Adversary::State& s_;
};

// The fake platform, each call a numbered seam call (the planned move made just before it), and
// what it does kept in the model's files and access rules.
class ModelPlatform final : public platform::PlatformWrapper {
 public:
  explicit ModelPlatform(Adversary::State& s) : PlatformWrapper(s.fake), s_(s) {}

  bool is_admin() override {
    const auto held = s_.hold();
    s_.call("is_admin", {}, Use::Looks);
    return inner_.is_admin();
  }
  bool is_running(std::string_view image) override {
    const auto held = s_.hold();
    s_.call("is_running " + std::string(image), {}, Use::Looks);
    return inner_.is_running(image);
  }
  void kill(std::string_view image) override {
    const auto held = s_.hold();
    s_.call("kill " + std::string(image), {}, Use::Looks);
    inner_.kill(image);
  }
  Result<platform::Output> run(const platform::Cmd& cmd) override {
    const auto held = s_.hold();
    s_.call("run " + cmd.line(), paths_of(cmd), Use::Makes);
    s_.started(cmd);
    return inner_.run(cmd);
  }
  Result<std::optional<int32_t>> run_inheriting(const platform::Cmd& cmd) override {
    const auto held = s_.hold();
    s_.call("run_inheriting " + cmd.line(), paths_of(cmd), Use::Makes);
    s_.started(cmd);
    return inner_.run_inheriting(cmd);
  }
  Result<void> shortcut(const platform::Shortcut& shortcut) override {
    const auto held = s_.hold();
    s_.call("shortcut " + display(shortcut.link), {shortcut.link}, Use::Makes);
    // The shell saves the .lnk in a folder of the deploy folder's; Windows::shortcut then moves it
    // into its folder through that folder's handle, opened element by element: a link on the way,
    // or at the shortcut's own name, is refused, never followed.
    TRY(s_.walkable("shortcut", shortcut.link.parent_path()));
    if (s_.mem.link_target(shortcut.link)) {
      return kestrun::fail(fmt::format("shortcut {}: is a link", display(shortcut.link)));
    }
    TRY(inner_.shortcut(shortcut));
    const bool there = kind_of(s_.mem, shortcut.link) != Kind::Missing;
    auto file = s_.mem.create(shortcut.link);
    if (!file)
      return kestrun::fail(
          fmt::format("shortcut {}: {}", display(shortcut.link), file.error().text));
    (void)(*file)->write("shortcut to " + display(shortcut.target));
    (void)(*file)->close();
    s_.made_afresh(shortcut.link, there);
    return {};
  }
  Result<void> grant_modify(const fs::path& folder, std::string_view account) override {
    const auto held = s_.hold();
    s_.call("grant_modify " + display(folder), {folder}, Use::Within);
    TRY(s_.walkable("granting on", folder));
    TRY(inner_.grant_modify(folder, account));
    s_.rules.set_tree(folder, Writer::User);
    return {};
  }
  Result<void> firewall_loopback(std::string_view rule, std::span<const std::string> older,
                                 const fs::path& program, uint16_t port) override {
    const auto held = s_.hold();
    s_.call("firewall_loopback " + display(program), {program}, Use::Makes);
    s_.followed_to_itself("firewall rule's program", program);
    return inner_.firewall_loopback(rule, older, program, port);
  }
  Result<void> schedule_reboot(uint32_t delay_seconds) override {
    const auto held = s_.hold();
    s_.call("schedule_reboot", {}, Use::Looks);
    return inner_.schedule_reboot(delay_seconds);
  }
  Result<void> lock_down(const fs::path& folder, bool users_read, platform::Below below) override {
    const auto held = s_.hold();
    s_.call("lock_down " + display(folder), {folder}, Use::Within);
    TRY(s_.walkable("locking down", folder));
    TRY(inner_.lock_down(folder, users_read, below));
    const auto chain = s_.missing_chain(folder);
    if (auto made = s_.mem.create_directories(folder); !made) {
      return kestrun::fail(fmt::format("locking down {}: {}", display(folder), made.error().text));
    }
    for (const fs::path& path : chain) s_.made_afresh(path, false);
    if (below == platform::Below::Inherit) {
      s_.remove_links_below(folder);
      s_.rules.set_tree(folder, Writer::Admins);
    } else {
      s_.rules.set(folder, Writer::Admins);
    }
    if (normal(folder) == normal(s_.roots.deploy_dir())) s_.deploy_locked = true;
    if (normal(folder) == normal(s_.roots.python_dir())) s_.python_locked = true;
    return {};
  }
  Result<int> local_hour() override {
    const auto held = s_.hold();
    s_.call("local_hour", {}, Use::Looks);
    return inner_.local_hour();
  }
  Result<void> inherit(const fs::path& path) override {
    const auto held = s_.hold();
    s_.call("inherit " + display(path), {path}, Use::Within);
    TRY(s_.walkable("resetting the rules of", path));
    TRY(inner_.inherit(path));
    s_.rules.inherit(path);
    return {};
  }

 private:
  std::vector<fs::path> paths_of(const platform::Cmd& cmd) const {
    std::vector<fs::path> out;
    for (const auto& handed : s_.handed(cmd)) out.push_back(handed.path);
    return out;
  }

  Adversary::State& s_;
};

}  // namespace

Adversary::Adversary(files::MemFileOps& mem, const Roots& roots, const Places& places,
                     const std::vector<fs::path>& user_made, std::optional<Planned> planned,
                     bool collect)
    : state_(std::make_unique<State>(mem, roots, places)) {
  State& s = *state_;
  s.rules.set(s.profile(), Writer::User);
  s.rules.set(s.drive(), Writer::User);
  s.rules.set(places.elsewhere, Writer::User);
  for (const fs::path& path : user_made) s.rules.set(path, Writer::User);
  s.planned = std::move(planned);
  s.collect = collect;
  s.files = std::make_unique<ModelFiles>(s);
  s.platform = std::make_unique<ModelPlatform>(s);
}

Adversary::~Adversary() = default;

files::FileOps& Adversary::files() { return *state_->files; }
platform::Platform& Adversary::platform() { return *state_->platform; }
platform::FakePlatform& Adversary::fake() { return state_->fake; }

void Adversary::check_end() {
  State& s = *state_;
  if (!s.deploy_locked || !s.python_locked) return;
  for (const fs::path& folder : {s.roots.deploy_dir(), s.roots.python_dir()}) {
    for (const fs::path& path : s.mem.all()) {
      if (!at_or_below(path, normal(folder))) continue;
      if (s.mem.link_target(path)) {
        s.violations.push_back(fmt::format("after the run: {} is a link", display(path)));
      } else if (s.rules.of(path) == Writer::User) {
        s.violations.push_back(fmt::format("after the run: {} is the till user's", display(path)));
      }
    }
  }
}

const std::vector<std::string>& Adversary::calls() const { return state_->calls; }
const std::vector<std::string>& Adversary::violations() const { return state_->violations; }
const std::vector<Planned>& Adversary::possible() const { return state_->possible; }
bool Adversary::moved() const { return state_->made; }

}  // namespace kestrun::adversary
