// Owners and access rules as plain data, the rules kestrun gives a folder and what the entries
// below it inherit, the Acl seam (files and folders held open, their rules applied and read back
// one object at a time) and the walks over it: lock-down, inherit again, grant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace kestrun::platform {

inline constexpr std::string_view ADMINISTRATORS = "S-1-5-32-544";
inline constexpr std::string_view LOCAL_SYSTEM = "S-1-5-18";
inline constexpr std::string_view USERS = "S-1-5-32-545";
// The placeholders an inheritable entry may name: whoever owns, and the primary group of, the
// object that inherits it.
inline constexpr std::string_view CREATOR_OWNER = "S-1-3-0";
inline constexpr std::string_view CREATOR_GROUP = "S-1-3-1";

// The access masks kestrun grants: full control, modify (icacls' "M"), read & execute.
inline constexpr std::uint32_t FULL_CONTROL = 0x1F01FF;
inline constexpr std::uint32_t MODIFY = 0x1301BF;
inline constexpr std::uint32_t READ_EXECUTE = 0x1200A9;
// The generic rights, and what each means for a file or folder (the file objects' mapping).
inline constexpr std::uint32_t GENERIC_READ_RIGHT = 0x80000000;
inline constexpr std::uint32_t GENERIC_WRITE_RIGHT = 0x40000000;
inline constexpr std::uint32_t GENERIC_EXECUTE_RIGHT = 0x20000000;
inline constexpr std::uint32_t GENERIC_ALL_RIGHT = 0x10000000;
inline constexpr std::uint32_t FILE_READ_RIGHTS = 0x120089;
inline constexpr std::uint32_t FILE_WRITE_RIGHTS = 0x120116;
inline constexpr std::uint32_t FILE_EXECUTE_RIGHTS = 0x1200A0;
// Inheritance flags of an entry, as the system spells them.
inline constexpr std::uint8_t OBJECT_INHERIT = 0x01;
inline constexpr std::uint8_t CONTAINER_INHERIT = 0x02;
inline constexpr std::uint8_t NO_PROPAGATE_INHERIT = 0x04;
inline constexpr std::uint8_t INHERIT_ONLY = 0x08;
inline constexpr std::uint8_t INHERITED = 0x10;

// One access entry: who (a SID as text), what (the access mask) and how it passes to what lies
// below (the system's inheritance flags, INHERITED among them for an entry taken from a parent).
struct Ace {
  std::string sid;
  std::uint32_t mask = 0;
  std::uint8_t flags = 0;
  bool allow = true;  // an entry that denies, or of any other kind, reads as false

  bool operator==(const Ace&) const = default;
};

// An object's owner and access list. `protected_dacl`: nothing is inherited from the parent.
struct Descriptor {
  std::string owner;
  bool protected_dacl = false;
  std::vector<Ace> entries;

  bool operator==(const Descriptor&) const = default;
};

// What lock_down gives a folder: owned by Administrators; Administrators and Local System with
// full control, and Users with read & execute when `users_read`, each passed to every subfolder
// and file; nothing inherited, no other entry.
Descriptor lock_down_rules(bool users_read);

// The entries an object inherits from its parent's rules, in the parent's order, by the
// system's documented inheritance rules ("ACE Inheritance Rules"): a file takes each entry
// marked OBJECT_INHERIT; a folder takes each CONTAINER_INHERIT entry as one that applies to it
// and passes on (NO_PROPAGATE_INHERIT: applies only), and each OBJECT_INHERIT-only entry as
// inherit-only for its files (NO_PROPAGATE_INHERIT: not at all). Where an entry applies to the
// object, generic rights become the file rights they stand for and CREATOR OWNER becomes
// `owner`; a folder that also passes such an entry on keeps an inherit-only copy as it was. Every
// entry made is marked INHERITED. An entry for CREATOR GROUP is passed on only: descriptors
// here carry no group.
std::vector<Ace> inherited_entries(const Descriptor& parent, bool folder, std::string_view owner);

// What an object below a folder with the rules `parent` gets when it inherits again: `owner`,
// not protected, no entries of its own, what it inherits from `parent`.
Descriptor inheriting(const Descriptor& parent, bool folder, std::string_view owner);

// `rules` with the account's SID allowed `mask` on the object and everything below it (an entry
// of its own, OBJECT_INHERIT and CONTAINER_INHERIT): an entry of its own for that SID with
// those flags has the mask added, else one is put after the object's own entries. Owner,
// protection and inherited entries are kept.
Descriptor with_grant(Descriptor rules, std::string_view sid, std::uint32_t mask);

// The descriptor in one line: "owner S-1-5-32-544, protected, S-1-5-18 allow 0x1f01ff (OI)(CI)".
std::string describe(const Descriptor& descriptor);

// Whether what was read grants exactly what was wanted: the same owner, protection and entries
// (in any order).
bool same_rules(const Descriptor& wanted, const Descriptor& read);

// What an entry is, as the handle it was opened by shows it: a link is a name-surrogate reparse
// point (symbolic link, junction), or one the system shows only by its path (Wine).
enum class Kind { File, Folder, Link };

// One file or folder an Acl holds open, and the path it was reached by: for messages and the
// test log only, never opened again. An entry is used only while the folder it was opened in
// is held.
class Object {
 public:
  Object(std::filesystem::path path, Kind kind) : path_(std::move(path)), kind_(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const std::filesystem::path& path() const { return path_; }
  Kind kind() const { return kind_; }

 private:
  std::filesystem::path path_;
  Kind kind_;
};
using Held = std::unique_ptr<Object>;

// One entry of a held folder's listing.
struct Listed {
  std::filesystem::path name;
  Kind kind = Kind::File;
};

// Objects held open and their rules, one object at a time: nothing here reaches an object by a
// path the till user could redirect, and nothing changes what lies below the object it is given
// (the system's SetNamedSecurityInfo and SetSecurityInfo would: they walk the tree below by
// name, "Automatic Propagation of Inheritable ACEs").
class Acl {
 public:
  virtual ~Acl() = default;
  // The folder at `path` (absolute), every element from the volume's root opened relative to
  // the one above it and as itself, a link on the way or at the path refused ("{link} is a
  // link"). `make`: each missing element is made, and nobody renames or deletes the folder while
  // it is held; otherwise a folder that is not there gives an empty Held.
  virtual Result<Held> folder(const std::filesystem::path& path, bool make) = 0;
  // The held folder's entries, "." and ".." left out, sorted by name.
  virtual Result<std::vector<Listed>> list(Object& folder) = 0;
  // The entry `name` of the held folder, opened relative to it and as itself, for its rules;
  // `listed` is what the listing said it is. A link is opened, not refused (kind Link). An
  // entry no longer there gives an empty Held.
  virtual Result<Held> entry(Object& folder, const Listed& listed) = 0;
  // Removes the held link as a link. Where the system holds what the link leads to instead
  // (Wine), nothing changes and it fails "{path} is a link that cannot be removed as a link".
  virtual Result<void> remove_link(Object& link) = 0;
  // Moves the held file into the held folder as `name`, replacing a file or link of that name.
  virtual Result<void> move(Object& file, Object& folder, const std::filesystem::path& name) = 0;
  // Sets the object's owner and its whole access list, protected when the descriptor says so.
  // Errors name no path ("setting its access rules: {reason}").
  virtual Result<void> apply(Object& object, const Descriptor& wanted) = 0;
  // The object's owner, protection and access entries as the system holds them; errors as
  // apply's ("reading its access rules: {reason}").
  virtual Result<Descriptor> read(Object& object) = 0;
  // The SID, as text, of an account name ("wintec").
  virtual Result<std::string> account_sid(std::string_view account) = 0;
};

// Applies `wanted` and reads it back; an object whose rules read back differently is refused:
// "its access rules did not take: asked for {wanted}; found {read}".
Result<void> apply_checked(Acl& acl, Object& object, const Descriptor& wanted);

// What lock_down does to what already lies below the folder.
enum class Below {
  Inherit,  // every entry below takes its rules from the folder again, its own ones dropped
  Keep,     // entries below keep their own rules (a grant on a folder below survives)
};

// The walks. Each looks at every entry below its folder through a handle and enters no link;
// an entry that already holds the rules it should is left as it is, and one gone since its
// folder was listed (another run at work in the folder) is passed over. The first failure stops
// the walk and is returned, naming the entry where it is one below the folder ("{entry}: ...").
//
// Makes the folder (Acl::folder with `make`) and gives it lock_down_rules(users_read), read
// back. With Below::Inherit every entry below then gets Administrators as owner and inherits
// (`inheriting`), and a link is removed as a link (a link that cannot be removed fails the walk,
// and nothing is done through it).
Result<void> lock_down_walk(Acl& acl, const std::filesystem::path& folder, bool users_read,
                            Below below);
// The object at `path` and everything below it inherit again from the path's parent: owners
// kept, entries of their own dropped, nothing protected; links are left as they are. A link at
// the path itself is refused ("{path} is a link; refusing to use it").
Result<void> inherit_walk(Acl& acl, const std::filesystem::path& path);
// The folder gets with_grant(its rules, the account's SID, MODIFY); everything below inherits
// again from it (owners kept, links left as they are).
Result<void> grant_walk(Acl& acl, const std::filesystem::path& folder, std::string_view account);

// The system's own Acl over handles (a host build has none: every operation fails), the one the
// Windows platform uses unless it is handed another.
Acl& native_acl();

}  // namespace kestrun::platform
