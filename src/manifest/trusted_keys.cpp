// The manifest signing keys this program trusts, alone in its translation unit: the build
// setting's unless the build names others (a test program links its own copy of this file).
#include "build_settings.h"
#include "manifest/signature.h"

#ifndef KESTRUN_TRUSTED_KEYS_TEXT
#define KESTRUN_TRUSTED_KEYS_TEXT settings::TRUSTED_KEYS
#endif

namespace kestrun::manifest {
std::string_view built_in_keys() { return KESTRUN_TRUSTED_KEYS_TEXT; }
}  // namespace kestrun::manifest
