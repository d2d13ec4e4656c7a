// The walks over the Acl seam: a folder's rules, then every entry below it, each through the
// handle its folder's handle opened it by, no link entered.
#include <fmt/format.h>

#include <optional>

#include "platform/acl.h"
#include "util/text.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

namespace {

// What the walk below a folder does with each entry.
struct BelowRules {
  // The owner every entry gets; absent keeps each entry's own.
  std::optional<std::string> owner;
  // A link is removed as a link (the deploy and Python folders: nothing in them is a user's);
  // else it is left as it is, neither entered nor changed (a folder the till user may write).
  bool remove_links = false;
};

std::string at(const Object& object, const std::string& error) {
  return fmt::format("{}: {}", display(object.path()), error);
}

// Gives `object` the rules `wanted`, unless it holds them already: the walk over a large cache
// writes nothing where nothing is to change.
Result<void> settle(Acl& acl, Object& object, const Descriptor& wanted, const Descriptor& held) {
  if (same_rules(wanted, held)) return {};
  return apply_checked(acl, object, wanted);
}

Result<void> walk_below(Acl& acl, Object& folder, const Descriptor& rules, const BelowRules& how) {
  const std::vector<Listed> entries = TRY(acl.list(folder));
  for (const Listed& listed : entries) {
    if (listed.kind == Kind::Link && !how.remove_links) continue;
    Held entry = TRY(acl.entry(folder, listed));
    if (!entry) continue;
    if (entry->kind() == Kind::Link) {
      if (!how.remove_links) continue;
      TRY(acl.remove_link(*entry));
      continue;
    }
    auto held = acl.read(*entry);
    if (!held) return fail(at(*entry, held.error()));
    const bool is_folder = entry->kind() == Kind::Folder;
    const Descriptor wanted = inheriting(rules, is_folder, how.owner.value_or(held->owner));
    if (auto done = settle(acl, *entry, wanted, *held); !done) {
      return fail(at(*entry, done.error()));
    }
    if (is_folder) TRY(walk_below(acl, *entry, wanted, how));
  }
  return {};
}

}  // namespace

Result<void> lock_down_walk(Acl& acl, const fs::path& folder, bool users_read, Below below) {
  Held held = TRY(acl.folder(folder, true));
  if (!held) invariant_broken("a folder made is there");
  const Descriptor wanted = lock_down_rules(users_read);
  const Descriptor before = TRY(acl.read(*held));
  TRY(settle(acl, *held, wanted, before));
  if (below == Below::Keep) return {};
  return walk_below(acl, *held, wanted, {std::string(ADMINISTRATORS), true});
}

Result<void> inherit_walk(Acl& acl, const fs::path& path) {
  if (!path.has_parent_path() || path.parent_path() == path) {
    return fail(fmt::format("{}: has no folder to inherit from", display(path)));
  }
  Held parent = TRY(acl.folder(path.parent_path(), false));
  if (!parent) return fail(fmt::format("{}: no such folder", display(path.parent_path())));
  const Descriptor from = TRY(acl.read(*parent));
  // Which kind it is the open tells; the listing's guess only picks how to open it.
  Held object = TRY(acl.entry(*parent, {path.filename(), Kind::Folder}));
  if (!object) return fail(fmt::format("{}: no such folder", display(path)));
  if (object->kind() == Kind::Link) {
    return fail(fmt::format("{} is a link; refusing to use it", display(path)));
  }
  const Descriptor held = TRY(acl.read(*object));
  const bool is_folder = object->kind() == Kind::Folder;
  const Descriptor wanted = inheriting(from, is_folder, held.owner);
  TRY(settle(acl, *object, wanted, held));
  if (!is_folder) return {};
  return walk_below(acl, *object, wanted, {});
}

Result<void> grant_walk(Acl& acl, const fs::path& folder, std::string_view account) {
  const std::string sid = TRY(acl.account_sid(account));
  Held held = TRY(acl.folder(folder, false));
  if (!held) return fail(fmt::format("{}: no such folder", display(folder)));
  const Descriptor before = TRY(acl.read(*held));
  const Descriptor wanted = with_grant(before, sid, MODIFY);
  TRY(settle(acl, *held, wanted, before));
  return walk_below(acl, *held, wanted, {});
}

}  // namespace kestrun::platform
