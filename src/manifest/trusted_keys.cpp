// The manifest signing keys this build trusts: the build setting's.
#include "build_settings.h"
#include "manifest/signature.h"

namespace kestrun::manifest {
std::string_view built_in_keys() { return settings::TRUSTED_KEYS; }
}  // namespace kestrun::manifest
