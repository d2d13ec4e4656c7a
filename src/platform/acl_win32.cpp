// A folder's owner and access list through the system's own calls.
#include <aclapi.h>
#include <fmt/format.h>
#include <sddl.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "platform/acl.h"
#include "util/text.h"
#include "util/win32_error.h"

namespace kestrun::platform {

namespace {

// Writes a descriptor to a folder as a Windows access list and turns a folder's security data back
// into a descriptor. On the way in, SID texts become binary SIDs, which are packed into one list
// and set in a single call; on the way out, the entries become text, mask and flags again. SIDs
// and the security descriptor are both memory that LocalFree releases, so one deleter serves for
// both.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalSid = std::unique_ptr<void, LocalFreer>;

std::string failed(const std::filesystem::path& folder, std::string_view what, DWORD code) {
  return fmt::format("{}: {}: {}", display(folder), what, windows_error(code));
}

Result<LocalSid> sid_of(const std::filesystem::path& folder, const std::string& text) {
  PSID sid = nullptr;
  const std::u16string wide = utf8_to_utf16(text);
  // wchar_t is 16 bits wide on Windows, so the UTF-16 text can be passed as it is.
  if (!ConvertStringSidToSidW(reinterpret_cast<const wchar_t*>(wide.c_str()), &sid)) {
    return fail(failed(folder, fmt::format("the SID {}", text), GetLastError()));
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

}  // namespace

Result<void> apply_native(const std::filesystem::path& folder, const Descriptor& wanted) {
  LocalSid owner = TRY(sid_of(folder, wanted.owner));
  std::vector<LocalSid> sids;
  DWORD size = sizeof(ACL);
  for (const Ace& ace : wanted.entries) {
    sids.push_back(TRY(sid_of(folder, ace.sid)));
    // SidStart is the first DWORD of the SID itself, so it is subtracted to avoid counting it
    // twice. For Local System that is 12 - 4 + 12 = 20 bytes, for Administrators 12 - 4 + 16 = 24;
    // with the 8-byte header, both make 52.
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sids.back().get());
  }
  // 64-bit elements give the list the alignment it needs; 52 bytes round up to 7 elements, or 56
  // bytes.
  std::vector<std::uint64_t> buffer((size + 7) / 8);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  if (!InitializeAcl(acl, size, ACL_REVISION)) {
    return fail(failed(folder, "making an access list", GetLastError()));
  }
  // sids was filled in the same order, so sids[i] belongs to entries[i].
  for (std::size_t i = 0; i < wanted.entries.size(); ++i) {
    const Ace& ace = wanted.entries[i];
    const BOOL added =
        ace.allow ? AddAccessAllowedAceEx(acl, ACL_REVISION, ace.flags, ace.mask, sids[i].get())
                  : AddAccessDeniedAceEx(acl, ACL_REVISION, ace.flags, ace.mask, sids[i].get());
    if (!added) return fail(failed(folder, "making an access list", GetLastError()));
  }
  // Protection is stated either way, so the folder's earlier setting does not carry over.
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                    (wanted.protected_dacl ? PROTECTED_DACL_SECURITY_INFORMATION
                                                           : UNPROTECTED_DACL_SECURITY_INFORMATION);
  std::wstring path = folder.wstring();
  const DWORD code =
      SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, what, owner.get(), nullptr, acl, nullptr);
  if (code != ERROR_SUCCESS) return fail(failed(folder, "setting its access rules", code));
  return {};
}

Result<Descriptor> read_native(const std::filesystem::path& folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring path = folder.wstring();
  const DWORD code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &sd);
  if (code != ERROR_SUCCESS) return fail(failed(folder, "reading its access rules", code));
  // owner and dacl point into sd, so it must stay held until the last entry has been read.
  LocalSid held(sd);

  Descriptor read;
  read.owner = text_of(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) {
    return fail(failed(folder, "reading its access rules", GetLastError()));
  }
  read.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  if (!dacl) {
    // No access list at all lets everyone do anything.
    read.entries.push_back({"(no access list: everyone)", 0xFFFFFFFF, 0, true});
    return read;
  }
  // An empty list is not a missing one: AceCount is 0, no entries result, and nobody is granted
  // anything.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) {
      return fail(failed(folder, "reading its access rules", GetLastError()));
    }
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
      // Other kinds may be laid out differently, so only the type number is kept and the mask
      // stays 0.
      ace.sid = fmt::format("(entry of type {})", header->AceType);
      ace.allow = false;
    }
    read.entries.push_back(std::move(ace));
  }
  return read;
}

}  // namespace kestrun::platform
