// The power-cut recorder: the numbered changes of a run and the till as a cut before each leaves
// it.
#include "testing/power_cut.h"

#include <algorithm>
#include <utility>

#include "util/text.h"

namespace kestrun::power_cut {

namespace fs = std::filesystem;

// Records one run as a series of numbered points, each with copies of the in-memory files as a
// power cut there would leave them. The Files and Platform wrappers call Recorder::point() before
// they forward a change, so the copies hold the state without that change. Points, cuts and
// platform changes are shared under one mutex. The free functions at the end turn file states into
// text for comparison and ask whether a path was durable at a point.
std::string_view loss_name(Loss loss) {
  switch (loss) {
    case Loss::Nothing:
      return "nothing lost";
    case Loss::DataLost:
      return "bytes lost";
    case Loss::DataCutShort:
      return "bytes cut short";
    case Loss::DataZeroed:
      return "bytes zeroed";
    case Loss::RenamesUndone:
      return "renames undone";
  }
  return "?";
}

// The run's file operations, each change announced first. replace is made of the seam's own
// steps, so that its temporary file and its rename are points of their own, as the real
// replace makes them; copy_tree is the base version, whose copies are points.
class Recorder::Files final : public files::FileOpsWrapper {
 public:
  Files(files::FileOps& inner, Recorder& recorder) : FileOpsWrapper(inner), recorder_(recorder) {}

  OsResult<void> create_directories(const fs::path& path) override {
    // The announcement has to come before the forwarded call, or the cut would already contain the
    // change. A call that then fails still leaves its point.
    recorder_.point("mkdir", display(path), false);
    return inner_.create_directories(path);
  }
  OsResult<void> remove(const fs::path& path) override {
    recorder_.point("remove", display(path), false);
    return inner_.remove(path);
  }
  OsResult<void> remove_tree(const fs::path& path) override {
    recorder_.point("remove tree", display(path), false);
    return inner_.remove_tree(path);
  }
  OsResult<void> rename(const fs::path& from, const fs::path& to) override {
    recorder_.point("rename", display(from) + " -> " + display(to), false);
    return inner_.rename(from, to);
  }
  OsResult<void> copy_synced(const fs::path& from, const fs::path& to) override {
    // Only the destination is named in the point; the source is not changed.
    recorder_.point("copy", display(to), false);
    return inner_.copy_synced(from, to);
  }
  OsResult<void> copy(const fs::path& from, const fs::path& to) override {
    recorder_.point("copy", display(to), false);
    return inner_.copy(from, to);
  }
  OsResult<void> replace(const fs::path& target, const fs::path& temp,
                         std::string_view text) override {
    // Handing over *this rather than inner_ sends each step back through the overrides above and
    // below, where it is announced; replace itself records no point.
    return files::replace_through(*this, target, temp, text);
  }
  OsResult<std::unique_ptr<files::OutFile>> create(const fs::path& path) override {
    // The returned file comes straight from inner_, so writes and flushes through it are no
    // points; bytes not yet flushed show up in the `unflushed` list of later points.
    recorder_.point("create", display(path), false);
    return inner_.create(path);
  }
  OsResult<std::unique_ptr<files::OutFile>> create_new(const fs::path& path) override {
    recorder_.point("create", display(path), false);
    return inner_.create_new(path);
  }

 private:
  Recorder& recorder_;
};

// The platform's operations that change the till, each announced first; the questions are not.
class Recorder::Platform final : public platform::Platform {
 public:
  Platform(platform::Platform& inner, Recorder& recorder) : inner_(inner), recorder_(recorder) {}

  bool is_admin() override { return inner_.is_admin(); }
  bool is_running(std::string_view image) override { return inner_.is_running(image); }
  void kill(std::string_view image) override {
    // The `true` also enters the call in platform_changes_, which the file operations do not do.
    recorder_.point("kill", image, true);
    inner_.kill(image);
  }
  Result<platform::Output> run(const platform::Cmd& cmd) override {
    recorder_.point("run", cmd.line(), true);
    return inner_.run(cmd);
  }
  Result<std::optional<int32_t>> run_inheriting(const platform::Cmd& cmd) override {
    recorder_.point("run", cmd.line(), true);
    return inner_.run_inheriting(cmd);
  }
  Result<void> shortcut(const platform::Shortcut& shortcut) override {
    recorder_.point("shortcut", display(shortcut.link), true);
    return inner_.shortcut(shortcut);
  }
  Result<void> grant_modify(const fs::path& folder, std::string_view account) override {
    recorder_.point("grant", display(folder), true);
    return inner_.grant_modify(folder, account);
  }
  Result<void> firewall_loopback(std::string_view rule, std::span<const std::string> older,
                                 const fs::path& program, uint16_t port) override {
    recorder_.point("firewall", rule, true);
    return inner_.firewall_loopback(rule, older, program, port);
  }
  Result<void> schedule_reboot(uint32_t delay_seconds) override {
    recorder_.point("reboot", std::to_string(delay_seconds), true);
    return inner_.schedule_reboot(delay_seconds);
  }
  Result<void> lock_down(const fs::path& folder, bool users_read, platform::Below below) override {
    recorder_.point("lock down", display(folder), true);
    return inner_.lock_down(folder, users_read, below);
  }
  Result<int> local_hour() override { return inner_.local_hour(); }
  Result<void> inherit(const fs::path& path) override {
    recorder_.point("inherit", display(path), true);
    return inner_.inherit(path);
  }

 private:
  platform::Platform& inner_;
  Recorder& recorder_;
};

// Passing `mem` twice makes it both the target of the run's operations and the source of the cuts.
Recorder::Recorder(files::MemFileOps& mem, platform::Platform& platform, fs::path root)
    : Recorder(mem, mem, platform, std::move(root)) {}

// When `files` is a separate wrapper its changes must still end up in `mem`, since cuts are copied
// from there. Both wrappers keep a reference to this recorder, so it must stay at one address.
Recorder::Recorder(files::MemFileOps& mem, files::FileOps& files, platform::Platform& platform,
                   fs::path root)
    : mem_(mem),
      root_(std::move(root)),
      files_(std::make_unique<Files>(files, *this)),
      platform_(std::make_unique<Platform>(platform, *this)) {}

// Defined here because the unique_ptr members need the complete Files and Platform types to delete
// them, and the header only declares those.
Recorder::~Recorder() = default;

files::FileOps& Recorder::files() { return *files_; }
platform::Platform& Recorder::platform() { return *platform_; }

void Recorder::point(std::string_view kind, std::string_view what, bool platform) {
  std::lock_guard held(mutex_);
  // platform_changes_.size() is read before this change is added, so a point does not count
  // itself: for a create, a run and a rename the three points hold 0, 0 and 1.
  points_.push_back(
      Point{std::string(kind), std::string(what), platform_changes_.size(), mem_.unflushed(root_)});
  // Taken after the push, so numbering starts at 1.
  const std::size_t n = points_.size();
  cuts_.push_back(Cut{n, Loss::Nothing, mem_.power_cut(Loss::Nothing)});
  for (Loss loss : LOSSES) {
    auto after = mem_.power_cut(loss);
    // A loss that dropped nothing would repeat the Loss::Nothing cut, so it is left out; a point
    // yields between one and five cuts.
    if (!after.dropped.empty()) cuts_.push_back(Cut{n, loss, std::move(after)});
  }
  if (platform) platform_changes_.push_back(std::string(kind) + " " + std::string(what));
}

std::vector<Point> Recorder::points() const {
  std::lock_guard held(mutex_);
  return points_;
}

std::vector<Cut> Recorder::take_cuts() {
  std::lock_guard held(mutex_);
  // Moves the cuts out and leaves the list empty, so a second call returns only those recorded
  // since. Numbers go on rising, because they come from points_, which is kept.
  return std::exchange(cuts_, {});
}

std::vector<std::string> Recorder::platform_changes() const {
  std::lock_guard held(mutex_);
  return platform_changes_;
}

namespace {

// Compares whole path components: "/till/app" covers itself and "/till/app/x" but not
// "/till/app2". Both paths must be normalized alike, and `folder` must not end in "/", whose empty
// last component would match no child.
bool at_or_below(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

}  // namespace

std::vector<std::string> listing(const files::MemFileOps& mem, std::span<const fs::path> left_out) {
  std::vector<std::string> out;
  for (const fs::path& path : mem.all()) {
    const bool skipped = std::ranges::any_of(
        left_out, [&](const fs::path& l) { return at_or_below(path, l.lexically_normal()); });
    if (skipped) continue;
    // Bytes are asked for first, then a link target; an entry with neither is listed as a folder.
    if (auto bytes = mem.get(path)) {
      out.push_back(display(path) + "=" + *bytes);
    } else if (auto target = mem.link_target(path)) {
      out.push_back(display(path) + "@" + display(*target));
    } else {
      out.push_back(display(path) + "/");
    }
  }
  return out;
}

// True when no unflushed file lies there, which includes a path that does not exist. The point
// lists only what was unflushed for the recorder's root, so ask about paths within it.
bool durable(const Point& point, const fs::path& path) {
  const fs::path at = path.lexically_normal();
  return std::ranges::none_of(point.unflushed,
                              [&](const fs::path& file) { return at_or_below(file, at); });
}

std::vector<std::string> tree_of(const files::MemFileOps& mem, const fs::path& folder) {
  std::vector<std::string> out;
  const fs::path base = folder.lexically_normal();
  for (const fs::path& path : mem.all()) {
    // The folder's own entry is skipped, so a plain file given as `folder` yields nothing.
    if (path == base || !at_or_below(path, base)) continue;
    if (auto bytes = mem.get(path)) {
      // Relative paths let trees under different folders compare equal. Entries without bytes add
      // no line, so an empty folder looks the same as a missing one.
      out.push_back(path.lexically_relative(base).generic_string() + "=" + *bytes);
    }
  }
  // Sorts the finished lines as text, so the result does not depend on the order of mem.all().
  std::ranges::sort(out);
  return out;
}

}  // namespace kestrun::power_cut
