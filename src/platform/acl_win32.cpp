// The system's Acl: files and folders opened through handles (util/nt_win32.h), their owner and
// access list set and read on those handles alone.
//
// SetNamedSecurityInfo and SetSecurityInfo are not used: both impose the folder's inheritable
// entries on everything below it, walking the tree by name ("Automatic Propagation of
// Inheritable ACEs"), which would follow a link a user put there. SetKernelObjectSecurity
// (NtSetSecurityObject, what SetFileSecurity does on the handle it opens: "security applied to a
// directory is not inherited by its children") stores the one descriptor given, so the walks
// compute what each entry inherits themselves (platform/acl.h).
//
// Entries are opened for backup (FILE_OPEN_FOR_BACKUP_INTENT) once SeBackupPrivilege,
// SeRestorePrivilege and SeTakeOwnershipPrivilege are enabled in the process token (an
// administrator holds them, disabled): with them the system grants reading and setting the owner
// and the access list whatever the object's own rules say, so that a folder a user made and
// closed to Administrators is still taken back.
#include <windows.h>
// sddl.h needs windows.h first.
#include <fmt/format.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/acl.h"
#include "util/nt_win32.h"
#include "util/text.h"
#include "util/win32_error.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

namespace {

// What the walks ask of an entry: its rules, read and written, and nothing of its data, so that
// no other process's share mode can stand in the way (share modes guard data and delete access
// only).
constexpr ACCESS_MASK RULES_ACCESS =
    READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG BACKUP = FILE_OPEN_FOR_BACKUP_INTENT;

// Writes a descriptor to a folder as a Windows access list and turns a folder's security data back
// into a descriptor. On the way in, SID texts become binary SIDs, which are packed into one list
// and set in a single call; on the way out, the entries become text, mask and flags again. SIDs
// and the security descriptor are both memory that LocalFree releases, so one deleter serves for
// both.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalSid = std::unique_ptr<void, LocalFreer>;

// A file or folder held by its handle, with the folder handle and name it was opened by (for
// the delete and rename, which open it once more with DELETE).
class NtObject : public Object {
 public:
  NtObject(fs::path path, Kind kind, nt::Handle held, HANDLE in, std::wstring entry_name)
      : Object(std::move(path), kind),
        handle(std::move(held)),
        parent(in),
        name(std::move(entry_name)) {}
  nt::Handle handle;
  HANDLE parent;  // not owned: the folder it was opened in; null for one opened by its path
  std::wstring name;
};

NtObject& native(Object& object) { return static_cast<NtObject&>(object); }

std::string failed(std::string_view what, DWORD code) {
  return fmt::format("{}: {}", what, windows_error(code));
}

Result<LocalSid> sid_of(const std::string& text) {
  PSID sid = nullptr;
  const std::u16string wide = utf8_to_utf16(text);
  if (!ConvertStringSidToSidW(reinterpret_cast<const wchar_t*>(wide.c_str()), &sid)) {
    return fail(failed(fmt::format("the SID {}", text), GetLastError()));
  }
  return LocalSid(sid);
}

std::string text_of(PSID sid) {
  wchar_t* text = nullptr;
  // A SID that cannot be turned into text becomes a placeholder, so reading goes on and same_rules
  // then finds a mismatch.
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return "(unreadable)";
  std::string out = utf16_to_utf8(reinterpret_cast<const char16_t*>(text));
  LocalFree(text);
  return out;
}

// Enables the privileges named above in the process token, once; one the token lacks stays
// off, and the opens that needed it fail with the system's reason.
void enable_privileges() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
      return;
    }
    for (const wchar_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_TAKE_OWNERSHIP_NAME}) {
      TOKEN_PRIVILEGES privileges{};
      privileges.PrivilegeCount = 1;
      privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
      if (!LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) continue;
      AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr);
    }
    CloseHandle(token);
  });
}

std::string path_error(const fs::path& path, const OsError& error) {
  return error.at(path).message();
}

// The kind of what a handle holds.
Kind kind_of(const nt::Opened& opened) {
  if (opened.link) return Kind::Link;
  return opened.folder() ? Kind::Folder : Kind::File;
}

// Opens `name` in the folder `parent` again, as itself, with DELETE, and checks that it is the
// object `object` holds: the entry may have been replaced since it was opened.
Result<nt::Opened> reopen_for_delete(NtObject& object) {
  if (!object.parent) invariant_broken("only an entry of a held folder is reopened");
  auto again =
      nt::open_at(object.parent, object.name, object.path(),
                  DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, nt::SHARE_ALL, FILE_OPEN, BACKUP);
  if (!again) return fail(path_error(object.path(), again.error()));
  const auto first = nt::identity(object.handle.get());
  const auto second = nt::identity(again->handle.get());
  if (!first || !second || *first != *second) {
    return fail(
        fmt::format("{}: replaced while kestrun was working on it", display(object.path())));
  }
  return std::move(*again);
}

class NtAcl : public Acl {
 public:
  Result<Held> folder(const fs::path& path, bool make) override {
    enable_privileges();
    std::error_code ec;
    const fs::path absolute =
        (path.is_absolute() ? path : fs::absolute(path, ec)).lexically_normal();
    if (ec) return fail(path_error(path, os_error(ec)));
    const fs::path root = absolute.root_path();
    std::vector<std::wstring> elements;
    for (const fs::path& part : absolute.relative_path()) {
      if (!part.empty() && part != ".") elements.push_back(part.wstring());
    }
    if (elements.empty()) {
      return fail(
          fmt::format("{}: a volume's root is not a folder kestrun works on", display(root)));
    }
    nt::Handle current(CreateFileW(
        nt::long_form(root).c_str(), nt::FOLDER_ACCESS, nt::SHARE_ALL, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!current.valid()) return fail(path_error(root, last_os_error()));
    fs::path at = root;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const bool last = i + 1 == elements.size();
      at /= elements[i];
      const ACCESS_MASK access = last ? nt::FOLDER_ACCESS | RULES_ACCESS : nt::FOLDER_ACCESS;
      const ULONG share = last && make ? nt::SHARE_PINNED : nt::SHARE_ALL;
      auto next = nt::open_at(current.get(), elements[i], at, access, share,
                              make ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE | BACKUP);
      if (!next) {
        if (next.error().not_found && !make) return Held{};
        return fail(path_error(at, next.error()));
      }
      if (next->link) return fail(fmt::format("{} is a link", display(at)));
      current = std::move(next->handle);
    }
    return std::make_unique<NtObject>(at, Kind::Folder, std::move(current), nullptr,
                                      std::wstring());
  }

  Result<std::vector<Listed>> list(Object& folder) override {
    auto listed = nt::list(native(folder).handle.get());
    if (!listed) return fail(path_error(folder.path(), listed.error()));
    std::vector<Listed> out;
    out.reserve(listed->size());
    for (const nt::Listed& entry : *listed) {
      const Kind kind = entry.link() ? Kind::Link : entry.folder() ? Kind::Folder : Kind::File;
      out.push_back({fs::path(entry.name), kind});
    }
    std::ranges::sort(out, [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return out;
  }

  Result<Held> entry(Object& folder, const Listed& listed) override {
    enable_privileges();
    const fs::path full = folder.path() / listed.name;
    const std::wstring name = listed.name.wstring();
    // A folder is opened to be listed too; a file or a link for its rules alone.
    ACCESS_MASK access = RULES_ACCESS;
    ULONG options = BACKUP;
    if (listed.kind == Kind::Folder) {
      access |= nt::FOLDER_ACCESS;
      options |= FILE_DIRECTORY_FILE;
    } else if (listed.kind == Kind::File) {
      options |= FILE_NON_DIRECTORY_FILE;
    }
    auto opened = nt::open_at(native(folder).handle.get(), name, full, access, nt::SHARE_ALL,
                              FILE_OPEN, options);
    if (!opened) {
      if (opened.error().not_found) return Held{};
      return fail(path_error(full, opened.error()));
    }
    const Kind kind = kind_of(*opened);
    return std::make_unique<NtObject>(full, kind, std::move(opened->handle),
                                      native(folder).handle.get(), name);
  }

  Result<void> remove_link(Object& link) override {
    NtObject& object = native(link);
    nt::Opened again = TRY(reopen_for_delete(object));
    // Only a handle whose own attributes show a name surrogate is the link itself; one the
    // system gave on what the link leads to (Wine) would delete that instead.
    if (!nt::name_surrogate(again.tag) || !(again.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return fail(
          fmt::format("{} is a link that cannot be removed as a link", display(link.path())));
    }
    if (auto gone = nt::delete_entry(again.handle.get()); !gone) {
      return fail(path_error(link.path(), gone.error()));
    }
    return {};
  }

  Result<void> move(Object& file, Object& folder, const fs::path& name) override {
    NtObject& object = native(file);
    nt::Opened again = TRY(reopen_for_delete(object));
    if (again.link || again.folder()) {
      return fail(fmt::format("{}: not a file", display(file.path())));
    }
    if (auto moved =
            nt::rename(again.handle.get(), native(folder).handle.get(), name.wstring(), true);
        !moved) {
      return fail(path_error(folder.path() / name, moved.error()));
    }
    return {};
  }

  Result<void> apply(Object& object, const Descriptor& wanted) override {
    LocalSid owner = TRY(sid_of(wanted.owner));
    std::vector<LocalSid> sids;
    DWORD size = sizeof(ACL);
    for (const Ace& ace : wanted.entries) {
      sids.push_back(TRY(sid_of(ace.sid)));
      size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sids.back().get());
    }
    std::vector<std::uint64_t> buffer((size + 7) / 8);
    auto* acl = reinterpret_cast<PACL>(buffer.data());
    if (!InitializeAcl(acl, size, ACL_REVISION)) {
      return fail(failed("making an access list", GetLastError()));
    }
    for (std::size_t i = 0; i < wanted.entries.size(); ++i) {
      const Ace& ace = wanted.entries[i];
      const BOOL added =
          ace.allow ? AddAccessAllowedAceEx(acl, ACL_REVISION, ace.flags, ace.mask, sids[i].get())
                    : AddAccessDeniedAceEx(acl, ACL_REVISION, ace.flags, ace.mask, sids[i].get());
      if (!added) return fail(failed("making an access list", GetLastError()));
    }
    SECURITY_DESCRIPTOR sd;
    // The descriptor says which of its entries were inherited and whether it takes any, as the
    // system's own inheritance marks it (auto-inherited).
    const SECURITY_DESCRIPTOR_CONTROL control =
        SE_DACL_AUTO_INHERITED | (wanted.protected_dacl ? SE_DACL_PROTECTED : 0);
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd, owner.get(), FALSE) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED, control)) {
      return fail(failed("making a security descriptor", GetLastError()));
    }
    const SECURITY_INFORMATION what =
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
        (wanted.protected_dacl ? PROTECTED_DACL_SECURITY_INFORMATION
                               : UNPROTECTED_DACL_SECURITY_INFORMATION);
    if (!SetKernelObjectSecurity(native(object).handle.get(), what, &sd)) {
      return fail(failed("setting its access rules", GetLastError()));
    }
    return {};
  }

  Result<Descriptor> read(Object& object) override {
    const HANDLE h = native(object).handle.get();
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD need = 0;
    GetKernelObjectSecurity(h, what, nullptr, 0, &need);
    if (need == 0) return fail(failed("reading its access rules", GetLastError()));
    std::vector<std::uint64_t> buffer((need + 7) / 8);
    PSECURITY_DESCRIPTOR sd = buffer.data();
    if (!GetKernelObjectSecurity(h, what, sd, static_cast<DWORD>(buffer.size() * 8), &need)) {
      return fail(failed("reading its access rules", GetLastError()));
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
        !GetSecurityDescriptorControl(sd, &control, &revision)) {
      return fail(failed("reading its access rules", GetLastError()));
    }
    Descriptor read;
    read.owner = text_of(owner);
    read.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
    if (!present || !dacl) {
      // No access list at all lets everyone do anything.
      read.entries.push_back({"(no access list: everyone)", 0xFFFFFFFF, 0, true});
      return read;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* raw = nullptr;
      if (!GetAce(dacl, i, &raw)) return fail(failed("reading its access rules", GetLastError()));
      const auto* header = static_cast<const ACE_HEADER*>(raw);
      Ace ace;
      ace.flags = header->AceFlags;
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
        // Both kinds share one layout: header, mask, then the SID.
        const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        ace.sid = text_of(const_cast<DWORD*>(&entry->SidStart));
        ace.mask = entry->Mask;
        ace.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
      } else {
        ace.sid = fmt::format("(entry of type {})", header->AceType);
        ace.allow = false;
      }
      read.entries.push_back(std::move(ace));
    }
    return read;
  }

  Result<std::string> account_sid(std::string_view account) override {
    const std::u16string wide = utf8_to_utf16(account);
    const auto* name = reinterpret_cast<const wchar_t*>(wide.c_str());
    DWORD sid_size = 0;
    DWORD domain_size = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, name, nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0) {
      return fail(failed(fmt::format("the account {}", account), GetLastError()));
    }
    std::vector<std::uint64_t> sid((sid_size + 7) / 8);
    std::wstring domain(domain_size, L'\0');
    if (!LookupAccountNameW(nullptr, name, sid.data(), &sid_size, domain.data(), &domain_size,
                            &use)) {
      return fail(failed(fmt::format("the account {}", account), GetLastError()));
    }
    return text_of(sid.data());
  }
};

}  // namespace

Acl& native_acl() {
  static NtAcl acl;
  return acl;
}

}  // namespace kestrun::platform
