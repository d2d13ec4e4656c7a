// MemFileOps: the in-memory files and folders.
#include "files/mem_file_ops.h"

#include <algorithm>
#include <utility>

#include "util/expected.h"
#include "util/text.h"

namespace kestrun::files {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// The in-memory files' own failures carry no system code.
OsError not_found() { return OsError{.text = "no such file or folder", .not_found = true}; }
// Only this failure and not_found() carry a flag that a caller can test; the others differ in
// their text alone.
OsError file_exists() { return OsError{.text = "file exists", .already_exists = true}; }
OsError folder_not_empty() { return OsError{.text = "folder not empty"}; }
OsError is_a_folder() { return OsError{.text = "is a folder"}; }
OsError not_a_folder() { return OsError{.text = "not a folder"}; }
OsError is_a_link() { return OsError{.text = "is a link"}; }
OsError access_denied() { return OsError{.text = "access denied"}; }
OsError invalid_argument() { return OsError{.text = "invalid argument"}; }
OsError file_closed() { return OsError{.text = "file is closed"}; }

// Internal steps fail through this, without a path. The public operations add the path, through
// failed_at() or named().
std::unexpected<OsError> failed(OsError e) { return std::unexpected(std::move(e)); }
std::unexpected<OsError> failed_at(const fs::path& path, const OsError& e) {
  return std::unexpected(e.at(path));
}

// The form a path is held in: normal, without a trailing separator, "" for the current folder.
fs::path key(const fs::path& path) {
  // This works on the text alone and looks at no link: "/till/x/../base/" becomes "/till/base/"
  // here and "/till/base" on the next line.
  fs::path k = path.lexically_normal();
  // A trailing separator leaves an empty filename. A root has none either, but it has no relative
  // path, so it stays as it is.
  if (!k.has_filename() && k.has_relative_path()) k = k.parent_path();
  // "a/.." normalizes to ".", which would otherwise count as an entry of its own; cleared, it is
  // implicit.
  if (k == ".") k.clear();
  return k;
}

// A root, the current folder or a folder above it: folders that always exist and are never
// held in the tree.
bool implicit(const fs::path& key) { return !key.has_relative_path() || key.filename() == ".."; }

// Whether `path` lies strictly inside `folder` (both keys).
bool under(const fs::path& path, const fs::path& folder) {
  // The comparison goes by path elements, not characters, so "/till/base2" is not under
  // "/till/base". A path is not under itself, because nothing of it is left after the match.
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() && p != path.end();
}

// For the set-up calls, which have no result to carry a failure.
[[noreturn]] void set_up_failed(std::string_view what, const fs::path& path, const OsError& e) {
  std::string text = "MemFileOps::" + std::string(what) + " " + e.at(path).message();
  invariant_broken(text.c_str());
}

// Holds its own copy of the bytes as they were at open(), so later writes to the file do not show
// here and reading needs no lock.
class MemInFile final : public InFile {
 public:
  explicit MemInFile(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  OsResult<std::size_t> read(std::span<char> out) override {
    std::size_t n = copy_from(position_, out);
    position_ += n;
    return n;
  }
  // Leaves position_ alone, so it can be mixed with read() without moving the place where that
  // goes on.
  OsResult<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override {
    return copy_from(offset, out);
  }

 private:
  std::size_t copy_from(std::uint64_t offset, std::span<char> out) const {
    // An offset at or past the end gives 0 bytes, not an error. The test also keeps the
    // subtraction below from wrapping.
    if (offset >= bytes_.size()) return 0;
    // With 10 bytes held, offset 7 and room for 5, this is min(5, 3) = 3.
    std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
    std::copy_n(bytes_.data() + offset, n, out.data());
    return n;
  }

  std::string bytes_;
  std::uint64_t position_ = 0;
};

}  // namespace

// Writes straight into the file's shared Data under the owner's lock.
class MemFileOps::Writer final : public OutFile {
 public:
  // The owner must outlive the writer, which takes the owner's lock in each call. The shared Data
  // lets it go on writing after its file is renamed or removed from the tree.
  Writer(MemFileOps& owner, std::shared_ptr<Data> data) : owner_(owner), data_(std::move(data)) {}

  OsResult<void> write(std::string_view bytes) override {
    std::lock_guard guard(owner_.mutex_);
    if (closed_) return failed(file_closed());
    data_->bytes.append(bytes);
    data_->modified = owner_.now();
    // New bytes put the whole file at risk again, even where earlier ones were synced: the flag
    // belongs to the file, not to a range of it.
    data_->flushed = false;
    return {};
  }
  OsResult<void> sync() override {
    std::lock_guard guard(owner_.mutex_);
    if (closed_) return failed(file_closed());
    data_->flushed = true;
    return {};
  }
  // Closing does not flush: bytes written since the last sync() stay unflushed. A second close
  // succeeds too.
  OsResult<void> close() override {
    std::lock_guard guard(owner_.mutex_);
    closed_ = true;
    return {};
  }

 private:
  MemFileOps& owner_;
  std::shared_ptr<Data> data_;
  bool closed_ = false;
};

MemFileOps::MemFileOps(Now now) : now_(std::move(now)) {}

// Without a clock every time is FIXED_TIME. A clock that was given runs while the caller holds the
// lock.
TimePoint MemFileOps::now() const { return now_ ? now_() : TimePoint(FIXED_TIME); }

// The caller holds the lock. The pointer is good only until that entry is erased, and null means
// that nothing is held under the key.
const MemFileOps::Node* MemFileOps::find(const fs::path& key) const {
  auto it = tree_.find(key);
  return it == tree_.end() ? nullptr : &it->second;
}

// Judges only the folders above `key`; Block::None does not say that `key` itself exists. With
// "/a" a file, "/a/b/c" gives File, though "/a/b" is missing as well.
MemFileOps::Block MemFileOps::blocked(const fs::path& key) const {
  std::vector<fs::path> above;
  for (fs::path p = key.parent_path(); !implicit(p); p = p.parent_path()) above.push_back(p);
  // From the top down, so that the answer is about the highest folder that stops the path, as
  // the system's would be.
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    const Node* node = find(*it);
    if (!node) return Block::Missing;
    if (node->kind == Kind::File) return Block::File;
    if (node->kind == Kind::Link) return Block::Link;
  }
  return Block::None;
}

// For operations that need every folder above to be there. status() and the removals ask blocked()
// directly, since for them a missing folder above is an ordinary answer.
OsResult<void> MemFileOps::parents_ok(const fs::path& key) const {
  switch (blocked(key)) {
    case Block::None:
      return {};
    case Block::Missing:
      return failed(not_found());
    case Block::File:
      return failed(not_a_folder());
    case Block::Link:
      return failed(is_a_link());
  }
  return {};
}

// The implicit test comes first because such folders are not in the tree, where find() would
// report them missing.
OsResult<void> MemFileOps::folder_there(const fs::path& key) const {
  if (implicit(key)) return {};
  TRY(parents_ok(key));
  const Node* node = find(key);
  if (!node) return failed(not_found());
  if (node->kind == Kind::File) return failed(not_a_folder());
  if (node->kind == Kind::Link) return failed(is_a_link());
  return {};
}

// Existing folders pass, so repeating the call is harmless. Going from the top down keeps the
// tree's rule that an entry's parent is a folder already held. By that rule nothing lies below a
// missing folder, so a file or link in the way is met before anything is made.
OsResult<void> MemFileOps::make_folders(const fs::path& key) {
  std::vector<fs::path> chain;
  for (fs::path p = key; !implicit(p); p = p.parent_path()) chain.push_back(p);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Node* node = find(*it);
    if (!node) {
      tree_.emplace(*it,
                    Node{Kind::Folder, std::make_shared<Data>(Data{{}, now(), false, true}), {}});
    } else if (node->kind == Kind::File) {
      return failed(not_a_folder());
    } else if (node->kind == Kind::Link) {
      return failed(is_a_link());
    }
  }
  return {};
}

// Gives the Data to write into: a new, empty, unflushed file, or an existing one emptied. With
// `only_new`, an entry of any kind under the name is a failure.
OsResult<std::shared_ptr<MemFileOps::Data>> MemFileOps::create_file(const fs::path& key,
                                                                    bool only_new) {
  // An implicit folder exists without being in the tree, so it has to be refused before the lookup
  // would take its name as free.
  if (implicit(key)) return failed(only_new ? file_exists() : is_a_folder());
  TRY(parents_ok(key));
  auto it = tree_.find(key);
  if (it == tree_.end()) {
    auto data = std::make_shared<Data>(Data{{}, now(), false, false});
    tree_.emplace(key, Node{Kind::File, data, {}});
    return data;
  }
  const Node& node = it->second;
  if (only_new) return failed(file_exists());
  if (node.kind == Kind::Folder) return failed(is_a_folder());
  if (node.kind == Kind::Link) return failed(is_a_link());
  if (node.data->read_only) return failed(access_denied());
  // The file is emptied in place and keeps its Data, so a writer still open on it goes on writing
  // into this same file.
  node.data->bytes.clear();
  node.data->modified = now();
  node.data->flushed = false;
  return node.data;
}

// Returns the live Data, not a copy; touch() changes the time through it. The read-only mark is
// not looked at, so such a file can be read and touched.
OsResult<std::shared_ptr<MemFileOps::Data>> MemFileOps::readable(const fs::path& key) const {
  if (implicit(key)) return failed(is_a_folder());
  TRY(parents_ok(key));
  const Node* node = find(key);
  if (!node) return failed(not_found());
  if (node->kind == Kind::Folder) return failed(is_a_folder());
  if (node->kind == Kind::Link) return failed(is_a_link());
  return node->data;
}

// One look is enough: paths sort by element, so what a folder holds follows it directly. "/a/b/c"
// comes before "/a/b-x", which plain text order would put first.
bool MemFileOps::has_entries(const fs::path& key) const {
  auto next = tree_.upper_bound(key);
  return next != tree_.end() && under(next->first, key);
}

// Gives the whole subtree in name order, without `key` itself. Collecting the iterators first lets
// a caller erase an entry while it goes through the rest.
std::vector<MemFileOps::Tree::iterator> MemFileOps::below(const fs::path& key) {
  std::vector<Tree::iterator> out;
  for (auto it = tree_.upper_bound(key); it != tree_.end() && under(it->first, key); ++it) {
    out.push_back(it);
  }
  return out;
}

// An absent entry counts as removed. A link goes by itself, with its target untouched. The caller
// has already judged the folders above.
OsResult<void> MemFileOps::remove_one(const fs::path& key) {
  auto it = tree_.find(key);
  if (it == tree_.end()) return {};
  if (it->second.kind == Kind::File && it->second.data->read_only) return failed(access_denied());
  if (it->second.kind == Kind::Folder && has_entries(key)) return failed(folder_not_empty());
  tree_.erase(it);
  return {};
}

OsResult<Space> MemFileOps::free_space(const fs::path& path) {
  std::lock_guard guard(mutex_);
  fs::path k = key(path);
  if (!implicit(k)) {
    // Only a link above the path is named as such; a file in the way, a missing folder or a
    // missing entry are all "no such file or folder".
    if (blocked(k) == Block::Link) return failed_at(path, is_a_link());
    if (blocked(k) != Block::None || !find(k)) return failed_at(path, not_found());
  }
  return Space{display(path), free_space_};
}

void MemFileOps::set_free_space(std::uint64_t bytes) {
  std::lock_guard guard(mutex_);
  free_space_ = bytes;
}

void MemFileOps::set_renames_written_through(bool written_through) {
  std::lock_guard guard(mutex_);
  renames_written_through_ = written_through;
  // Once renames are written through, the earlier ones count as on the disk as well, so
  // power_cut() can no longer undo them.
  if (written_through) pending_.clear();
}

// Nothing at the path is an answer, not a failure. A link at the path itself is reported as
// Kind::Link, which refuse_links() relies on; a link above it is an error, as it is not followed.
OsResult<Status> MemFileOps::status(const fs::path& path) {
  std::lock_guard guard(mutex_);
  fs::path k = key(path);
  if (implicit(k)) return Status{Kind::Folder, 0, {}, false};
  switch (blocked(k)) {
    case Block::None:
      break;
    case Block::Missing:
    case Block::File:
      return Status{};
    case Block::Link:
      return failed_at(path, is_a_link());
  }
  const Node* node = find(k);
  if (!node) return Status{};
  // Size 0 and not read-only stand for folders and links; only a file fills them in.
  Status st{node->kind, 0, node->data->modified, false};
  if (node->kind == Kind::File) {
    st.size = node->data->bytes.size();
    st.read_only = node->data->read_only;
  }
  return st;
}

OsResult<void> MemFileOps::create_directories(const fs::path& path) {
  std::lock_guard guard(mutex_);
  return named(path, make_folders(key(path)));
}

OsResult<void> MemFileOps::remove(const fs::path& path) {
  std::lock_guard guard(mutex_);
  fs::path k = key(path);
  if (implicit(k)) return failed_at(path, access_denied());
  Block b = blocked(k);
  if (b == Block::Link) return failed_at(path, is_a_link());
  // With a folder above missing, or a file in its place, the entry cannot exist, so there is
  // nothing to remove and the call succeeds.
  if (b != Block::None) return {};
  return named(path, remove_one(k));
}

OsResult<void> MemFileOps::remove_tree(const fs::path& path) {
  std::lock_guard guard(mutex_);
  fs::path k = key(path);
  if (implicit(k)) return failed_at(path, access_denied());
  Block b = blocked(k);
  if (b == Block::Link) return failed_at(path, is_a_link());
  if (b != Block::None) return {};
  const Node* node = find(k);
  if (!node) return {};
  if (node->kind == Kind::Folder) {
    // Name order visits a folder before what it holds; each folder is removed once the walk
    // has left it.
    std::vector<fs::path> open{k};
    // For "/a" holding the folder "/a/b" with the file "/a/b/c", then the file "/a/d": "/a/b" is
    // opened, "/a/b/c" erased, "/a/d" closes and erases "/a/b" before going itself, and "/a" goes
    // last.
    for (auto it : below(k)) {
      // `open` never runs empty: every entry visited is under `k`, which sits at its bottom. The
      // erased folder lies behind the walk, so the iterators still to come stay valid.
      while (!under(it->first, open.back())) {
        tree_.erase(open.back());
        open.pop_back();
      }
      if (it->second.kind == Kind::Folder) {
        open.push_back(it->first);
      } else if (it->second.kind == Kind::File && it->second.data->read_only) {
        // The walk stops here and undoes nothing: entries already passed are gone, while the
        // folders still open remain, so the file keeps its parents.
        return failed_at(it->first, access_denied());
      } else {
        tree_.erase(it);
      }
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it) tree_.erase(*it);
    return {};
  }
  if (auto removed = remove_one(k); !removed) return failed_at(path, removed.error());
  return {};
}

// `kf` must exist, `kt` must be free and not lie under `kf`. The nodes keep their Data, so open
// writers follow their file to its new name.
void MemFileOps::move_tree(const fs::path& kf, const fs::path& kt) {
  std::vector<std::pair<fs::path, Node>> moved;
  // Moving "/a/x" to "/b", the entry "/a/x/f" is "f" relative to `kf` and becomes "/b/f".
  for (auto it : below(kf)) moved.emplace_back(kt / it->first.lexically_relative(kf), it->second);
  // The top entry is added apart: relative to itself it would be "." and end up as "/b/.".
  moved.emplace_back(kt, tree_.at(kf));
  auto first = tree_.find(kf);
  auto last = std::next(first);
  while (last != tree_.end() && under(last->first, kf)) ++last;
  tree_.erase(first, last);
  for (auto& [k, node] : moved) tree_.emplace(std::move(k), std::move(node));
}

// Looks at the entry itself and at everything below it, so renaming a folder is judged by the
// files it carries.
bool MemFileOps::holds_unflushed(const fs::path& key) const {
  // An empty file has no bytes to lose.
  const auto at_risk = [](const Node& node) {
    return node.kind == Kind::File && !node.data->flushed && !node.data->bytes.empty();
  };
  const Node* node = find(key);
  if (!node) return false;
  if (at_risk(*node)) return true;
  for (auto it = tree_.upper_bound(key); it != tree_.end() && under(it->first, key); ++it) {
    if (at_risk(it->second)) return true;
  }
  return false;
}

// All checks come before the first change, so a failed rename leaves the tree as it was. Each
// failure names `from`, even when the trouble lies at `to`.
OsResult<void> MemFileOps::rename(const fs::path& from, const fs::path& to) {
  std::lock_guard guard(mutex_);
  fs::path kf = key(from);
  fs::path kt = key(to);
  if (implicit(kf) || implicit(kt)) return failed_at(from, invalid_argument());
  TRY(named(from, parents_ok(kf)));
  const Node* moving = find(kf);
  if (!moving) return failed_at(from, not_found());
  TRY(named(from, parents_ok(kt)));
  // Renaming an entry to its own name succeeds, but only after it was found to exist. Going on
  // would erase it as its own target.
  if (kf == kt) return {};
  if (under(kt, kf)) return failed_at(from, invalid_argument());
  std::optional<Node> replaced;
  if (const Node* there = find(kt)) {
    // A folder may replace only an empty folder; a file or link may replace a link or a file that
    // is not read-only. The read-only mark of the moved file itself does not matter.
    if (moving->kind == Kind::Folder) {
      if (there->kind != Kind::Folder) return failed_at(from, not_a_folder());
      if (has_entries(kt)) return failed_at(from, folder_not_empty());
    } else {
      if (there->kind == Kind::Folder) return failed_at(from, is_a_folder());
      if (there->kind == Kind::File && there->data->read_only)
        return failed_at(from, access_denied());
    }
    // A copy of the node keeps the old Data alive after the erase, so that power_cut() can bring
    // the replaced entry back.
    replaced = *there;
    tree_.erase(kt);
  }
  // This has to look before the move, while the entries are still under `kf`. A later flush does
  // not take the record back.
  if (holds_unflushed(kf)) unflushed_renames_.push_back(display(kf) + " -> " + display(kt));
  // Taken now because move_tree() erases the entry that `moving` points to. power_cut() later
  // recognizes what was moved by this Data.
  std::shared_ptr<Data> moved = moving->data;
  move_tree(kf, kt);
  if (renames_written_through_) {
    // Written through: the system's records reach the disk in order, so every rename before
    // this one is on the disk with it.
    pending_.clear();
  } else {
    pending_.push_back(Pending{kf, kt, std::move(moved), std::move(replaced)});
  }
  return {};
}

OsResult<void> MemFileOps::copy_file(const fs::path& from, const fs::path& to, bool flushed) {
  auto source = readable(key(from));
  if (!source) return failed_at(from, source.error());
  // Copied out before create_file() empties the target, so copying a file onto itself keeps its
  // bytes.
  std::string bytes = (*source)->bytes;
  // A failure from here on names `to`, while one at the source names `from`.
  auto copy = create_file(key(to), false);
  if (!copy) return failed_at(to, copy.error());
  (*copy)->bytes = std::move(bytes);
  (*copy)->flushed = flushed;
  return {};
}

OsResult<void> MemFileOps::copy_synced(const fs::path& from, const fs::path& to) {
  std::lock_guard guard(mutex_);
  return copy_file(from, to, true);
}

OsResult<void> MemFileOps::copy(const fs::path& from, const fs::path& to) {
  std::lock_guard guard(mutex_);
  return copy_file(from, to, false);
}

// A rename is settled by its new name: after "/a/f" goes to "/b/f", flushing "/b" makes it durable
// and flushing "/a" does not.
OsResult<void> MemFileOps::flush_tree(const fs::path& folder) {
  std::lock_guard guard(mutex_);
  const fs::path k = key(folder);
  if (auto there = folder_there(k); !there) return failed_at(folder, there.error());
  // Below a link nothing is held: the tree's links are left as they are.
  for (auto it : below(k)) {
    if (it->second.kind == Kind::File) it->second.data->flushed = true;
  }
  // The folders' entries are on the disk too: a rename to a name at or below the folder.
  std::erase_if(pending_, [&](const Pending& p) { return p.to == k || under(p.to, k); });
  return {};
}

OsResult<std::vector<DirEntry>> MemFileOps::list(const fs::path& folder) {
  std::lock_guard guard(mutex_);
  fs::path k = key(folder);
  TRY(named(folder, folder_there(k)));
  std::vector<DirEntry> out;
  for (auto it : below(k)) {
    // below() gives the whole subtree, so deeper entries are passed over. Each path is built on
    // `folder` as the caller wrote it, not on its key.
    if (it->first.parent_path() == k)
      out.push_back({folder / it->first.filename(), it->second.kind});
  }
  return out;
}

OsResult<std::string> MemFileOps::read(const fs::path& path) {
  std::lock_guard guard(mutex_);
  auto data = TRY(named(path, readable(key(path))));
  return data->bytes;
}

OsResult<void> MemFileOps::replace(const fs::path& target, const fs::path& temp,
                                   std::string_view text) {
  // No lock is taken here, unlike in the neighbouring calls: replace_through() gets this object,
  // whose public operations each lock for themselves.
  return replace_through(*this, target, temp, text);
}

OsResult<std::unique_ptr<InFile>> MemFileOps::open(const fs::path& path) {
  std::lock_guard guard(mutex_);
  auto data = TRY(named(path, readable(key(path))));
  return std::make_unique<MemInFile>(data->bytes);
}

OsResult<std::unique_ptr<OutFile>> MemFileOps::create(const fs::path& path) {
  std::lock_guard guard(mutex_);
  auto data = TRY(named(path, create_file(key(path), false)));
  return std::make_unique<Writer>(*this, std::move(data));
}

OsResult<std::unique_ptr<OutFile>> MemFileOps::create_new(const fs::path& path) {
  std::lock_guard guard(mutex_);
  auto data = TRY(named(path, create_file(key(path), true)));
  return std::make_unique<Writer>(*this, std::move(data));
}

// Only the time changes; whether the bytes count as flushed stays as it was.
OsResult<void> MemFileOps::touch(const fs::path& path, TimePoint time) {
  std::lock_guard guard(mutex_);
  auto data = TRY(named(path, readable(key(path))));
  data->modified = time;
  return {};
}

// Unlike create(), this makes missing folders above and leaves the file flushed, so a power cut
// does not harm it. A folder, a link or a read-only file at the path ends in set_up_failed().
void MemFileOps::put(const fs::path& path, std::string_view bytes) {
  std::lock_guard guard(mutex_);
  fs::path k = key(path);
  if (auto made = make_folders(k.parent_path()); !made) set_up_failed("put", path, made.error());
  auto data = create_file(k, false);
  if (!data) set_up_failed("put", path, data.error());
  (*data)->bytes = bytes;
  (*data)->flushed = true;
}

void MemFileOps::link(const fs::path& at, const fs::path& target) {
  std::lock_guard guard(mutex_);
  fs::path k = key(at);
  // The name must be free, since emplace() below would leave an existing entry in place without a
  // word. The target is kept as given and need not exist.
  if (implicit(k) || find(k)) set_up_failed("link", at, file_exists());
  if (auto made = make_folders(k.parent_path()); !made) set_up_failed("link", at, made.error());
  tree_.emplace(k, Node{Kind::Link, std::make_shared<Data>(Data{{}, now(), false, true}), target});
}

void MemFileOps::set_read_only(const fs::path& path, bool read_only) {
  std::lock_guard guard(mutex_);
  const Node* node = find(key(path));
  if (!node || node->kind != Kind::File) set_up_failed("set_read_only", path, not_found());
  node->data->read_only = read_only;
}

// A folder or a link gives nothing, just as a missing path does.
std::optional<std::string> MemFileOps::get(const fs::path& path) const {
  std::lock_guard guard(mutex_);
  const Node* node = find(key(path));
  if (!node || node->kind != Kind::File) return std::nullopt;
  return node->data->bytes;
}

std::optional<fs::path> MemFileOps::link_target(const fs::path& path) const {
  std::lock_guard guard(mutex_);
  const Node* node = find(key(path));
  if (!node || node->kind != Kind::Link) return std::nullopt;
  return node->target;
}

std::vector<fs::path> MemFileOps::unflushed(const fs::path& folder) const {
  std::lock_guard guard(mutex_);
  const fs::path k = key(folder);
  std::vector<fs::path> out;
  // lower_bound() takes in `k` itself, so the path of a single file works too. Empty files are
  // listed here, though holds_unflushed() passes over them.
  for (auto it = tree_.lower_bound(k); it != tree_.end() && (it->first == k || under(it->first, k));
       ++it) {
    if (it->second.kind == Kind::File && !it->second.data->flushed) out.push_back(it->first);
  }
  return out;
}

std::vector<std::string> MemFileOps::unflushed_renames() const {
  std::lock_guard guard(mutex_);
  return unflushed_renames_;
}

// Oldest first, the order in which power_cut() walks backwards.
std::vector<std::string> MemFileOps::pending_renames() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> out;
  for (const Pending& p : pending_) out.push_back(display(p.from) + " -> " + display(p.to));
  return out;
}

// Builds a separate set of files as a restart would find them; this one stays unchanged and can be
// cut again with another loss. The new one has the same clock, free space and rename setting, but
// starts with no rename records.
MemFileOps::AfterCut MemFileOps::power_cut(Loss loss) const {
  std::lock_guard guard(mutex_);
  AfterCut out{std::make_unique<MemFileOps>(now_), {}};
  MemFileOps& cut = *out.files;
  cut.free_space_ = free_space_;
  cut.renames_written_through_ = renames_written_through_;
  // Every entry with data of its own: what an OutFile still held open writes after the cut goes
  // nowhere.
  std::map<const Data*, const Data*> copy_of;
  for (const auto& [k, node] : tree_) {
    Node copy = node;
    copy.data = std::make_shared<Data>(*node.data);
    // pending_ knows what it moved by the live Data, so this map is needed to find the matching
    // copy in `cut`.
    copy_of[node.data.get()] = copy.data.get();
    cut.tree_.emplace(k, std::move(copy));
  }
  if (loss == Loss::RenamesUndone) {
    // The newest first, each only while what it moved is still where it put it and its old
    // name is free: a later durable change (a removal) may have taken it away for good.
    for (auto p = pending_.rbegin(); p != pending_.rend(); ++p) {
      // Newest first matters for chains: after a -> b and b -> c, undoing the second puts the file
      // back at b, where undoing the first expects it.
      const Node* there = cut.find(p->to);
      const auto moved = copy_of.find(p->moved.get());
      // A different file made later under the new name has other Data, so it is not mistaken for
      // the one that was moved.
      if (!there || moved == copy_of.end() || there->data.get() != moved->second) continue;
      if (cut.find(p->from) || cut.blocked(p->from) != Block::None) continue;
      // After "f.tmp" was renamed over "f", this puts the new text back at "f.tmp", and the block
      // below restores the old text at "f".
      cut.move_tree(p->to, p->from);
      if (p->replaced) {
        Node back = *p->replaced;
        back.data = std::make_shared<Data>(*p->replaced->data);
        cut.tree_.emplace(p->to, std::move(back));
      }
      out.dropped.push_back(p->to);
    }
  } else if (loss != Loss::Nothing) {
    for (auto& [k, node] : cut.tree_) {
      // Flushed files survive whole, and an empty one has nothing to lose, so neither is listed as
      // dropped.
      if (node.kind != Kind::File || node.data->flushed || node.data->bytes.empty()) continue;
      std::string& bytes = node.data->bytes;
      switch (loss) {
        case Loss::DataLost:
          bytes.clear();
          break;
        case Loss::DataCutShort:
          // Rounds down: 5 bytes leave the first 2, and a single byte leaves none.
          bytes.resize(bytes.size() / 2);
          break;
        case Loss::DataZeroed:
          // The length stays right and only the content is gone, so a check of the size alone
          // would not notice.
          bytes.assign(bytes.size(), '\0');
          break;
        case Loss::Nothing:
        case Loss::RenamesUndone:
          break;
      }
      out.dropped.push_back(k);
    }
  }
  // Whatever is left after the cut is what the disk holds, so a second cut of the result loses no
  // data until something new is written.
  for (auto& [k, node] : cut.tree_) node.data->flushed = true;
  return out;
}

// In key order, each folder before what it holds. Implicit folders do not appear, as the tree does
// not hold them.
std::vector<fs::path> MemFileOps::all() const {
  std::lock_guard guard(mutex_);
  std::vector<fs::path> out;
  out.reserve(tree_.size());
  for (const auto& [k, node] : tree_) out.push_back(k);
  return out;
}

}  // namespace kestrun::files
