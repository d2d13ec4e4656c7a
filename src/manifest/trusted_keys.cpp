// The manifest signing keys this program trusts and how many of them must sign, alone in their
// translation unit: the build settings' unless the build names others (a test program links its
// own copy of this file).
#include "build_settings.h"
#include "manifest/signature.h"

#ifndef KESTRUN_TRUSTED_KEYS_TEXT
#define KESTRUN_TRUSTED_KEYS_TEXT settings::TRUSTED_KEYS
#endif
#ifndef KESTRUN_SIGNATURES_REQUIRED_COUNT
#define KESTRUN_SIGNATURES_REQUIRED_COUNT settings::SIGNATURES_REQUIRED
#endif

namespace kestrun::manifest {
std::string_view built_in_keys() { return KESTRUN_TRUSTED_KEYS_TEXT; }
std::size_t built_in_signatures_required() { return KESTRUN_SIGNATURES_REQUIRED_COUNT; }
}  // namespace kestrun::manifest
