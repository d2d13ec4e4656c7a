// The Acl of the test programs that run in the end-to-end tests' Wine tills, linked ahead of the
// core library in place of platform/system_acl.cpp; never shipped. Wine 8 accepts a folder's
// owner and access list and keeps neither (a read gives a made-up default), so the rules are
// applied through the system's own call as kestrun.exe applies them, and a read returns what this
// process applied to that folder. Each apply is logged as the stand-in tools log their starts:
// one JSON line {"tool": "acl", "args": [folder, describe(rules)], ...} in KESTRUN_FAKE_LOG.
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

std::wstring fake_log() {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(L"KESTRUN_FAKE_LOG", buffer, 32768);
  if (n == 0 || n >= 32768) return {};
  return std::wstring(buffer, n);
}

class WineAcl : public Acl {
 public:
  Result<void> apply(const std::filesystem::path& folder, const Descriptor& wanted) override {
    TRY(apply_native(folder, wanted));
    std::lock_guard hold(mutex_);
    applied_[folder] = wanted;
    if (const std::wstring log = fake_log(); !log.empty()) {
      const nlohmann::json line = {
          {"tool", "acl"},
          {"cmdline", ""},
          {"args", nlohmann::json::array({display(folder), describe(wanted)})},
          {"cwd", ""},
          {"env", nlohmann::json::object()}};
      std::ofstream(std::filesystem::path(log), std::ios::app) << line.dump() << "\n";
    }
    return {};
  }

  Result<Descriptor> read(const std::filesystem::path& folder) override {
    std::lock_guard hold(mutex_);
    if (auto found = applied_.find(folder); found != applied_.end()) return found->second;
    return read_native(folder);
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, Descriptor> applied_;
};

}  // namespace

Acl& system_acl() {
  static WineAcl acl;
  return acl;
}

}  // namespace kestrun::platform
