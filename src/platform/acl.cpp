// The rules kestrun gives a folder and what entries inherit, as data, and their comparison with
// what an object holds.
#include "platform/acl.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace kestrun::platform {

namespace {

// Computes access descriptors as plain values and touches an object in one place, apply_checked.
// lock_down_rules and with_grant build the rules of a folder; inherited_entries derives from a
// parent's entries what a child holds, and inheriting wraps that with an owner. same_rules
// compares such results without regard to order but otherwise field by field, so derived entries
// must match what is read back, flags included. The helpers keep an entry's two fates apart:
// applying to the child, or being handed further down.
constexpr std::uint8_t PASSED_ON = OBJECT_INHERIT | CONTAINER_INHERIT;

// What a generic right means for a file or folder (the file objects' generic mapping).
std::uint32_t mapped(std::uint32_t mask) {
  // The generic bits are cleared before the file rights are added, so they never reach the result:
  // GENERIC_READ_RIGHT with GENERIC_EXECUTE_RIGHT gives 0x120089 | 0x1200A0 = 0x1200A9, which is
  // READ_EXECUTE.
  std::uint32_t out = mask & 0x0FFFFFFFu;
  if (mask & GENERIC_READ_RIGHT) out |= FILE_READ_RIGHTS;
  if (mask & GENERIC_WRITE_RIGHT) out |= FILE_WRITE_RIGHTS;
  if (mask & GENERIC_EXECUTE_RIGHT) out |= FILE_EXECUTE_RIGHTS;
  if (mask & GENERIC_ALL_RIGHT) out |= FULL_CONTROL;
  return out;
}

// Whether the entry reads differently once it applies to a child, in its mask or its SID. Such an
// entry needs a second, unchanged copy to pass on.
bool generic(const Ace& ace) {
  return (ace.mask & 0xF0000000u) != 0 || ace.sid == CREATOR_OWNER || ace.sid == CREATOR_GROUP;
}

// The entry as it applies to the object that inherits it, with the flags given; nothing for a
// CREATOR GROUP entry, whose group no descriptor here names.
std::optional<Ace> applying(const Ace& ace, std::string_view owner, std::uint8_t flags) {
  if (ace.sid == CREATOR_GROUP) return std::nullopt;
  Ace out = ace;
  if (ace.sid == CREATOR_OWNER) out.sid = std::string(owner);
  out.mask = mapped(ace.mask);
  // The parent's flags are replaced, not extended, so its INHERIT_ONLY or NO_PROPAGATE_INHERIT
  // does not stick to the child's entry.
  out.flags = flags | INHERITED;
  return out;
}

Ace passed_on_only(const Ace& ace, std::uint8_t flags) {
  Ace out = ace;
  out.flags = flags | INHERIT_ONLY | INHERITED;
  return out;
}

std::string describe(const Ace& ace) {
  std::string text = fmt::format("{} {} {:#x}", ace.sid, ace.allow ? "allow" : "other", ace.mask);
  std::string flags;
  if (ace.flags & OBJECT_INHERIT) flags += "(OI)";
  if (ace.flags & CONTAINER_INHERIT) flags += "(CI)";
  if (ace.flags & NO_PROPAGATE_INHERIT) flags += "(NP)";
  if (ace.flags & INHERIT_ONLY) flags += "(IO)";
  if (ace.flags & INHERITED) flags += "(I)";
  const std::uint8_t rest =
      ace.flags & ~(PASSED_ON | NO_PROPAGATE_INHERIT | INHERIT_ONLY | INHERITED);
  if (rest) flags += fmt::format("({:#x})", rest);
  if (!flags.empty()) text += " " + flags;
  return text;
}

std::vector<Ace> sorted(std::vector<Ace> entries) {
  // All four fields are in the key, so two lists with the same entries sort to the same sequence,
  // and duplicates still count.
  std::ranges::sort(entries, [](const Ace& a, const Ace& b) {
    return std::tie(a.sid, a.mask, a.flags, a.allow) < std::tie(b.sid, b.mask, b.flags, b.allow);
  });
  return entries;
}

}  // namespace

Descriptor lock_down_rules(bool users_read) {
  Descriptor d{std::string(ADMINISTRATORS), true, {}};
  d.entries.push_back({std::string(ADMINISTRATORS), FULL_CONTROL, PASSED_ON, true});
  d.entries.push_back({std::string(LOCAL_SYSTEM), FULL_CONTROL, PASSED_ON, true});
  if (users_read) d.entries.push_back({std::string(USERS), READ_EXECUTE, PASSED_ON, true});
  return d;
}

std::vector<Ace> inherited_entries(const Descriptor& parent, bool folder, std::string_view owner) {
  std::vector<Ace> out;
  auto add = [&](std::optional<Ace> ace) {
    if (ace) out.push_back(std::move(*ace));
  };
  for (const Ace& ace : parent.entries) {
    const std::uint8_t passes = ace.flags & PASSED_ON;
    const bool stops = (ace.flags & NO_PROPAGATE_INHERIT) != 0;
    if (!folder) {
      if (ace.flags & OBJECT_INHERIT) add(applying(ace, owner, 0));
      continue;
    }
    if (ace.flags & CONTAINER_INHERIT) {
      // Tested before generic: an entry that stops here leaves no copy to pass on, whatever its
      // mask or SID.
      if (stops) {
        add(applying(ace, owner, 0));
      } else if (generic(ace)) {
        // Applies mapped, and passes on unmapped, so that the next generation maps it again.
        add(applying(ace, owner, 0));
        out.push_back(passed_on_only(ace, passes));
      } else {
        add(applying(ace, owner, passes));
      }
    } else if ((ace.flags & OBJECT_INHERIT) && !stops) {
      out.push_back(passed_on_only(ace, OBJECT_INHERIT));
    }
  }
  return out;
}

Descriptor inheriting(const Descriptor& parent, bool folder, std::string_view owner) {
  return Descriptor{std::string(owner), false, inherited_entries(parent, folder, owner)};
}

Descriptor with_grant(Descriptor rules, std::string_view sid, std::uint32_t mask) {
  // The index just past the last entry not marked INHERITED. With one own entry ahead of an
  // inherited one it ends at 1 and the grant goes between them; with inherited entries alone it
  // stays 0 and the grant goes first.
  std::size_t own_end = 0;
  for (std::size_t i = 0; i < rules.entries.size(); ++i) {
    Ace& ace = rules.entries[i];
    if (ace.flags & INHERITED) continue;
    own_end = i + 1;
    if (ace.allow && ace.sid == sid && ace.flags == PASSED_ON) {
      ace.mask |= mask;
      return rules;
    }
  }
  rules.entries.insert(rules.entries.begin() + static_cast<std::ptrdiff_t>(own_end),
                       Ace{std::string(sid), mask, PASSED_ON, true});
  return rules;
}

std::string describe(const Descriptor& descriptor) {
  std::string text =
      fmt::format("owner {}", descriptor.owner.empty() ? "(none)" : descriptor.owner);
  text += descriptor.protected_dacl ? ", protected" : ", inheriting";
  if (descriptor.entries.empty()) text += ", no entries";
  for (const Ace& ace : descriptor.entries) text += ", " + describe(ace);
  return text;
}

bool same_rules(const Descriptor& wanted, const Descriptor& read) {
  return wanted.owner == read.owner && wanted.protected_dacl == read.protected_dacl &&
         sorted(wanted.entries) == sorted(read.entries);
}

Result<void> apply_checked(Acl& acl, Object& object, const Descriptor& wanted) {
  // A failed apply returns here, so the read-back is compared only when the system said it
  // accepted the rules.
  TRY(acl.apply(object, wanted));
  const Descriptor read = TRY(acl.read(object));
  if (!same_rules(wanted, read)) {
    return fail(fmt::format("its access rules did not take: asked for {}; found {}",
                            describe(wanted), describe(read)));
  }
  return {};
}

}  // namespace kestrun::platform
