// The manifest signing keys this build trusts and how many of them must sign: the build settings'.
#include "build_settings.h"
#include "manifest/signature.h"

namespace kestrun::manifest {
std::string_view built_in_keys() { return settings::TRUSTED_KEYS; }
std::size_t built_in_signatures_required() { return settings::SIGNATURES_REQUIRED; }
}  // namespace kestrun::manifest
