// The system's own Acl; alone in its file so that a test program can link another in its place.
#include "platform/acl.h"

namespace kestrun::platform {

namespace {

class NativeAcl : public Acl {
 public:
  Result<void> apply(const std::filesystem::path& folder, const Descriptor& wanted) override {
    return apply_native(folder, wanted);
  }
  Result<Descriptor> read(const std::filesystem::path& folder) override {
    return read_native(folder);
  }
};

}  // namespace

Acl& system_acl() {
  static NativeAcl acl;
  return acl;
}

}  // namespace kestrun::platform
