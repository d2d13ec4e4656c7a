// A folder's owner and access rules as plain data, the rules lock_down wants, and the seam that
// applies them to a folder and reads them back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/expected.h"

namespace kestrun::platform {

inline constexpr std::string_view ADMINISTRATORS = "S-1-5-32-544";
inline constexpr std::string_view LOCAL_SYSTEM = "S-1-5-18";
inline constexpr std::string_view USERS = "S-1-5-32-545";

// The access masks lock_down grants: full control, and read & execute.
inline constexpr std::uint32_t FULL_CONTROL = 0x1F01FF;
inline constexpr std::uint32_t READ_EXECUTE = 0x1200A9;
// Inheritance flags of an entry, as the system spells them.
inline constexpr std::uint8_t OBJECT_INHERIT = 0x01;
inline constexpr std::uint8_t CONTAINER_INHERIT = 0x02;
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

// A folder's owner and access list. `protected_dacl`: nothing is inherited from the parent.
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

// The descriptor in one line: "owner S-1-5-32-544, protected, S-1-5-18 allow 0x1f01ff (OI)(CI)".
std::string describe(const Descriptor& descriptor);

// Whether what was read grants exactly what was wanted: the same owner, protection and entries
// (in any order).
bool same_rules(const Descriptor& wanted, const Descriptor& read);

// Applies a descriptor to a folder and reads a folder's back.
class Acl {
 public:
  virtual ~Acl() = default;
  // Sets the folder's owner and its whole access list, protected when the descriptor says so.
  virtual Result<void> apply(const std::filesystem::path& folder, const Descriptor& wanted) = 0;
  // The folder's owner, protection and access entries as the system holds them.
  virtual Result<Descriptor> read(const std::filesystem::path& folder) = 0;
};

// Applies `wanted` and reads it back; a folder whose rules read back differently is refused:
// "its access rules did not take: asked for {wanted}, found {read}".
Result<void> apply_checked(Acl& acl, const std::filesystem::path& folder, const Descriptor& wanted);

// The system's own calls (SetNamedSecurityInfoW, GetNamedSecurityInfoW); a host build has no
// access rules and both fail.
Result<void> apply_native(const std::filesystem::path& folder, const Descriptor& wanted);
Result<Descriptor> read_native(const std::filesystem::path& folder);

// The Acl the Windows platform uses: the system's own calls. It is alone in system_acl.cpp so
// that a test program can link its own in its place.
Acl& system_acl();

}  // namespace kestrun::platform
