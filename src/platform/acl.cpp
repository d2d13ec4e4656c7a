// The rules lock_down wants, as data, and their comparison with what a folder holds.
#include "platform/acl.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace kestrun::platform {

// Builds the access rules a locked-down folder should have, and checks that a folder took them.
// apply_checked applies a descriptor, reads the folder back and compares the two with same_rules.
// On a difference, both sides go through describe into the error, so a reader sees what was asked
// and what was found.
Descriptor lock_down_rules(bool users_read) {
  constexpr std::uint8_t BELOW = OBJECT_INHERIT | CONTAINER_INHERIT;
  Descriptor d{std::string(ADMINISTRATORS), true, {}};
  d.entries.push_back({std::string(ADMINISTRATORS), FULL_CONTROL, BELOW, true});
  d.entries.push_back({std::string(LOCAL_SYSTEM), FULL_CONTROL, BELOW, true});
  if (users_read) d.entries.push_back({std::string(USERS), READ_EXECUTE, BELOW, true});
  return d;
}

namespace {

std::string describe(const Ace& ace) {
  std::string text = fmt::format("{} {} {:#x}", ace.sid, ace.allow ? "allow" : "other", ace.mask);
  std::string flags;
  if (ace.flags & OBJECT_INHERIT) flags += "(OI)";
  if (ace.flags & CONTAINER_INHERIT) flags += "(CI)";
  if (ace.flags & INHERITED) flags += "(I)";
  // Bits without a short name are still shown, in hex: flags 0x0B give (OI)(CI)(0x8), so two
  // entries that differ only there read differently.
  const std::uint8_t rest = ace.flags & ~(OBJECT_INHERIT | CONTAINER_INHERIT | INHERITED);
  if (rest) flags += fmt::format("({:#x})", rest);
  if (!flags.empty()) text += " " + flags;
  return text;
}

std::vector<Ace> sorted(std::vector<Ace> entries) {
  std::ranges::sort(entries, [](const Ace& a, const Ace& b) {
    // All four fields take part, so only equal entries tie and equal lists sort to the same
    // sequence.
    return std::tie(a.sid, a.mask, a.flags, a.allow) < std::tie(b.sid, b.mask, b.flags, b.allow);
  });
  return entries;
}

}  // namespace

std::string describe(const Descriptor& descriptor) {
  std::string text =
      fmt::format("owner {}", descriptor.owner.empty() ? "(none)" : descriptor.owner);
  text += descriptor.protected_dacl ? ", protected" : ", inheriting";
  if (descriptor.entries.empty()) text += ", no entries";
  for (const Ace& ace : descriptor.entries) text += ", " + describe(ace);
  return text;
}

bool same_rules(const Descriptor& wanted, const Descriptor& read) {
  // Duplicates count, since the sorted lists must match entry for entry, and INHERITED is compared
  // like any other flag.
  return wanted.owner == read.owner && wanted.protected_dacl == read.protected_dacl &&
         sorted(wanted.entries) == sorted(read.entries);
}

Result<void> apply_checked(Acl& acl, const std::filesystem::path& folder,
                           const Descriptor& wanted) {
  // A failed apply returns here with its own error, before anything is read.
  TRY(acl.apply(folder, wanted));
  const Descriptor read = TRY(acl.read(folder));
  if (!same_rules(wanted, read)) {
    return fail(fmt::format("its access rules did not take: asked for {}; found {}",
                            describe(wanted), describe(read)));
  }
  return {};
}

}  // namespace kestrun::platform
