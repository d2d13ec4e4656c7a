// The host build has no Windows access rules: every operation of its native Acl fails.
#include <fmt/format.h>

#include "platform/acl.h"
#include "util/text.h"

namespace kestrun::platform {

namespace {

// Gives the host build a native Acl whose operations all return an ordinary failure, so callers
// need no special case. The messages begin with the path at hand or, for apply, read and
// account_sid, with what was attempted.
std::string none(std::string_view what) {
  return fmt::format("{}: Windows access rules are not on this system", what);
}

class NoAcl : public Acl {
 public:
  Result<Held> folder(const std::filesystem::path& path, bool) override {
    return fail(none(display(path)));
  }
  Result<std::vector<Listed>> list(Object& folder) override {
    return fail(none(display(folder.path())));
  }
  Result<Held> entry(Object& folder, const Listed&) override {
    return fail(none(display(folder.path())));
  }
  Result<void> remove_link(Object& link) override { return fail(none(display(link.path()))); }
  Result<void> move(Object& file, Object&, const std::filesystem::path&) override {
    return fail(none(display(file.path())));
  }
  Result<void> apply(Object&, const Descriptor&) override {
    // No path here: the Acl contract leaves it to the caller to say which object failed.
    return fail(none("setting its access rules"));
  }
  Result<Descriptor> read(Object&) override { return fail(none("reading its access rules")); }
  Result<std::string> account_sid(std::string_view account) override {
    return fail(none(fmt::format("the account {}", account)));
  }
};

}  // namespace

Acl& native_acl() {
  // One instance, made on first use and shared by all callers; it holds no state.
  static NoAcl acl;
  return acl;
}

}  // namespace kestrun::platform
