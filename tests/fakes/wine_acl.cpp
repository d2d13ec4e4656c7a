// The Acl of the test programs that run in the end-to-end tests' Wine tills, which their mains hand
// to the Windows platform; never shipped. Everything is done by the system's own Acl over handles,
// as kestrun.exe does it, except the apply: Wine 8 keeps no owner or access list (a read gives a
// made-up default), and it turns the access list it is given into the file's Unix mode bits instead
// (seen: a read-only file became writable), which Windows never does (the read-only attribute is no
// access rule). So an apply is kept in this process alone, by the object's path, and a read returns
// what was applied there. Each apply is logged as the stand-in tools log their starts: one JSON
// line {"tool": "acl", "args": [path, describe(rules)], ...} in KESTRUN_FAKE_LOG, so a test sees
// every entry a walk changed. Two things a Wine till lacks are stood in for: the till user's
// account (Wine knows only its own user), and a refusal a test asks for: an apply to the path in
// KESTRUN_ACL_DENY fails as Windows fails it.
#include "fakes/wine_acl.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/acl.h"
#include "util/text.h"

namespace kestrun::platform {

namespace {

// The SID the till user's account stands for in a Wine till.
constexpr std::string_view TILL_USER_SID = "S-1-5-21-0-0-0-1001";

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  if (n == 0 || n >= 32768) return {};
  return std::wstring(buffer, n);
}

std::string key_of(const std::filesystem::path& path) { return ascii_lower(display(path)); }

class WineAcl : public Acl {
 public:
  Result<Held> folder(const std::filesystem::path& path, bool make) override {
    return native().folder(path, make);
  }
  Result<std::vector<Listed>> list(Object& folder) override { return native().list(folder); }
  Result<Held> entry(Object& folder, const Listed& listed) override {
    return native().entry(folder, listed);
  }
  Result<void> remove_link(Object& link) override { return native().remove_link(link); }
  Result<void> move(Object& file, Object& folder, const std::filesystem::path& name) override {
    TRY(native().move(file, folder, name));
    std::lock_guard hold(mutex_);
    if (auto found = applied_.find(key_of(file.path())); found != applied_.end()) {
      applied_[key_of(folder.path() / name)] = found->second;
      applied_.erase(found);
    }
    return {};
  }

  Result<void> apply(Object& object, const Descriptor& wanted) override {
    const std::wstring denied = variable(L"KESTRUN_ACL_DENY");
    if (!denied.empty() && key_of(std::filesystem::path(denied)) == key_of(object.path())) {
      // Windows' own text for the refusal (Wine's reads "Access denied.").
      return fail("setting its access rules: Access is denied. (os error 5)");
    }
    std::lock_guard hold(mutex_);
    applied_[key_of(object.path())] = wanted;
    if (const std::wstring log = variable(L"KESTRUN_FAKE_LOG"); !log.empty()) {
      const nlohmann::json line = {
          {"tool", "acl"},
          {"cmdline", ""},
          {"args", nlohmann::json::array({display(object.path()), describe(wanted)})},
          {"cwd", ""},
          {"env", nlohmann::json::object()}};
      std::ofstream(std::filesystem::path(log), std::ios::app) << line.dump() << "\n";
    }
    return {};
  }

  Result<Descriptor> read(Object& object) override {
    {
      std::lock_guard hold(mutex_);
      if (auto found = applied_.find(key_of(object.path())); found != applied_.end()) {
        return found->second;
      }
    }
    return native().read(object);
  }

  Result<std::string> account_sid(std::string_view account) override {
    auto sid = native().account_sid(account);
    if (!sid && ascii_iequal(account, "wintec")) return std::string(TILL_USER_SID);
    return sid;
  }

 private:
  static Acl& native() { return native_acl(); }

  std::mutex mutex_;
  std::map<std::string, Descriptor> applied_;
};

}  // namespace

Acl& test_till_acl() {
  static WineAcl acl;
  return acl;
}

}  // namespace kestrun::platform
